#include "codex_sync/provider_sync.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "codex_sync/changed_session_files.hpp"
#include "codex_sync/codex_home.hpp"
#include "codex_sync/conversation_id.hpp"
#include "codex_sync/file_checks.hpp"
#include "codex_sync/history_database.hpp"
#include "codex_sync/history_holders.hpp"
#include "codex_sync/interrupted_runs.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/run_record.hpp"
#include "codex_sync/thread_history_index.hpp"
#include "codex_sync/thread_writer_locks.hpp"
#include "codex_sync/workspace_recovery.hpp"
#include "platform/process_probe.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* lock_unavailable = "Provider sync lock is unavailable: ";

base::CommandError lock_failure(const std::string& reason) {
    return base::new_command_error(base::ErrorCode::tool_operation_failed, lock_unavailable + reason);
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string read_fd_text(int fd) {
    std::string text;
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0 &&
           text.size() < 256) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A lock file may hold anything (bytes of a device, a user's text): only a process id is ever
// shown as its holder.
bool is_process_id(std::string_view text) {
    constexpr std::size_t longest_process_id = 10;
    return !text.empty() && text.size() <= longest_process_id &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string running_sync_text(const std::string& holder) {
    if (holder.empty()) return "another history sync is running";
    if (is_process_id(holder)) return "another history sync is running (process " + holder + ")";
    return "another history sync is running (process unknown)";
}

std::string takeover_text(const std::string& holder) {
    if (is_process_id(holder))
        return "took over the lock of a sync that stopped without finishing (process " + holder + ")";
    return "took over the lock of a sync that stopped without finishing (process unknown)";
}

void append_unique(std::vector<std::string>& list, const std::string& item) {
    for (const auto& entry : list) {
        if (entry == item) return;
    }
    list.push_back(item);
}

std::optional<std::int64_t> owner_pid(const nlohmann::json& marker) {
    auto pid = marker.is_object() ? marker.find("pid") : marker.end();
    if (!marker.is_object() || pid == marker.end()) return std::nullopt;
    if (pid->is_number_integer()) {
        if (pid->is_number_unsigned() && pid->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
        return pid->get<std::int64_t>();
    }
    if (pid->is_string()) {
        const std::string& text = pid->get_ref<const std::string&>();
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) return value;
    }
    return std::nullopt;
}

// The conversations whose session files the sync left as they are (skipped, below a folder it did
// not check, or all of them when a link stopped the rewrite): their rows stay as they are too, so
// that a row never names the target while its file names another provider. A row is matched by
// its session file's path (Codex's own, absolute, or relative to the Codex home) or by the
// conversation id its file's name ends with.
class LeftConversations {
public:
    LeftConversations(const fs::path& codex_home, const RolloutSyncResult& rollouts) : home_(codex_home) {
        for (const fs::path& file : rollouts.left_files) {
            files_.insert(file.lexically_normal());
            // The name alone: a left file may be a link, never read through.
            if (std::optional<std::string> id = session_conversation_id(nlohmann::json(), file))
                ids_.insert(*id);
        }
        for (const fs::path& folder : rollouts.unchecked_folders)
            folders_.push_back(folder.lexically_normal());
    }

    bool holds(const ThreadRollout& row) const {
        if (ids_.count(util::ascii_lower(row.id)) != 0) return true;
        if (!row.rollout_path || row.rollout_path->empty()) return false;
        fs::path file(*row.rollout_path);
        if (file.is_relative()) file = home_ / file;
        file = file.lexically_normal();
        if (files_.count(file) != 0) return true;
        for (const fs::path& folder : folders_) {
            if (is_below(file, folder)) return true;
        }
        return false;
    }

private:
    static bool is_below(const fs::path& file, const fs::path& folder) {
        auto inside = file.begin();
        for (auto part = folder.begin(); part != folder.end(); ++part, ++inside) {
            if (part->empty()) continue;  // a trailing separator
            if (inside == file.end() || *inside != *part) return false;
        }
        return inside != file.end();
    }

    fs::path home_;
    std::set<fs::path> files_;
    std::set<std::string> ids_;
    std::vector<fs::path> folders_;
};

void sync_databases(const fs::path& codex_home, const std::string& target, bool dry_run,
                    HistorySyncReport& report, const StageHook& hook, const LeftConversations* left) {
    bool first = true;
    for (const char* name : history_database_names) {
        const fs::path path = codex_home / name;
        const bool is_state_database = first;
        first = false;
        if (!has_metadata(path)) continue;
        // A writer that died mid-transaction leaves pages that only a writing open puts right;
        // the read-only look below would see them half written.
        if (!dry_run) (void)settle_database(path);
        HistoryDatabaseInspection inspection = inspect_history_database(path);
        if (!inspection.is_codex_database) {
            report.warnings.push_back(inspection.open_error
                                          ? *inspection.open_error
                                          : "Not a Codex history database: " + util::shown_path(path));
            continue;
        }
        report.databases.push_back(inspection.path);
        for (const auto& [provider, count] : inspection.provider_counts) {
            append_unique(report.database_providers, provider);
        }
        if (dry_run) {
            report.sqlite_rows_skipped += inspection.total_thread_rows;
            continue;
        }
        if (hook) hook("database");
        base::Result<SQLite::Database> database =
            util::open_database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_URI, 5000);
        if (!database) {
            report.warnings.push_back("database lock failed: " + util::shown_path(path));
            continue;
        }
        auto rows = collect_thread_rollouts(*database);
        if (!rows) continue;
        std::vector<std::string> ids;
        for (ThreadRollout& row : *rows) {
            if (left == nullptr || !left->holds(row)) ids.push_back(std::move(row.id));
        }
        auto updated = update_thread_providers(*database, target, ids, hook);
        if (!updated) {
            report.warnings.push_back(updated.error().message);
            continue;
        }
        report.sqlite_rows_updated += *updated;
        if (is_state_database) report.sqlite_provider_rows_updated += report.sqlite_rows_updated;
    }
}

// Whether the run changed any of Codex's files: a row, a session file, the workspace. The global
// state is written only for a workspace change, so the counts the page reads tell it all.
bool changed_history(const HistorySyncReport& report) {
    return report.sqlite_rows_updated > 0 || report.rewritten_session_files > 0 ||
           report.updated_workspace_roots > 0 || report.added_sidebar_projects > 0 ||
           report.updated_thread_workspace_hints > 0 || !report.restored_pinned_projects.empty();
}

// A file the sync left because its backup holds no copy of it is skipped for that reason, not as
// one Codex was writing.
void name_files_not_backed_up(const HistoryBackupOutcome& backup, HistorySyncReport& report) {
    std::set<std::string> uncopied;
    for (const fs::path& file : backup.uncopied_session_files) uncopied.insert(util::shown_path(file));
    for (SkippedRolloutFile& skipped : report.skipped_rollout_files) {
        if (uncopied.contains(skipped.path)) skipped.reason = RolloutSkipReason::not_backed_up;
    }
}

}  // namespace

base::Result<ProviderSyncLock> ProviderSyncLock::acquire(const fs::path& codex_home) {
    const fs::path path = codex_home / "tmp/provider-sync.lock";
    if (base::Status made = util::create_private_dir(path.parent_path()); !made)
        return lock_failure(made.error().message);
    // Another process may remove the file between our open and our lock: then lock the new one.
    for (int attempt = 0; attempt < 10; ++attempt) {
        base::Result<util::OpenFile> opened = util::open_regular_file(path, util::FileOpening::read_write);
        if (!opened) return lock_failure(opened.error().message);
        const int fd = opened->get();
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int lock_error = errno;
            if (lock_error == EWOULDBLOCK) {
                return lock_failure(running_sync_text(util::trimmed(read_fd_text(fd))));
            }
            return lock_failure(errno_text(lock_error) + ": " + util::shown_path(path));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            continue;
        }
        std::optional<std::string> taken_over;
        if (std::string previous = util::trimmed(read_fd_text(fd)); !previous.empty())
            taken_over = takeover_text(previous);
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
        return ProviderSyncLock(path, opened->release(), std::move(taken_over));
    }
    return lock_failure("the lock file keeps being replaced");
}

