/*
 * Checks config_home, data_home and cache_home against the same seven environment settings. An
 * absolute XDG variable wins, even without HOME, while an unset, empty or relative one gives way
 * to the folder's usual place under HOME. When HOME is then relative or unset too, the expected
 * answer is nullopt.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;

// A null value removes the variable, which the cases keep apart from an empty one.
void set_or_unset(const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
}

TEST(KnownFolders, VariableElseUnderAnAbsoluteHome) {
    varnel::testing::TempHome restores_the_environment;
    struct Case {
        const char* variable;  // nullptr: unset
        const char* home;
        std::optional<fs::path> expected;
    };
    const struct {
        const char* variable;
        const char* under_home;
        std::optional<fs::path> (*folder)();
    } folders[] = {
        {"XDG_CONFIG_HOME", ".config", config_home},
        {"XDG_DATA_HOME", ".local/share", data_home},
        {"XDG_CACHE_HOME", ".cache", cache_home},
    };
    for (const auto& folder : folders) {
        // Built inside the loop because the fallback paths depend on under_home.
        const Case cases[] = {
            {"/srv/x", "/home/u", fs::path("/srv/x")},
            {nullptr, "/home/u", fs::path("/home/u") / folder.under_home},
            {"", "/home/u", fs::path("/home/u") / folder.under_home},
            {"relative/x", "/home/u", fs::path("/home/u") / folder.under_home},
            {nullptr, "relative-home", std::nullopt},
            {nullptr, nullptr, std::nullopt},
            {"/srv/x", nullptr, fs::path("/srv/x")},
        };
        for (const Case& c : cases) {
            // Both variables are set or unset each time, so no case inherits the last one's.
            set_or_unset(folder.variable, c.variable);
            set_or_unset("HOME", c.home);
            EXPECT_EQ(folder.folder(), c.expected)
                << folder.variable << "=" << (c.variable ? c.variable : "(unset)")
                << " HOME=" << (c.home ? c.home : "(unset)");
        }
    }
}

}  // namespace
}  // namespace varnel::platform
