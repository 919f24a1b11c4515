#pragma once

// The program's own environment as the program's children see it. It is read once from the
// process when the object is made and changed only here afterwards: setenv/unsetenv in a process
// whose other threads may read the environment is undefined behaviour, so a change reaches the
// programs started later through their environment argument instead. Safe to use from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform {

class ProcessEnvironment {
public:
    // A copy of the current process environment.
    ProcessEnvironment();
    explicit ProcessEnvironment(std::map<std::string, std::string> values);

    std::optional<std::string> get(std::string_view name) const;
    void set(const std::string& name, const std::string& value);
    void unset(std::string_view name);

    // "NAME=value" texts for execve-style calls, in name order.
    std::vector<std::string> entries() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace varnel::platform