ProviderSyncLock::ProviderSyncLock(ProviderSyncLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), takeover_warning_(std::move(other.takeover_warning_)) {
    other.fd_ = -1;
}

ProviderSyncLock::~ProviderSyncLock() {
    if (fd_ < 0) return;
    // Removed while still locked, so a waiting sync never locks a file that is gone.
    ::unlink(path_.c_str());
    ::close(fd_);
}

void remove_stale_owner_marker(const fs::path& codex_home) {
    const fs::path marker = codex_home / "owner.json";
    std::error_code error;
    if (!fs::exists(marker, error)) return;
    auto text = util::read_file(marker);
    if (!text) return;
    nlohmann::json value = nlohmann::json::object();
    try {
        value = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception&) {
    }
    const std::optional<std::int64_t> pid = owner_pid(value);
    if (pid && *pid >= 1 && platform::is_process_running(*pid)) return;
    fs::remove(marker, error);
}

void apply_provider_sync(const fs::path& codex_home, const std::string& target,
                         const HistorySyncOptions& options, HistorySyncReport& report, const StageHook& hook,
                         const SessionFileFilter& may_change, ThreadHistoryIndex* index) {
    // The rows first: Codex resumes a conversation by its row's provider, so a run killed before its
    // files still leaves every conversation resumable. A dry pass over the files tells which ones
    // the rewrite will leave, and their rows stay as they are.
    std::optional<LeftConversations> left;
    if (options.sync_session_files) {
        if (auto planned = rewrite_rollout_providers(codex_home, target, /*dry_run=*/true, {}, may_change))
            left.emplace(codex_home, *planned);
    }
    sync_databases(codex_home, target, options.dry_run, report, hook, left ? &*left : nullptr);

    if (hook) hook("rollout-files");
    if (options.sync_session_files) {
        auto rollouts =
            rewrite_rollout_providers(codex_home, target, options.dry_run, hook, may_change, index);
        if (rollouts) {
            if (rollouts->stopped_at_link) {
                report.rewrite_stopped_at = util::shown_path(*rollouts->stopped_at_link);
                report.warnings.push_back(links_refused_text(*rollouts->stopped_at_link));
            }
            report.session_files = rollouts->session_files;
            report.archived_session_files = rollouts->archived_session_files;
            report.skipped_locked_rollout_files = rollouts->skipped_files;
            report.skipped_rollout_files = rollouts->skipped;
            report.rewritten_session_files = rollouts->rewritten_files;
            report.encrypted_reasoning_session_files = rollouts->rewritten_with_encrypted_reasoning;
            report.rollout_providers = rollouts->rollout_providers;
            report.warnings.insert(report.warnings.end(), rollouts->not_regular_files.begin(),
                                   rollouts->not_regular_files.end());
            report.warnings.insert(report.warnings.end(), rollouts->unchecked.begin(),
                                   rollouts->unchecked.end());
        } else {
            report.warnings.push_back(rollouts.error().message);
        }
    } else {
        const RolloutListing listing = list_rollout_files(codex_home);
        report.session_files = listing.sessions.size();
        report.archived_session_files = listing.archived_sessions.size();
    }

    if (hook) hook("workspace");
    if (options.sync_workspace) {
        auto recovered = recover_codex_workspace(codex_home, options.pinned_projects, options.dry_run);
        if (recovered) {
            report.updated_workspace_roots = recovered->updated_workspace_roots;
            report.added_sidebar_projects = recovered->added_sidebar_projects;
            report.updated_thread_workspace_hints = recovered->updated_thread_workspace_hints;
            report.restored_pinned_projects = recovered->restored_pinned_projects;
            report.skipped_pinned_projects = recovered->skipped_pinned_projects;
            report.warnings.insert(report.warnings.end(), recovered->warnings.begin(),
                                   recovered->warnings.end());
        } else {
            report.warnings.push_back(recovered.error().message);
        }
    }
}

