#include "clients/write_recovery.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "clients/apply_take_back.hpp"
#include "clients/backup_parts.hpp"
#include "clients/backups.hpp"
#include "clients/client_table.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "clients/member_changes.hpp"
#include "clients/restore_record.hpp"
#include "clients/route_activation.hpp"
#include "clients/write_intent.hpp"
#include "relay/local_store.hpp"
#include "util/atomic_write.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"

namespace varnel::clients {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The listed files of the intent that a backup holds (as a copy or as absent).
std::vector<std::string> covered_by(const BackupManifest& manifest, const std::vector<std::string>& files) {
    std::vector<std::string> covered;
    for (const std::string& file : files) {
        const bool copied = std::any_of(manifest.files.begin(), manifest.files.end(),
                                        [&](const BackupFile& saved) { return saved.target == file; });
        if (copied || contains(manifest.absent_targets, file)) covered.push_back(file);
    }
    return covered;
}

// What putting one file back did: whether it was written, and what its owner left out of it.
struct OnePutBack {
    bool written = false;
    std::vector<std::string> left_out;
};

// Puts one file back from a backup, or the error.
base::Result<OnePutBack> put_back_one(const BackupManifest& manifest, const std::string& file,
                                      const BackupOwners& owners, const BackupManifest* safety = nullptr) {
    const BackupOwner* owner = find_backup_owner(owners, manifest.target);
    if (owner == nullptr) return base::configuration_error("client is not supported: " + manifest.target);
    // With a safety backup, a whole copy goes only over what it keeps of the file.
    std::vector<std::string> touched;
    base::Result<RestoreOutcome> put_back =
        put_back_files(manifest, std::vector<std::string>{file}, *owner, {}, touched, nullptr, safety);
    if (!put_back) return std::move(put_back).error();
    return OnePutBack{!put_back->files.empty(), std::move(put_back->warnings)};
}

// Puts the intent's files back from the given backups, one file at a time, so that a put-back that
// stops half-way still tells which files it wrote; what no backup could put back whole is failed.
// A whole copy goes only over what `standing` (the files as this start found them) keeps of the file.
void roll_back(const std::vector<BackupManifest>& backups, const std::vector<std::string>& files,
               const BackupOwners& owners, const BackupManifest& standing, WriteRecovery& recovery) {
    recovery.files.clear();
    recovery.warnings.clear();
    std::vector<std::string> left = files;
    for (const BackupManifest& manifest : backups) {
        for (const std::string& file : covered_by(manifest, left)) {
            base::Result<OnePutBack> put_back = put_back_one(manifest, file, owners, &standing);
            if (!put_back || !put_back->left_out.empty()) continue;
            if (put_back->written) recovery.files.push_back(file);
            left.erase(std::remove(left.begin(), left.end(), file), left.end());
        }
    }
    recovery.failed = std::move(left);
    recovery.outcome = recovery.failed.empty() ? "rolledBack" : "incomplete";
}

// The text a backup holds of a file: none when the backup does not hold the file or its copy
// cannot be read; inside, none when the backup records the file as absent.
std::optional<std::optional<std::string>> held_text(const BackupManifest& manifest, const std::string& file) {
    if (contains(manifest.absent_targets, file)) return std::optional<std::string>();
    for (const BackupFile& saved : manifest.files) {
        if (saved.target != file || !check_backup_file_name(saved.backup_name)) continue;
        base::Result<std::optional<std::string>> copy =
            util::read_own_copy(config_backups_dir() / manifest.id / saved.backup_name);
        if (copy && copy->has_value()) return std::move(copy).value();
        return std::nullopt;
    }
    return std::nullopt;
}

// The source with the restore's own change of each file as the record an owner's put-back reads
// (file_change_record): from what the restore puts there (the source's copy) to what it found (the
// safety backup's copy). With it a file still as the restore found it gets the source whole, one
// already restored is left, and one changed since gets only the members the restore changes, each
// where it is still as the restore found it, so what another program wrote meanwhile stays. A file
// either backup cannot tell is left without a record (the source's copy goes back whole).
BackupManifest with_restore_change(const BackupManifest& source, const std::vector<BackupManifest>& backups,
                                   const std::vector<std::string>& files) {
    BackupManifest recorded = source;
    if (backups.empty() || backups.front().reason != "restore-safety") return recorded;
    nlohmann::json changes = nlohmann::json::object();
    for (const std::string& file : files) {
        const std::optional<std::optional<std::string>> restored = held_text(source, file);
        const std::optional<std::optional<std::string>> found = held_text(backups.front(), file);
        if (restored && found) changes[file] = file_change_record(file, *restored, *found);
    }
    recorded.changes = std::move(changes);
    return recorded;
}

// A restore is finished from its source when the source still puts every file back. What the
// owner leaves out of a file, the restore itself would have left out and named: the restore is
// finished with those named, rather than rolled back over what came after it (an undo of one
// operation puts back only that operation's change).
bool finish_restore(const BackupManifest& source, const std::vector<BackupManifest>& backups,
                    const WriteIntent& intent, const BackupOwners& owners, WriteRecovery& recovery) {
    if (covered_by(source, intent.files).size() != intent.files.size()) return false;
    const BackupManifest recorded = with_restore_change(source, backups, intent.files);
    for (const std::string& file : intent.files) {
        base::Result<OnePutBack> put_back = put_back_one(
            recorded, file, owners, backups.empty() || !recorded.changes ? nullptr : &backups.front());
        if (!put_back) return false;
        if (put_back->written && put_back->left_out.empty()) recovery.files.push_back(file);
        recovery.warnings.insert(recovery.warnings.end(), put_back->left_out.begin(),
                                 put_back->left_out.end());
    }
    recovery.outcome = "finished";
    return true;
}

// The owner of the restore's safety backup when it records ahead; none for a client's backup.
const BackupOwner* recording_owner(const std::vector<BackupManifest>& backups, const WriteIntent& intent,
                                   const BackupOwners& owners) {
    if (intent.operation != restore_operation || backups.empty()) return nullptr;
    const BackupOwner* owner = find_backup_owner(owners, backups.front().target);
    return owner != nullptr && owner->record_ahead ? owner : nullptr;
}

// A killed restore of an owner that records ahead is finished from its source file by file, each
// put-back writing only that restore's change and logging it in the safety backup's record first
// (what the killed run put back is found as the source has it, and left). A file the owner will not
// have written now waits, named in the warnings, unless the record shows the killed run's write of
// it done; the others still get their change. Nothing is ever
// written whole over what another program may have written since. The safety backup is then offered
// with the record both runs logged, or removed when it shows no change.
void finish_recorded_restore(const std::optional<BackupManifest>& source, const BackupManifest& safety,
                             const WriteIntent& intent, const BackupOwner& owner, WriteRecovery& recovery) {
    std::unique_ptr<RestoreRecord> record = owner.record_ahead(safety, {});
    // What the record shows the killed run put in place is in place: such a file never waits.
    const std::vector<std::string> put_back_earlier = record->changed_by_earlier_run();
    bool only_waiting = source.has_value();
    // Files this run named as not put back in whole: never also listed as put back.
    std::vector<std::string> in_part;
    for (const std::string& file : intent.files) {
        if (!source) {
            recovery.failed.push_back(file);
            continue;
        }
        if (owner.waits) {
            if (std::optional<std::string> why = owner.waits(std::filesystem::path(file))) {
                const bool earlier = contains(put_back_earlier, file);
                record->not_written(file, earlier);
                if (earlier) continue;
                recovery.failed.push_back(file);
                recovery.warnings.push_back(std::move(*why));
                continue;
            }
        }
        base::Result<RestoreOutcome> put =
            put_back_backup_files(*source, std::vector<std::string>{file}, owner, {}, record.get());
        if (!put) {
            recovery.failed.push_back(file);
            only_waiting = false;
            continue;
        }
        if (!put->warnings.empty()) in_part.push_back(file);
        recovery.warnings.insert(recovery.warnings.end(), put->warnings.begin(), put->warnings.end());
    }
    (void)record->settle();
    // What the restore put back, in the killed run or in this one.
    for (const std::string& file : record->changed_targets()) {
        if (contains(intent.files, file) && !contains(recovery.failed, file) && !contains(in_part, file))
            recovery.files.push_back(file);
    }
    // Finished but for what is named (left out, or waiting); a file that failed is not finished.
    recovery.outcome = only_waiting ? "finished" : "incomplete";
}

// A safety backup a roll-back wrote from is offered as it was before the restore: what the
// roll-back could not put back is still there.
void offer_safety_backups(const std::vector<BackupManifest>& backups) {
    for (BackupManifest manifest : backups) {
        if (!manifest.record_pending || manifest.reason != "restore-safety") continue;
        manifest.record_pending = false;
        (void)save_backup_manifest(manifest);
    }
}

// The files the owners write as they are now.
std::vector<std::filesystem::path> all_owner_files(const BackupOwners& owners) {
    std::vector<std::filesystem::path> files;
    for (const BackupOwner& owner : owners) {
        if (!owner.files) continue;
        const std::vector<std::filesystem::path> own = owner.files();
        files.insert(files.end(), own.begin(), own.end());
    }
    return files;
}

bool some_owner_may_write(const BackupOwners& owners, const std::filesystem::path& path) {
    return std::any_of(owners.begin(), owners.end(),
                       [&](const BackupOwner& owner) { return owner.may_write && owner.may_write(path); });
}

// The first path the intent or one of its backups would have us write that a restore would
// refuse; none when every one is a client's own file. The backups that could be read are kept in
// `backups` (the intent's own first, then a restore's source), to be put back as checked.
std::optional<std::string> refused_target(const WriteIntent& intent, const BackupOwners& owners,
                                          std::vector<BackupManifest>& backups,
                                          std::optional<BackupManifest>& source) {
    for (const std::string& file : intent.files) {
        if (!some_owner_may_write(owners, std::filesystem::path(file))) return file;
    }
    for (const std::string& id : intent.backup_ids) {
        base::Result<BackupManifest> manifest = load_config_backup(id);
        if (!manifest) continue;
        if (std::optional<std::string> foreign = foreign_restore_target(*manifest, owners)) return foreign;
        backups.push_back(std::move(manifest).value());
    }
    if (intent.operation == restore_operation) {
        base::Result<BackupManifest> manifest = load_config_backup(intent.source);
        if (manifest) {
            if (std::optional<std::string> foreign = foreign_restore_target(*manifest, owners))
                return foreign;
            source = std::move(manifest).value();
        }
    }
    return std::nullopt;
}

bool is_some_owners_database(const BackupOwners& owners, const std::filesystem::path& path) {
    return std::any_of(owners.begin(), owners.end(),
                       [&](const BackupOwner& owner) { return is_owner_database(owner, path); });
}

// A file to be written that is no regular file, nor, for a database, what SQLite would open beside it.
base::Status check_target(const BackupOwners& owners, const std::string& file) {
    if (base::Status writable = util::check_writable_target(file); !writable) return writable;
    if (is_some_owners_database(owners, file)) return util::check_database_sidecars(file);
    return {};
}

// Why nothing of the intent may be written although every path is a client's: a file that is no
// regular file where one is to be written (that file, as failed), or a backup whose copy is not
// what the program made (a link, say, to a key elsewhere). None when the intent can be acted on.
std::optional<std::string> refused_files(const WriteIntent& intent, const BackupOwners& owners,
                                         const std::vector<BackupManifest>& backups,
                                         const std::optional<BackupManifest>& source,
                                         WriteRecovery& recovery) {
    for (const std::string& file : intent.files) {
        if (base::Status writable = check_target(owners, file); !writable) {
            recovery.failed.push_back(file);
            recovery.refused_path = file;
            return writable.error().message;
        }
    }
    std::vector<const BackupManifest*> read;
    for (const BackupManifest& manifest : backups) read.push_back(&manifest);
    if (source) read.push_back(&*source);
    for (const BackupManifest* manifest : read) {
        if (base::Status copies = check_backup_copies(*manifest, MissingCopies::allowed); !copies)
            return copies.error().message;
        const BackupOwner* owner = find_backup_owner(owners, manifest->target);
        if (owner == nullptr || !owner->check_record) continue;
        if (base::Status record = owner->check_record(*manifest); !record) return record.error().message;
    }
    return std::nullopt;
}

// Saved before the intent goes, so a kill in between leaves the notice of what was done.
void keep_report(const WriteRecovery& recovery) {
    if (base::Status saved = save_write_recovery_report(recovery); !saved)
        std::fprintf(stderr, "Failed to keep the client recovery report: %s\n",
                     saved.error().message.c_str());
}

// Nothing is written: the intent is moved aside for the user to read.
WriteRecovery set_aside(WriteRecovery recovery, std::string outcome, std::string reason) {
    recovery.outcome = std::move(outcome);
    recovery.reason = std::move(reason);
    keep_report(recovery);
    base::Result<std::filesystem::path> aside = set_write_intent_aside();
    if (aside) {
        recovery.kept_aside = path_text(*aside);
    } else {
        // Not left to be met again at every start.
        recovery.reason += "; " + aside.error().message;
        (void)clear_write_intent();
    }
    keep_report(recovery);
    return recovery;
}

// A restore set aside keeps its safety backup, the only copy of the files it was replacing: offered
// in the list, and named in the report. One whose owner records ahead is offered with its record
// completed, never removed for showing no change: what it shows of files in the way is a guess. One
// that waits for another start keeps its record as logged, for that start to go on from.
enum class RecordAhead { completed, kept_as_logged };
void keep_safety_backups(const WriteIntent& intent, const BackupOwners& owners, WriteRecovery& recovery,
                         RecordAhead record = RecordAhead::completed) {
    if (intent.operation != restore_operation) return;
    for (const std::string& id : intent.backup_ids) {
        base::Result<BackupManifest> manifest = load_config_backup(id);
        if (!manifest || manifest->reason != "restore-safety") continue;
        recovery.safety_backup = manifest->id;
        if (!manifest->record_pending) continue;
        const BackupOwner* owner = find_backup_owner(owners, manifest->target);
        if (owner != nullptr && owner->record_ahead) {
            if (record == RecordAhead::kept_as_logged) continue;
            base::Result<BackupManifest> completed = owner->record_ahead(*manifest, {})->complete();
            if (completed) manifest = std::move(completed);
        }
        manifest->record_pending = false;
        (void)save_backup_manifest(*manifest);
    }
}

// Before a restore is rolled back whole from its safety backup: the files as they stand, with what
// another program may have written since, go into a backup of their own first, named in the report.
// None when that could not be made: then nothing is written and every file is named.
std::optional<BackupManifest> keep_as_they_stand(const std::vector<BackupManifest>& backups,
                                                 const WriteIntent& intent, WriteRecovery& recovery) {
    // Nothing is rolled back: what a finish that stopped half-way put back stays, and is listed.
    const auto not_rolled_back = [&] {
        recovery.failed.clear();
        for (const std::string& file : intent.files)
            if (!contains(recovery.files, file)) recovery.failed.push_back(file);
        recovery.outcome = recovery.failed.empty() ? "rolledBack" : "incomplete";
    };
    if (backups.empty()) {
        not_rolled_back();
        return std::nullopt;
    }
    const std::vector<std::filesystem::path> targets(intent.files.begin(), intent.files.end());
    base::Result<BackupManifest> kept =
        create_config_backup(backups.front().target, targets, "restore-safety");
    if (!kept) {
        recovery.warnings.push_back(kept.error().message);
        not_rolled_back();
        return std::nullopt;
    }
    kept->restore_of = intent.source;
    (void)save_backup_manifest(*kept);
    recovery.safety_backup = kept->id;
    return std::move(kept).value();
}

// One folder however its name was written: "~/.codex", "~/.codex/" and "~/.codex//." alike.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal() / "" == b.lexically_normal() / "";
}

