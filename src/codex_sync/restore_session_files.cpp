#include "codex_sync/restore_session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "codex_sync/deleted_conversations.hpp"
#include "codex_sync/file_checks.hpp"
#include "codex_sync/home_folders.hpp"
#include "codex_sync/parallel_files.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/rollout_io.hpp"
#include "codex_sync/session_restore.hpp"
#include "codex_sync/thread_history_index.hpp"
#include "util/file_copy.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

MovedSessionFiles::MovedSessionFiles(fs::path codex_home, const std::vector<std::string>& backed_up)
    : codex_home_(std::move(codex_home)), backed_up_(backed_up.begin(), backed_up.end()) {}

std::optional<fs::path> MovedSessionFiles::now_at(std::string_view relative) {
    constexpr std::string_view live_folder = "sessions/";
    constexpr std::string_view archive_folder = "archived_sessions/";
    std::string_view other;
    if (relative.starts_with(live_folder)) {
        other = archive_folder;
    } else if (relative.starts_with(archive_folder)) {
        other = live_folder;
    } else {
        return std::nullopt;
    }
    if (!by_name_) {
        by_name_.emplace();
        const RolloutListing listing = list_rollout_files(codex_home_);
        for (const auto* files : {&listing.sessions, &listing.archived_sessions}) {
            for (const fs::path& file : *files) {
                // A FIFO or a device under a session file's name is no session file Codex moved.
                struct stat node {};
                if (::lstat(file.c_str(), &node) != 0 || !(S_ISREG(node.st_mode) || S_ISLNK(node.st_mode)))
                    continue;
                by_name_->emplace(file.filename().string(), rollout_relative_path(codex_home_, file));
            }
        }
    }
    const std::string name = fs::path(relative).filename().string();
    std::optional<fs::path> found;
    auto [first, last] = by_name_->equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (!std::string_view(it->second).starts_with(other) || backed_up_.contains(it->second)) continue;
        if (found) return std::nullopt;  // two candidates: neither is known to be the one
        found = codex_home_ / it->second;
    }
    return found;
}

namespace {

// A copy of the backup and where it goes.
struct PutBack {
    fs::path copy;
    SessionFilePlace target;
    bool deleted = false;  // nothing at its place, nor where Codex moves files to
};

base::CommandError folder_error(int error, const fs::path& folder) {
    return util::command_error_naming(std::error_code(error, std::generic_category()), folder);
}

// The first failure by the order of the files, so that a failing run names the same file each time.
class FirstFailure {
public:
    void record(std::size_t index, base::CommandError error) {
        std::lock_guard guard(lock_);
        if (!failure_ || index < failure_->first) failure_.emplace(index, std::move(error));
        stop_ = true;
    }
    bool stopped() const { return stop_; }
    std::optional<base::CommandError> take() {
        if (!failure_) return std::nullopt;
        return std::move(failure_->second);
    }

private:
    std::mutex lock_;
    std::atomic<bool> stop_{false};
    std::optional<std::pair<std::size_t, base::CommandError>> failure_;
};

}  // namespace

