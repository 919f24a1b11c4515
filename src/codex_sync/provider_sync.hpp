#pragma once

// The history sync itself: moves every conversation of the Codex home to the target provider,
// behind the lock file and a managed backup.

#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "codex_sync/history_options.hpp"
#include "codex_sync/rollout_io.hpp"

namespace varnel::codex_sync {

// The lock file "tmp/provider-sync.lock" of a running (non-preview) sync, held through an
// advisory lock of the open file: the lock dies with its process, so a file left by a run that
// died is taken over instead of blocking every later sync.
class ProviderSyncLock {
public:
    // "Provider sync lock is unavailable: {reason}" when another sync holds it, or when the lock
    // file is no regular file (a link is never followed) or cannot be opened; the reason names it.
    static base::Result<ProviderSyncLock> acquire(const std::filesystem::path& codex_home);

    ProviderSyncLock(ProviderSyncLock&& other) noexcept;
    ProviderSyncLock& operator=(ProviderSyncLock&&) = delete;
    ~ProviderSyncLock();

    // When the file was taken over from a run that died, the warning that says so, naming the
    // process id the file held (or the holder as unknown, when it held anything else).
    const std::optional<std::string>& takeover_warning() const { return takeover_warning_; }

private:
    ProviderSyncLock(std::filesystem::path path, int fd, std::optional<std::string> takeover_warning)
        : path_(std::move(path)), fd_(fd), takeover_warning_(std::move(takeover_warning)) {}
    std::filesystem::path path_;
    int fd_ = -1;
    std::optional<std::string> takeover_warning_;
};

// Removes "owner.json" unless it names a running process. Never fails.
void remove_stale_owner_marker(const std::filesystem::path& codex_home);

// The steps of a sync that change Codex's files, after its backup: the databases (each in one
// transaction), the rollout files and the workspace, adding to `report`; failures become its
// warnings. Running them again gives the same result, which is how a run cut short is finished.
// A session file `may_change` turns down is left as it is (skipped).
// `index`: Codex's turn index for the rewrite to shift, when the caller closes it itself.
void apply_provider_sync(const std::filesystem::path& codex_home, const std::string& target,
                         const HistorySyncOptions& options, HistorySyncReport& report,
                         const StageHook& hook = {}, const SessionFileFilter& may_change = {},
                         ThreadHistoryIndex* index = nullptr);

// The whole sync; a preview only counts (and removes a stale owner marker). A run first finishes
// or rolls back one that was interrupted (interrupted_runs.hpp) and reports that among its
// warnings. Failures before the backup is made are errors; later ones become warnings.
base::Result<HistorySyncReport> run_provider_sync(const std::filesystem::path& codex_home,
                                                  const HistorySyncOptions& options,
                                                  const StageHook& hook = {});

}  // namespace varnel::codex_sync