// Whether the intent's files lie under a Codex home other than this start's: they are no file of
// any owner now, yet the intent is no stranger's.
bool names_other_codex_home(const WriteIntent& intent) {
    if (intent.codex_home.empty() || same_folder(intent.codex_home, codex_home_paths().home)) return false;
    return std::any_of(intent.files.begin(), intent.files.end(), [&](const std::string& file) {
        return same_folder(std::filesystem::path(file).parent_path(), intent.codex_home);
    });
}

// Nothing is written and the intent stays for a start with its Codex home; a restore's safety
// backup, which the notice names, is kept, and offered in the list meanwhile unless it has a record
// for that start to complete.
WriteRecovery waiting_for_home(WriteRecovery recovery, const WriteIntent& intent,
                               const BackupOwners& owners) {
    recovery.outcome = "waits";
    recovery.reason = intent.codex_home;
    recovery.failed = intent.files;
    keep_safety_backups(intent, owners, recovery, RecordAhead::kept_as_logged);
    keep_report(recovery);
    return recovery;
}

}  // namespace

std::optional<WriteRecovery> recover_interrupted_client_write(const BackupOwners& owners,
                                                              const WriteStepObserver& observer) {
    base::Result<std::optional<WriteIntent>> read = read_write_intent();
    if (read && !read->has_value()) return std::nullopt;
    WriteRecovery recovery;
    if (!read) return set_aside(std::move(recovery), "unreadable", read.error().message);
    const WriteIntent& intent = **read;
    recovery.operation = intent.operation;
    if (names_other_codex_home(intent)) return waiting_for_home(std::move(recovery), intent, owners);
    std::vector<BackupManifest> backups;
    std::optional<BackupManifest> source;
    if (std::optional<std::string> refused = refused_target(intent, owners, backups, source)) {
        recovery.refused_path = *refused;
        keep_safety_backups(intent, owners, recovery);
        return set_aside(std::move(recovery), "refused",
                         "backup target is not a supported client configuration: " + *refused);
    }
    if (std::optional<std::string> reason = refused_files(intent, owners, backups, source, recovery)) {
        keep_safety_backups(intent, owners, recovery);
        return set_aside(std::move(recovery), "refused", std::move(*reason));
    }
    if (intent.operation == apply_operation) {
        take_back_apply(intent, backups, owners, recovery);
    } else if (const BackupOwner* owner = recording_owner(backups, intent, owners)) {
        finish_recorded_restore(source, backups.front(), intent, *owner, recovery);
    } else if (intent.operation != restore_operation || !source ||
               !finish_restore(*source, backups, intent, owners, recovery)) {
        if (std::optional<BackupManifest> standing = keep_as_they_stand(backups, intent, recovery))
            roll_back(backups, intent.files, owners, *standing, recovery);
        offer_safety_backups(backups);
    } else if (!backups.empty()) {
        offer_safety_backups(backups);
    }
    if (intent.operation == apply_operation && recovery.outcome == "rolledBack") {
        // The routes only the rolled-back files pointed at; their keys leave the secret store.
        (void)forget_rolled_back_routes(intent.route_ids);
    }
    keep_report(recovery);
    (void)clear_write_intent();
    report_step(observer, "intent cleared");
    return recovery;
}

