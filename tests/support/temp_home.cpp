/*
 * Swaps four environment variables for paths in a new temporary folder and, on destruction,
 * restores them before deleting it.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>

namespace varnel::testing {

namespace {
const char* const kVariables[4] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
}

TempHome::TempHome() {
    // mkdtemp overwrites the X's in place, so the path needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // Saved before the first setenv, with unset kept apart from empty.
    for (int i = 0; i < 4; ++i) {
        const char* value = std::getenv(kVariables[i]);
        saved_[i] = Saved{kVariables[i], value != nullptr, value ? value : ""};
    }
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    setenv("XDG_CACHE_HOME", cache_home().c_str(), 1);
}

TempHome::~TempHome() {
    for (const auto& saved : saved_) {
        if (saved.present) {
            setenv(saved.name.c_str(), saved.value.c_str(), 1);
        } else {
            unsetenv(saved.name.c_str());
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

}  // namespace varnel::testing
