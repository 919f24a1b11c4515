#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "relay/local_store.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"
#include "util/json_dump.hpp"

namespace varnel::shell {

namespace {

constexpr std::size_t max_message_bytes = 1024 * 1024;
constexpr auto handover_patience = std::chrono::seconds(5);
constexpr int read_timeout_ms = 2000;

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reads up to the first line break, waiting at most the read time-out for each piece.
std::optional<std::string> read_line(int fd) {
    std::string text;
    char buffer[4096];
    while (text.find('\n') == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, read_timeout_ms) <= 0) {
            return std::nullopt;
        }
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > max_message_bytes) {
            return std::nullopt;
        }
    }
    return text.substr(0, text.find('\n'));
}

// Hands the start over to the instance listening on the socket; false when nobody answered.
bool hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
               const std::string& cwd) {
    auto address = socket_address(socket_path);
    if (!address) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool handed = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
        const nlohmann::json message = {{"args", args}, {"cwd", cwd}};
        const std::string line = util::dump_json_lossy(message) + "\n";
        handed = write_all(fd, line) && read_line(fd) == std::optional<std::string>("ok");
    }
    ::close(fd);
    return handed;
}

// The lock file, a regular file of the program's own. Anything else at its path (a FIFO, a link,
// a folder) is set aside with a warning on the standard error, so that the start neither waits
// on it nor writes through it, and a fresh lock file takes its place.
base::Result<util::OpenFile> open_instance_lock(const std::filesystem::path& lock_path) {
    base::Result<util::OpenFile> opened = util::open_regular_file(lock_path, util::FileOpening::read_write);
    struct stat node {};
    if (opened || ::lstat(lock_path.c_str(), &node) != 0 || S_ISREG(node.st_mode)) return opened;
    base::Result<std::filesystem::path> aside = util::set_file_aside(lock_path, "unreadable");
    if (!aside) return std::move(aside).error();
    std::fprintf(stderr, "%s; set aside as %s\n", opened.error().message.c_str(),
                 util::shown_path(*aside).c_str());
    return util::open_regular_file(lock_path, util::FileOpening::read_write);
}

}  // namespace

std::filesystem::path SingleInstance::default_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / relay::app_identifier;
    }
    return app::webview_data_dir();
}

SingleInstance::Outcome SingleInstance::acquire(const std::filesystem::path& dir,
                                                const std::vector<std::string>& args,
                                                const std::string& cwd) {
    if (base::Status created = util::create_private_dir(dir); !created) {
        return fmt::format("cannot create the instance folder {}: {}", dir.string(), created.error().message);
    }
    // A folder left by an earlier version is narrowed as well.
    ::chmod(dir.c_str(), 0700);
    const auto lock_path = dir / "instance.lock";
    const auto socket_path = dir / "instance.sock";

    base::Result<util::OpenFile> opened = open_instance_lock(lock_path);
    if (!opened) {
        return "cannot open the instance lock: " + opened.error().message;
    }
    const int lock_fd = opened->release();
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        // We hold the lock, so a socket file left there belongs to a process that has ended.
        ::unlink(socket_path.c_str());
        int socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = socket_address(socket_path);
        if (socket_fd >= 0 && address &&
            (::bind(socket_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
             ::listen(socket_fd, 8) != 0)) {
            ::close(socket_fd);
            socket_fd = -1;
        }
        if (socket_fd >= 0) {
            ::chmod(socket_path.c_str(), 0600);
        }
        // Without the socket this instance still runs; later starts then cannot reach it.
        return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, socket_fd, socket_path));
    }
    ::close(lock_fd);

    // The running instance may still be starting: give it a moment to open its socket.
    const auto give_up = std::chrono::steady_clock::now() + handover_patience;
    while (std::chrono::steady_clock::now() < give_up) {
        if (hand_over(socket_path, args, cwd)) {
            return HandedOver{};
        }
        ::usleep(100 * 1000);
    }
    return std::string("another instance is running but does not answer");
}

SingleInstance::SingleInstance(int lock_fd, int socket_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), socket_fd_(socket_fd), socket_path_(std::move(socket_path)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
}

SingleInstance::~SingleInstance() {
    release();
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void SingleInstance::listen(std::function<void(SecondStart)> on_second_start) {
    if (socket_fd_ < 0 || thread_.joinable()) {
        return;
    }
    on_second_start_ = std::move(on_second_start);
    thread_ = std::thread([this] { accept_loop(); });
}

void SingleInstance::release() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof(one));
        thread_.join();
    }
    if (socket_fd_ >= 0) {
        ::close(socket_fd_);
        ::unlink(socket_path_.c_str());
        socket_fd_ = -1;
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

void SingleInstance::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        const int connection = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            serve(connection);
            ::close(connection);
        }
    }
}

void SingleInstance::serve(int connection) {
    // Only the same user may hand a start over.
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
        return;
    }
    auto line = read_line(connection);
    if (!line) {
        return;
    }
    auto message = nlohmann::json::parse(*line, nullptr, false);
    if (!message.is_object() || !message["args"].is_array() || !message["cwd"].is_string()) {
        return;
    }
    SecondStart start;
    for (const auto& arg : message["args"]) {
        if (arg.is_string()) {
            start.args.push_back(arg.get<std::string>());
        }
    }
    start.cwd = message["cwd"].get<std::string>();
    write_all(connection, "ok\n");
    if (on_second_start_) {
        on_second_start_(std::move(start));
    }
}

}  // namespace varnel::shell
