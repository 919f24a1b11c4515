#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace varnel::shell {

// What a later start of the program handed to the running one.
struct SecondStart {
    std::vector<std::string> args;  // the program path included
    std::string cwd;
};

// One instance per user: a lock file held for the life of the process and a Unix socket beside
// it on which later starts hand over their arguments.
class SingleInstance {
public:
    // $XDG_RUNTIME_DIR/cloud.tessaro.varnelai, or the cache folder of the identifier when
    // XDG_RUNTIME_DIR is unset or not absolute (the web view's folder, app::webview_data_dir).
    static std::filesystem::path default_dir();

    // This process handed its start over to the running instance.
    struct HandedOver {};
    // Either this process is the first (it then holds the lock), or it handed `args` and `cwd` to
    // the first; a text when neither could be done.
    using Outcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver, std::string>;
    static Outcome acquire(const std::filesystem::path& dir, const std::vector<std::string>& args,
                           const std::string& cwd);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Accepts later starts on a thread of its own; the callback runs on that thread.
    void listen(std::function<void(SecondStart)> on_second_start);
    // Stops listening and gives up the lock (before a restart).
    void release();

private:
    SingleInstance(int lock_fd, int socket_fd, std::filesystem::path socket_path);
    void accept_loop();
    void serve(int connection);

    int lock_fd_ = -1;
    int socket_fd_ = -1;
    int wake_fd_ = -1;
    std::filesystem::path socket_path_;
    std::function<void(SecondStart)> on_second_start_;
    std::thread thread_;
};

}  // namespace varnel::shell
