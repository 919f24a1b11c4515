#include "codex_sync/interrupted_runs.hpp"

#include <optional>
#include <system_error>

#include "codex_sync/changed_session_files.hpp"
#include "codex_sync/database_restore.hpp"
#include "codex_sync/file_checks.hpp"
#include "codex_sync/history_database.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/provider_sync.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/rollout_io.hpp"
#include "codex_sync/run_record.hpp"
#include "codex_sync/thread_history_index.hpp"
#include "codex_sync/thread_writer_locks.hpp"
#include "util/atomic_write.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

bool is_plain_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

bool has_partial_backup(const fs::path& codex_home) {
    std::error_code error;
    fs::directory_iterator entries(history_backups_root(codex_home), error);
    if (error) return false;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        if (it->path().filename().string().rfind(partial_backup_prefix, 0) == 0) return true;
    }
    return false;
}

// A backup keeps each file its run replaces under a second name of the live file: those still
// shared get copies of their own, of what the file held when the backup was made (Codex may have
// written on since the run was killed).
std::vector<std::string> separate_backup(const fs::path& codex_home, const std::string& id) {
    auto backup = check_history_backup(codex_home, id);
    if (!backup) return {};
    // A file behind a link on the way is not looked at: the link may lead onto a file system that
    // never answers.
    std::vector<std::string> paths;
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < backup->session_paths.size(); ++i) {
        if (backup->behind_links.contains(backup->session_paths[i])) continue;
        paths.push_back(backup->session_paths[i]);
        sizes.push_back(backup->session_sizes[i]);
    }
    return separate_backup_from_live_files(codex_home, backup->folder, paths, sizes);
}

// A run's backup (a sync's, a restore's safety backup) is listed before its record names it. When
// the run got that far, its backup is the newest listed one (every run finishes an interrupted one
// before it makes its own), and the files it was about to replace are still live under the
// backup's second names.
std::vector<std::string> separate_unnamed_backup(const fs::path& codex_home) {
    const std::vector<std::string> listed = list_history_backups(codex_home);
    if (listed.empty()) return {};
    return separate_backup(codex_home, listed.front());
}

std::vector<std::string> finish_sync(const fs::path& codex_home, const HistoryRunRecord& record,
                                     const StageHook& hook, const SessionFileFilter& may_change) {
    if (record.stage == run_stage_backup) {
        std::vector<std::string> notices = {
            "An interrupted history sync was rolled back: it stopped while making its backup, before "
            "any conversation was changed"};
        const std::vector<std::string> kept = separate_unnamed_backup(codex_home);
        notices.insert(notices.end(), kept.begin(), kept.end());
        return notices;
    }
    // Before the sync is finished: a file it renames over would leave what Codex wrote since the
    // kill in the backup's copy.
    const std::vector<std::string> kept = separate_backup(codex_home, record.backup_id);
    HistorySyncOptions options = record.options;
    options.dry_run = false;
    HistorySyncReport scratch;
    // As the sync itself: a file its backup holds no copy of is left as it is.
    const fs::path backup_folder = history_backups_root(codex_home) / record.backup_id;
    const SessionFileFilter backed_up = [&](const fs::path& file) {
        return (!may_change || may_change(file)) &&
               backup_holds_session_file(codex_home, backup_folder, file);
    };
    apply_provider_sync(codex_home, record.target_provider, options, scratch, hook, backed_up);
    scratch.warnings.insert(scratch.warnings.end(), kept.begin(), kept.end());
    std::vector<std::string> notices = {
        "An interrupted history sync was finished: every conversation now names " + record.target_provider +
        "; backup " + record.backup_id + " holds the history from before it"};
    notices.insert(notices.end(), scratch.warnings.begin(), scratch.warnings.end());
    return notices;
}

// Puts back the restore's backup, or its safety backup when the backup can no longer be read.
std::vector<std::string> finish_restore_from_backups(const fs::path& codex_home,
                                                     const HistoryRunRecord& record, const StageHook& hook) {
    const std::string restore = "An interrupted restore of history backup " + record.backup_id;
    const fs::path safety_folder = history_backups_root(codex_home) / record.safety_backup_id;
    const fs::path aside = companions_aside_folder(safety_folder);
    const std::string kept =
        "; safety backup " + record.safety_backup_id + " holds the history from before it";
    auto backup = check_history_backup(codex_home, record.backup_id);
    if (backup) {
        auto applied = apply_history_backup(codex_home, *backup, aside, record.options, hook);
        if (!applied) return {restore + " could not be finished: " + applied.error().message + kept};
        std::vector<std::string> notices = {restore + " was finished" + kept};
        notices.insert(notices.end(), applied->warnings.begin(), applied->warnings.end());
        return notices;
    }
    // The backup went away meanwhile: the state from before the restore is what is left to put back.
    auto safety = check_history_backup(codex_home, record.safety_backup_id);
    if (!safety) {
        return {restore + " could not be finished: " + backup.error().message + " (" +
                safety.error().message + ")"};
    }
    auto applied = apply_history_backup(codex_home, *safety, aside, record.options, hook);
    if (!applied) return {restore + " could not be rolled back: " + applied.error().message + kept};
    return {restore + " was rolled back to safety backup " + record.safety_backup_id +
            ": the backup can no longer be read (" + backup.error().message + ")"};
}

