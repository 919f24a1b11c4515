#include "clients/client_write_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "relay/local_store.hpp"
#include "util/file_io.hpp"

namespace varnel::clients {
namespace {

constexpr std::chrono::milliseconds retry_interval{20};

}  // namespace

ClientWriteLock::ClientWriteLock(ClientWriteLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

ClientWriteLock::~ClientWriteLock() {
    // Closing the only descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path client_write_lock_path() {
    return relay::app_data_dir() / "client-write.lock";
}

base::Result<ClientWriteLock> lock_client_writes(std::chrono::milliseconds wait) {
    if (base::Status made = util::create_private_dir(relay::app_data_dir()); !made) return made.error();
    // Never removed: a lock file replaced under a waiting writer would let two writers in.
    const int fd = ::open(client_write_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::command_error_from_io(std::error_code(errno, std::generic_category()));
    ClientWriteLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return base::command_error_from_io(std::error_code(errno, std::generic_category()));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return base::tool_failure(
                "Another VarnelAI window is writing client configuration files; try again when it has "
                "finished.");
        }
        std::this_thread::sleep_for(retry_interval);
    }
    return lock;
}

}  // namespace varnel::clients
