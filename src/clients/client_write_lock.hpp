#pragma once

// One writer of other programs' files at a time, across every copy of the program. The
// single-instance lock lives in the runtime folder, so two starts with different runtime folders
// share one home; this lock lives in the application-data folder beside the backups and the write
// intent it protects. Every apply, restore, purify and reset of client files holds it from its
// backup to its last write, and the start-up recovery holds it while it reads and acts on an
// intent, so a live writer's intent is never taken for an interrupted one.

#include <chrono>
#include <filesystem>

#include "base/errors.hpp"

namespace varnel::clients {

// How long a writer waits for another copy's write to end before it gives up.
inline constexpr std::chrono::seconds client_write_lock_wait{30};

// An advisory lock (flock) on "client-write.lock" in the application-data folder; released when
// destroyed. Within one process the commands' configuration-operation lock keeps writers apart;
// this one must not be taken twice by one process (the second would wait for the first).
class ClientWriteLock {
public:
    ClientWriteLock(ClientWriteLock&& other) noexcept;
    ClientWriteLock& operator=(ClientWriteLock&&) = delete;
    ClientWriteLock(const ClientWriteLock&) = delete;
    ~ClientWriteLock();

private:
    friend base::Result<ClientWriteLock> lock_client_writes(std::chrono::milliseconds wait);
    explicit ClientWriteLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

std::filesystem::path client_write_lock_path();

// Waits at most `wait` for another copy's write to end; then fails with a message saying so.
base::Result<ClientWriteLock> lock_client_writes(std::chrono::milliseconds wait = client_write_lock_wait);

}  // namespace varnel::clients