std::vector<std::string> finish_restore(const fs::path& codex_home, const HistoryRunRecord& record,
                                        const StageHook& hook) {
    const std::string restore = "An interrupted restore of history backup " + record.backup_id;
    if (record.stage == run_stage_backup) {
        std::vector<std::string> notices = {
            restore +
            " was rolled back: it stopped while making its safety backup, before any file was changed"};
        const std::vector<std::string> kept = separate_unnamed_backup(codex_home);
        notices.insert(notices.end(), kept.begin(), kept.end());
        return notices;
    }
    // Before the restore is finished, as for a sync.
    const std::vector<std::string> kept = separate_backup(codex_home, record.safety_backup_id);
    std::vector<std::string> notices = finish_restore_from_backups(codex_home, record, hook);
    notices.insert(notices.end(), kept.begin(), kept.end());
    return notices;
}

// What the run a record was left by writes when it is finished: a sync the files it rewrites (its
// backup's copies of them, which a sync stopped before it applied still shares with the live files,
// are separated too), a restore the files its backup, or else its safety backup, puts back (the only
// ones its safety backup may share with the live files).
std::vector<fs::path> files_an_interrupted_run_changes(const fs::path& codex_home) {
    auto record = read_history_run_record(codex_home);
    if (!record || !record->has_value()) return {};
    const HistoryRunRecord& run = **record;
    if (run.operation == run_operation_sync)
        return run.options.sync_session_files ? files_a_sync_rewrites(codex_home, run.target_provider)
                                              : std::vector<fs::path>();
    std::vector<fs::path> files;
    for (const std::string& id : {run.backup_id, run.safety_backup_id}) {
        if (id.empty()) continue;
        if (auto backup = check_history_backup(codex_home, id)) {
            std::vector<fs::path> written = files_a_restore_writes(codex_home, *backup);
            files.insert(files.end(), written.begin(), written.end());
        }
    }
    return files;
}

}  // namespace

std::vector<fs::path> files_a_history_run_changes(const fs::path& codex_home, std::vector<fs::path> own) {
    std::vector<fs::path> interrupted = files_an_interrupted_run_changes(codex_home);
    own.insert(own.end(), interrupted.begin(), interrupted.end());
    return own;
}

std::vector<std::string> recover_interrupted_run(const fs::path& codex_home, const StageHook& hook,
                                                 const SessionFileFilter& may_change) {
    std::vector<std::string> notices;
    // Owed shifts of Codex's turn index first: finishing the run must see each renamed file's
    // offsets already moved with it, and shifts again only what it renames itself.
    const std::vector<std::string> index_failures = finish_interrupted_index_shifts(codex_home);
    auto record = read_history_run_record(codex_home);
    if (!record) {
        notices.push_back(record.error().message);
    } else if (record->has_value()) {
        const HistoryRunRecord& run = **record;
        notices = run.operation == run_operation_sync ? finish_sync(codex_home, run, hook, may_change)
                                                      : finish_restore(codex_home, run, hook);
    }
    // Without a record only a backup removal can have been cut short: the walk of every rollout
    // folder is spared when there is no such backup either.
    const bool interrupted = !record || record->has_value();
    remove_history_run_record(codex_home);
    if (interrupted || has_partial_backup(codex_home)) remove_history_leftovers(codex_home);
    notices.insert(notices.end(), index_failures.begin(), index_failures.end());
    return notices;
}

std::vector<std::string> recover_interrupted_history(const fs::path& codex_home) {
    if (!has_metadata(codex_home)) return {};
    if (!has_metadata(history_run_record_path(codex_home)) && !has_partial_backup(codex_home) &&
        !has_interrupted_index_shifts(codex_home))
        return {};
    auto lock = ProviderSyncLock::acquire(codex_home);
    if (!lock) return {};  // a live run holds it and deals with what it finds itself
    // A Codex writing one of the conversations defers the recovery to the next sync or restore,
    // which takes the same locks first: the half-done run stays as it is, its backup listed.
    std::optional<ThreadWriterLocks> writer_locks;
    if (has_metadata(history_run_record_path(codex_home))) {
        auto writers = ThreadWriterLocks::acquire(codex_home, files_a_history_run_changes(codex_home, {}),
                                                  HistoryChange::sync);
        if (!writers) {
            return {"An interrupted history run is left to be finished by the next sync or restore: " +
                    writers.error().message};
        }
        writer_locks.emplace(std::move(writers).value());
    }
    return recover_interrupted_run(
        codex_home, {}, [&](const fs::path& file) { return !writer_locks || writer_locks->covers(file); });
}

void remove_history_leftovers(const fs::path& codex_home) {
    // Nothing of ours is built behind a link there: what it leads to is not ours to clean.
    if (refuse_linked_backups_root(codex_home)) {
        std::error_code error;
        fs::directory_iterator backups(history_backups_root(codex_home), error);
        for (auto it = backups; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code entry_error;
            if (it->path().filename().string().rfind(partial_backup_prefix, 0) != 0) continue;
            if (!fs::is_directory(it->symlink_status(entry_error))) continue;
            fs::remove_all(it->path(), entry_error);
        }
    }

    for (const char* name : history_database_names) remove_staged_database(codex_home, name);
    util::remove_interrupted_writes_of({codex_home / ".codex-global-state.json"});

    for (const fs::path& file :
         list_rollout_siblings(codex_home, {rollout_rewrite_suffix, restore_staging_suffix})) {
        std::error_code ignored;
        if (is_plain_file(file)) fs::remove(file, ignored);
    }
}

}  // namespace varnel::codex_sync
