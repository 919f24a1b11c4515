/*
 * Copies the process environment into a sorted map once; lookups, changes and listings then work
 * on that map under one lock and leave `environ` alone.
 */
#include "platform/process_environment.hpp"

extern char** environ;

namespace varnel::platform {

ProcessEnvironment::ProcessEnvironment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // Text with no '=' or an empty name is skipped. The first '=' splits, so "A=b=c" gives A
        // the value "b=c".
        if (equals == std::string_view::npos || equals == 0) continue;
        // emplace keeps the first value when a name comes twice.
        values_.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
}

ProcessEnvironment::ProcessEnvironment(std::map<std::string, std::string> values)
    : values_(values.begin(), values.end()) {}

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    std::lock_guard guard(lock_);
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    // The copy is made while the lock is held, so a later set or unset cannot change it.
    return found->second;
}

void ProcessEnvironment::set(const std::string& name, const std::string& value) {
    std::lock_guard guard(lock_);
    values_[name] = value;
}

void ProcessEnvironment::unset(std::string_view name) {
    std::lock_guard guard(lock_);
    auto found = values_.find(name);
    if (found != values_.end()) values_.erase(found);
}

std::vector<std::string> ProcessEnvironment::entries() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [name, value] : values_) out.push_back(name + "=" + value);
    return out;
}

}  // namespace varnel::platform