namespace {

// What a sync that writes holds from before its backup until after its last rename: the history
// lock, Codex's writer locks of the conversations it changes, and its backup.
struct HeldSyncRun {
    std::optional<ProviderSyncLock> lock;
    std::optional<ThreadWriterLocks> writer_locks;
    std::optional<HistoryBackupOutcome> backup;
};

// The provider to move the history to: the one the options name, else config.toml's; a report
// instead when there is no Codex home, or no provider to move to.
std::variant<std::string, HistorySyncReport, base::CommandError> sync_target(
    const fs::path& codex_home, const HistorySyncOptions& options) {
    std::string target;
    if (options.target_provider && !util::is_blank(*options.target_provider)) {
        target = *options.target_provider;
    } else {
        if (!has_metadata(codex_home)) return disabled_history_report(options);
        auto configured = read_codex_model_provider(codex_home / "config.toml");
        if (!configured) return configured.error();
        target = std::move(configured).value();
    }
    if (!has_metadata(codex_home)) return disabled_history_report(options);
    if (util::is_blank(target)) return skipped_history_report(options);
    return target;
}

HistorySyncReport new_sync_report(const fs::path& codex_home, const std::string& target,
                                  const HistorySyncOptions& options) {
    const fs::path config = codex_home / "config.toml";
    HistorySyncReport report;
    report.current_provider = target;
    report.current_provider_name = read_codex_provider_name(config, target);
    report.configured_providers = read_codex_model_providers(config);
    report.settings = options;
    report.preview = options.dry_run;
    report.sync = !options.dry_run;
    report.status = "sync";
    return report;
}

// Everything before the first change: the locks, an interrupted run finished, the run's record,
// its backup, and a last look for a program that opened a file meanwhile.
base::Status hold_sync_run(const fs::path& codex_home, const std::string& target,
                           const HistorySyncOptions& options, const StageHook& hook,
                           HistorySyncReport& report, HeldSyncRun& run) {
    auto acquired = ProviderSyncLock::acquire(codex_home);
    if (!acquired) return acquired.error();
    run.lock.emplace(std::move(acquired).value());
    if (auto free = refuse_held_history_files(codex_home, HistoryChange::sync); !free) return free.error();
    // Held from before the backup until after the last rename: a Codex that opens one of these
    // conversations meanwhile is turned away before it writes a line.
    std::vector<fs::path> rewritten;
    if (options.sync_session_files) rewritten = files_a_sync_rewrites(codex_home, target);
    auto writers = ThreadWriterLocks::acquire(
        codex_home, files_a_history_run_changes(codex_home, std::move(rewritten)), HistoryChange::sync, hook);
    if (!writers) return writers.error();
    run.writer_locks.emplace(std::move(writers).value());
    ThreadWriterLocks& writer_locks = *run.writer_locks;
    if (run.lock->takeover_warning()) report.warnings.push_back(*run.lock->takeover_warning());
    const std::vector<std::string> recovered = recover_interrupted_run(
        codex_home, hook, [&](const fs::path& file) { return writer_locks.covers(file); });
    report.warnings.insert(report.warnings.end(), recovered.begin(), recovered.end());
    // From here until the run ends a record says what it is doing, so that a run that dies
    // is finished or rolled back by the next one.
    HistoryRunRecord record = new_history_run_record(run_operation_sync, target, options);
    if (auto recorded = write_history_run_record(codex_home, record); !recorded) return recorded.error();
    // A file whose first line names another provider is the sync's to replace.
    auto made = create_history_backup(
        codex_home, target, options, hook,
        [&](const fs::path&, const std::optional<std::string>& provider) {
            return provider && *provider != target;
        },
        BackupPurpose{run_operation_sync, {}});
    if (!made) {
        remove_history_run_record(codex_home);
        return made.error();
    }
    run.backup.emplace(std::move(made).value());
    // A program that keeps no writer lock may have opened a file while the backup was made.
    if (auto free = refuse_held_history_files(codex_home, HistoryChange::sync); !free) {
        discard_history_backup(codex_home, run.backup->backup_id);
        remove_history_run_record(codex_home);
        return free.error();
    }
    report.backup_dir = run.backup->backup_dir;
    report.backups.push_back(run.backup->backup_id);
    report.warnings.insert(report.warnings.end(), run.backup->warnings.begin(), run.backup->warnings.end());
    record.stage = run_stage_apply;
    record.backup_id = run.backup->backup_id;
    if (auto recorded = write_history_run_record(codex_home, record); !recorded) {
        remove_history_run_record(codex_home);
        return recorded.error();
    }
    return {};
}

// The change itself, then the backup made its own where it shares a file the run did not replace,
// and Codex's writer locks let go.
void apply_held_sync(const fs::path& codex_home, const std::string& target, const HistorySyncOptions& options,
                     const StageHook& hook, HistorySyncReport& report, HeldSyncRun& run) {
    // A conversation Codex started after the locks were taken is Codex's to write, and a file the
    // backup could not copy could not be put back: both are left as they are.
    SessionFileFilter locked;
    if (run.writer_locks) {
        locked = [&](const fs::path& file) {
            return run.writer_locks->covers(file) &&
                   backup_holds_session_file(codex_home, run.backup->backup_dir, file);
        };
    }
    std::unique_ptr<ThreadHistoryIndex> index;
    if (!options.dry_run) index = std::make_unique<ThreadHistoryIndex>(codex_home);
    apply_provider_sync(codex_home, target, options, report, hook, locked, index.get());
    if (run.backup) name_files_not_backed_up(*run.backup, report);
    // Closed beside what follows: the last connection to Codex's turn index waits on the disk for
    // its log's checkpoint, and nothing below needs it.
    std::jthread closing([&index] { index.reset(); });
    // Before Codex may write again: a file the backup shares with a live file it did not replace.
    if (run.backup && !run.backup->linked_session_paths.empty()) {
        const std::vector<std::string> kept = separate_backup_from_live_files(
            codex_home, run.backup->backup_dir, run.backup->linked_session_paths);
        report.warnings.insert(report.warnings.end(), kept.begin(), kept.end());
    }
    if (run.writer_locks) run.writer_locks->release();
    closing.join();
}

// The run's end: its record goes, a backup of a history it left as it was goes too, and older
// backups are pruned.
void finish_sync_run(const fs::path& codex_home, const std::string& target, const HistorySyncOptions& options,
                     const StageHook& hook, HistorySyncReport& report, const HeldSyncRun& run) {
    // Pruning only removes older backups, each hidden before it goes: nothing to finish.
    remove_history_run_record(codex_home);
    // A backup of a history the sync left as it was would only stand beside the same state.
    if (run.backup && !changed_history(report)) {
        discard_history_backup(codex_home, run.backup->backup_id);
        report.backup_dir.reset();
        report.backups.clear();
    }
    if (hook) hook("prune");
    auto pruned = prune_history_backups(codex_home, options.keep_count);
    if (!pruned) {
        report.cleanup_warning = pruned.error().message;
    } else if (!pruned->deleted.empty()) {
        report.warnings.push_back("pruned " + std::to_string(pruned->deleted_count) + " backup(s)");
    }
    report.message = "provider set to " + target;
}

}  // namespace