base::Status restore_backup_session_files(const fs::path& codex_home, const CheckedHistoryBackup& backup,
                                          const DeletedConversations& deleted_since, const StageHook& hook,
                                          ThreadHistoryIndex& index, HistoryRestoreResult& result) {
    auto folders = HomeFolders::open(codex_home);
    if (!folders) return folders.error();
    std::vector<PutBack> files;
    // Each link once, however many files it leads to.
    std::set<std::string> warned;
    const auto left_behind_link = [&](const platform::FolderBeneath& folder) {
        std::string warning = folders->link_on_the_way(folder);
        if (warned.insert(warning).second) result.warnings.push_back(std::move(warning));
    };
    MovedSessionFiles moved(codex_home, backup.session_paths);
    for (const std::string& path : backup.session_paths) {
        fs::path copy = backup.folder / "session-files" / flattened_rollout_name(path);
        if (!has_metadata(copy)) {
            // Listed but not held: its copy failed when the backup was made, which said so then.
            result.warnings.push_back(util::shown_path(codex_home / path) +
                                      " is not in the backup (it could not be copied when the backup was "
                                      "made): it is left as it is");
            continue;
        }
        fs::path relative = path;
        const platform::FolderBeneath* folder = &folders->holding(relative);
        if (folder->error == ELOOP) {
            left_behind_link(*folder);
            continue;
        }
        bool present = false;
        if (folder->folder.get() >= 0) {
            struct stat node {};
            present =
                ::fstatat(folder->folder.get(), relative.filename().c_str(), &node, AT_SYMLINK_NOFOLLOW) == 0;
            if (!present && errno != ENOENT) return folder_error(errno, codex_home / relative);
        } else if (folder->error != ENOENT && folder->error != ENOTDIR) {
            return folder_error(folder->error, codex_home / relative.parent_path());
        }
        // Codex moves a file when it archives or unarchives its conversation: its first line is put
        // back where it is now, and nothing comes back at its old place.
        bool deleted = false;
        if (!present) {
            std::optional<fs::path> now = moved.now_at(path);
            deleted = !now.has_value();
            if (now) relative = now->lexically_relative(codex_home);
        }
        if (deleted && deleted_since.deleted_in_codex(path, copy)) {
            ++result.kept_deleted_conversations;
            continue;
        }
        if (!present) {
            folder = &folders->holding(relative, deleted);
            if (folder->error == ELOOP) {
                left_behind_link(*folder);
                continue;
            }
            if (folder->folder.get() < 0)
                return folder_error(folder->error, codex_home / relative.parent_path());
        }
        files.push_back(
            {std::move(copy),
             SessionFilePlace{folder->folder.get(), relative.filename().string(), codex_home / relative},
             deleted});
    }

    // Begun before the first file is written, so that the flush reports a write-back failure of any.
    base::Result<util::DeferredCopies> flush = util::DeferredCopies::begin(codex_home);
    if (!flush) return flush.error();
    struct stat home {};
    if (::stat(codex_home.c_str(), &home) != 0)
        return util::command_error_naming(std::error_code(errno, std::generic_category()), codex_home);

    std::mutex hook_lock;
    const StageHook locked_hook = [&](std::string_view stage) {
        if (!hook) return;
        std::lock_guard guard(hook_lock);
        hook(stage);
    };
    // Staging reads it already: whether Codex indexed a last line a sync ended decides what is written.
    // Read beside the staging, which seldom needs it, and not by the first file to shift.
    std::jthread loading([&index] { index.load(); });
    FirstFailure failure;
    std::vector<std::optional<StagedSessionFile>> staged(files.size());
    auto discard_staged = [&] {
        for (std::optional<StagedSessionFile>& file : staged) {
            if (file) file->discard();
        }
    };
    for_each_file_index(files.size(), [&](std::size_t i) {
        if (failure.stopped()) return;
        auto written = StagedSessionFile::stage(files[i].copy, files[i].target, &index, home.st_dev);
        if (!written) return failure.record(i, std::move(written).error());
        staged[i].emplace(std::move(written).value());
    });
    if (auto failed = failure.take()) {
        discard_staged();
        return std::move(*failed);
    }
    if (hook) hook("restore-session-files-staged");
    // Every file's new content is on the disk before the first one takes the place of its live file.
    if (base::Status durable = flush->make_durable({}); !durable) {
        discard_staged();
        return durable.error();
    }

    std::vector<std::optional<SessionFileRestore>> outcomes(files.size());
    for_each_file_index(files.size(), [&](std::size_t i) {
        if (failure.stopped()) return;
        auto done = staged[i]->finish(locked_hook, &index, backup.target_provider);
        if (!done) return failure.record(i, std::move(done).error());
        outcomes[i] = *done;
    });
    // What a failure left unfinished.
    discard_staged();
    // The shifts still queued go in before the run reports: a failure leaves them to the next start.
    base::Status finished = index.finish(locked_hook);
    if (auto failed = failure.take()) return std::move(*failed);
    if (!finished) return finished.error();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (outcomes[i] == SessionFileRestore::left_link)
            result.warnings.push_back(link_not_followed(files[i].target.path));
        if (outcomes[i] != SessionFileRestore::restored) continue;
        ++result.restored_session_files;
        if (files[i].deleted) ++result.restored_deleted_session_files;
    }
    return {};
}

}  // namespace varnel::codex_sync
