#include "clients/client_write_lock.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "relay/local_store.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"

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
    const std::filesystem::path path = client_write_lock_path();
    base::Result<util::OpenFile> opened = util::open_regular_file(path, util::FileOpening::read_write);
    if (!opened) return std::move(opened).error();
    const int fd = opened->get();
    ClientWriteLock lock(opened->release());
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return util::command_error_naming(std::error_code(errno, std::generic_category()), path);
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