base::Result<HistorySyncReport> run_provider_sync(const fs::path& codex_home,
                                                  const HistorySyncOptions& options, const StageHook& hook) {
    if (auto valid = check_history_options(options); !valid) return valid.error();
    auto resolved = sync_target(codex_home, options);
    if (auto* error = std::get_if<base::CommandError>(&resolved)) return std::move(*error);
    if (auto* early = std::get_if<HistorySyncReport>(&resolved)) return std::move(*early);
    const std::string target = std::get<std::string>(std::move(resolved));

    HistorySyncReport report = new_sync_report(codex_home, target, options);
    HeldSyncRun run;
    if (!options.dry_run) {
        if (base::Status held = hold_sync_run(codex_home, target, options, hook, report, run); !held)
            return held.error();
    }
    apply_held_sync(codex_home, target, options, hook, report, run);
    remove_stale_owner_marker(codex_home);
    for (const auto& provider : report.database_providers) {
        if (provider != target) {
            report.encrypted_content_warning =
                "Some sessions were created with a different provider; only visible metadata can be "
                "synchronized.";
            break;
        }
    }
    if (options.dry_run) {
        report.message = "preview completed";
        return report;
    }
    finish_sync_run(codex_home, target, options, hook, report, run);
    return report;
}

}  // namespace varnel::codex_sync