void remove_stray_client_files(const BackupOwners& owners) {
    // All targets at once: clients keep several files in one folder, which is then listed once.
    util::remove_interrupted_writes_of(all_owner_files(owners));
    (void)remove_half_made_backups();
}

nlohmann::ordered_json write_recovery_json(const WriteRecovery& recovery) {
    nlohmann::ordered_json out;
    out["operation"] = recovery.operation;
    out["outcome"] = recovery.outcome;
    out["files"] = recovery.files;
    out["failed"] = recovery.failed;
    if (!recovery.warnings.empty()) out["warnings"] = recovery.warnings;
    if (!recovery.reason.empty()) out["reason"] = recovery.reason;
    if (!recovery.refused_path.empty()) out["refusedPath"] = recovery.refused_path;
    if (!recovery.kept_aside.empty()) out["keptAside"] = recovery.kept_aside;
    if (!recovery.safety_backup.empty()) out["safetyBackup"] = recovery.safety_backup;
    return out;
}

std::filesystem::path write_recovery_report_path() {
    return relay::app_data_dir() / "client-write-recovery.json";
}

namespace {

// A report that is no regular file is not one we wrote: moved aside for the user to read, with a
// warning, so that neither the start nor a detection waits on it. Never removed: it is not ours.
void set_report_aside(const std::string& why) {
    base::Result<std::filesystem::path> aside =
        util::set_file_aside(write_recovery_report_path(), "rejected");
    std::fprintf(stderr, "Client recovery report set aside (%s): %s\n", why.c_str(),
                 aside ? util::shown_path(*aside).c_str() : aside.error().message.c_str());
}

}  // namespace

