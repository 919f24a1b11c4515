#include "shell/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop_opener.hpp"
#include "util/url.hpp"

extern char** environ;

namespace varnel::shell {

std::optional<std::string> openable_url(std::string_view url) {
    auto parsed = util::parse_url(url);
    if (!parsed) {
        return std::nullopt;
    }
    const std::string text = util::serialize_url(*parsed);
    const bool web =
        (parsed->scheme == "http" || parsed->scheme == "https") && text.rfind(parsed->scheme + "://", 0) == 0;
    if (web || parsed->scheme == "mailto" || parsed->scheme == "tel") {
        return text;
    }
    return std::nullopt;
}

std::string refusal_text(std::string_view url) {
    return fmt::format("Not allowed to open url {}", url);
}

std::vector<std::string> own_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

base::TextStatus open_url(std::string_view url) {
    auto text = openable_url(url);
    if (!text) {
        return refusal_text(url);
    }
    return platform::open_with_desktop(*text, own_environment());
}

base::TextStatus spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return std::string("nothing to start");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Our sockets and files are no business of the started program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        return fmt::format("failed to start {}: {}", argv[0], std::strerror(result));
    }
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return {};
}

}  // namespace varnel::shell
