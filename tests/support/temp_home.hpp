#pragma once

#include <filesystem>
#include <string>

namespace varnel::testing {

// A throw-away HOME with its XDG folders, set for the life of the object; the process
// environment is restored and the folder removed afterwards. Tests that use it must not
// run threads that read the environment at the same time.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path config_home() const { return root_ / ".config"; }
    std::filesystem::path data_home() const { return root_ / ".local/share"; }
    std::filesystem::path cache_home() const { return root_ / ".cache"; }

private:
    std::filesystem::path root_;
    struct Saved {
        std::string name;
        bool present;
        std::string value;
    };
    Saved saved_[4];
};

}  // namespace varnel::testing