base::Status save_write_recovery_report(const WriteRecovery& recovery) {
    if (base::Status made = util::create_private_dir(relay::app_data_dir()); !made) return made;
    // Only a file of ours is replaced: not a node, nor a link (not even to a file), put here.
    std::error_code error;
    const std::filesystem::file_status there =
        std::filesystem::symlink_status(write_recovery_report_path(), error);
    if (std::filesystem::exists(there) && !std::filesystem::is_regular_file(there))
        set_report_aside("not a regular file");
    return util::atomic_write_with_mode(write_recovery_report_path(), write_recovery_json(recovery).dump(2),
                                        0600);
}

namespace {

struct UncheckedStart {
    std::mutex lock;
    std::optional<nlohmann::json> report;
};

UncheckedStart& unchecked_start() {
    static UncheckedStart kept;
    return kept;
}

}  // namespace

void keep_unchecked_start_report(const WriteRecovery& recovery) {
    std::lock_guard guard(unchecked_start().lock);
    unchecked_start().report = nlohmann::json(write_recovery_json(recovery));
}

std::optional<nlohmann::json> take_write_recovery_report() {
    {
        std::lock_guard guard(unchecked_start().lock);
        if (unchecked_start().report) return std::exchange(unchecked_start().report, std::nullopt);
    }
    base::Result<std::optional<std::string>> text =
        util::read_optional_client_file(write_recovery_report_path());
    if (!text) {
        set_report_aside(text.error().message);
        return std::nullopt;
    }
    if (!text->has_value()) return std::nullopt;
    std::error_code ignored;
    std::filesystem::remove(write_recovery_report_path(), ignored);
    nlohmann::json report = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
    if (report.is_discarded() || !report.is_object()) return std::nullopt;
    return report;
}

}  // namespace varnel::clients
