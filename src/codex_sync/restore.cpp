#include "codex_sync/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "codex_sync/changed_session_files.hpp"
#include "codex_sync/deleted_conversations.hpp"
#include "codex_sync/file_checks.hpp"
#include "codex_sync/history_database.hpp"
#include "codex_sync/history_holders.hpp"
#include "codex_sync/home_folders.hpp"
#include "codex_sync/interrupted_runs.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/parallel_files.hpp"
#include "codex_sync/provider_sync.hpp"
#include "codex_sync/restore_session_files.hpp"
#include "codex_sync/run_record.hpp"
#include "codex_sync/session_restore.hpp"
#include "codex_sync/thread_history_index.hpp"
#include "codex_sync/thread_writer_locks.hpp"
#include "codex_sync/workspace_recovery.hpp"
#include "platform/folder_walk.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

struct BackupMetadata {
    std::string name_space;
    std::string managed_by;
    std::int64_t version = 0;
    std::string codex_home;
    std::string created_at;
    std::string target_provider;
    std::vector<std::string> database_files;
    std::vector<std::string> absent_database_files;
    std::uint64_t session_entries = 0;
};

base::Result<BackupMetadata> read_backup_metadata(const util::JsonNode& node) {
    util::RecordReader r(node, "BackupMetadata",
                         {{"namespace"},
                          {"managedBy"},
                          {"version"},
                          {"codexHome"},
                          {"createdAt"},
                          {"targetProvider"},
                          {"databaseFiles"},
                          {"absentDatabaseFiles"},
                          {"sessionEntries"}});
    BackupMetadata m;
    r.required("namespace", m.name_space);
    r.required("managedBy", m.managed_by);
    r.required("version", m.version);
    r.required("codexHome", m.codex_home);
    r.required("createdAt", m.created_at);
    r.required("targetProvider", m.target_provider);
    r.required("databaseFiles", m.database_files);
    r.required("absentDatabaseFiles", m.absent_database_files);
    r.required("sessionEntries", m.session_entries);
    if (!r.ok()) return r.error();
    return m;
}

struct SessionEntry {
    std::string path;
    std::string provider;
    std::uint64_t size = 0;
};

base::Result<SessionEntry> read_session_entry(const util::JsonNode& node) {
    util::RecordReader r(node, "SessionMetaEntry",
                         {{"id"}, {"originalSessionMetaLines"}, {"path"}, {"provider"}, {"sizeBytes"}});
    std::optional<std::string> id;
    std::int64_t lines = 0;
    SessionEntry entry;
    std::optional<std::string> provider;
    r.optional("id", id);
    r.required("originalSessionMetaLines", lines);
    r.required("path", entry.path);
    r.optional("provider", provider);
    r.optional("sizeBytes", entry.size);
    if (!r.ok()) return r.error();
    entry.provider = provider.value_or("");
    return entry;
}

std::vector<std::string_view> path_components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// A path that the manifest, a file anyone can edit, asks us to write must stay below the home.
bool stays_inside(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return false;
    if (fs::path(relative).has_root_name()) return false;
    for (std::string_view part : path_components(relative)) {
        if (part == "..") return false;
    }
    return !path_components(relative).empty();
}

// The database a backup entry belongs to ("state_5.sqlite" for "db/state_5.sqlite-wal") and the
// companion ending it carries (empty for the database file); nullopt for anything but the two
// history databases and their companions.
struct DatabaseEntry {
    fs::path source;
    std::string base_name;
    std::string ending;
};

std::optional<DatabaseEntry> database_entry(const fs::path& backup_folder, const std::string& entry) {
    if (!stays_inside(entry)) return std::nullopt;
    DatabaseEntry parsed;
    parsed.source = backup_folder / entry;
    const std::string name = parsed.source.filename().string();
    for (const char* known : history_database_names) {
        const std::string base(known);
        if (name.compare(0, base.size(), base) != 0) continue;
        const std::string ending = name.substr(base.size());
        bool known_ending = ending.empty();
        for (std::string_view suffix : database_companion_suffixes)
            known_ending = known_ending || ending == suffix;
        if (!known_ending) continue;
        parsed.base_name = base;
        parsed.ending = ending;
        return parsed;
    }
    return std::nullopt;
}

// The entries grouped by database, in the order of their files; a companion without its
// database in the backup is refused.
base::Result<std::vector<BackupDatabase>> group_database_entries(const fs::path& folder,
                                                                 const std::vector<std::string>& entries) {
    std::vector<BackupDatabase> databases;
    std::vector<std::pair<std::string, DatabaseEntry>> companions;
    for (const std::string& entry : entries) {
        auto parsed = database_entry(folder, entry);
        if (!parsed || !has_metadata(folder / entry))
            return base::tool_failure("Unsupported entry in history backup: " + entry);
        if (!parsed->ending.empty()) {
            companions.emplace_back(entry, std::move(*parsed));
            continue;
        }
        BackupDatabase database;
        database.name = parsed->base_name;
        database.file = parsed->source;
        databases.push_back(std::move(database));
    }
    for (auto& [entry, companion] : companions) {
        BackupDatabase* owner = nullptr;
        for (BackupDatabase& database : databases) {
            if (database.name == companion.base_name) owner = &database;
        }
        if (owner == nullptr) return base::tool_failure("Unsupported entry in history backup: " + entry);
        owner->companions.emplace_back(companion.ending, companion.source);
    }
    return databases;
}

base::Result<nlohmann::json> read_json_file(const fs::path& path) {
    auto text = util::read_file(path);
    if (!text) return text.error();
    auto value = util::parse_json_strict(*text);
    if (!value) return value.error();
    return std::move(value).value();
}

// The live session files whose first line names another provider than the backup's copy: the
// restore replaces each by a rename, so the safety backup keeps it under a second name. (A file the
// restore leaves in place after all gets a copy of its own before Codex may write again.)
ReplacedSessionFile replaced_by_restore(const fs::path& codex_home, const CheckedHistoryBackup& backup) {
    auto put_back = std::make_shared<std::map<std::string, std::string, std::less<>>>();
    for (std::size_t i = 0; i < backup.session_paths.size(); ++i)
        put_back->emplace(backup.session_paths[i], backup.session_providers[i]);
    return [codex_home, put_back](const fs::path& file, const std::optional<std::string>& provider) {
        const auto copy = put_back->find(rollout_relative_path(codex_home, file));
        return copy != put_back->end() && copy->second != provider.value_or("");
    };
}

}  // namespace

bool same_codex_home(std::string_view a, std::string_view b) {
    const bool a_rooted = !a.empty() && (a.front() == '/' || a.front() == '\\');
    const bool b_rooted = !b.empty() && (b.front() == '/' || b.front() == '\\');
    return a_rooted == b_rooted && path_components(a) == path_components(b);
}

namespace {

bool is_valid_backup_id(const std::string& backup_id) {
    return !util::is_blank(backup_id) && backup_id.find("..") == std::string::npos &&
           backup_id.find_first_of("/\\") == std::string::npos && backup_id.front() != '.';
}

// The metadata: a backup of ours, of this Codex home, with its time and the databases it holds;
// answers how many session entries it says the manifest has.
base::Result<std::uint64_t> check_backup_metadata(const fs::path& codex_home, CheckedHistoryBackup& backup) {
    const fs::path& folder = backup.folder;
    if (!has_metadata(folder / "metadata.json"))
        return base::tool_failure("Backup database manifest is missing");
    auto metadata_text = util::read_file(folder / "metadata.json");
    if (!metadata_text) return metadata_text.error();
    auto metadata_document = util::parse_json_document(*metadata_text);
    if (!metadata_document) return metadata_document.error();
    auto metadata = read_backup_metadata(metadata_document->root());
    if (!metadata) return metadata.error();
    if (metadata->managed_by != backup_manager_name) {
        return base::tool_failure("Backup is not managed by Drossmere history sync");
    }
    if (util::is_blank(metadata->codex_home)) return base::tool_failure("Backup Codex home is missing");
    if (!same_codex_home(metadata->codex_home, codex_home.string())) {
        return base::tool_failure("Backup belongs to a different Codex home");
    }
    if (!util::parse_rfc3339(metadata->created_at))
        return base::tool_failure("Backup creation time is invalid");
    backup.target_provider = metadata->target_provider;
    auto databases = group_database_entries(folder, metadata->database_files);
    if (!databases) return databases.error();
    backup.databases = std::move(databases).value();
    return metadata->session_entries;
}

// The session manifest: each entry's path (inside the Codex home), provider and size.
base::Status read_backup_session_manifest(CheckedHistoryBackup& backup, std::uint64_t session_entries) {
    const fs::path& folder = backup.folder;
    if (!has_metadata(folder / "session-meta-backup.json"))
        return base::tool_failure("Session manifest has no metadata");
    auto manifest = read_json_file(folder / "session-meta-backup.json");
    if (!manifest) return manifest.error();
    auto entries = manifest->is_object() ? manifest->find("entries") : manifest->end();
    if (!manifest->is_object() || entries == manifest->end() || !entries->is_array()) {
        return base::tool_failure("Session manifest has no metadata");
    }
    for (const auto& element : *entries) {
        auto entry = read_session_entry(util::JsonNode(element));
        if (!entry) return base::tool_failure("Session manifest has no metadata");
        if (!stays_inside(entry->path))
            return base::tool_failure("Session manifest entry leaves the Codex home: " + entry->path);
        backup.session_paths.push_back(std::move(entry->path));
        backup.session_providers.push_back(std::move(entry->provider));
        backup.session_sizes.push_back(entry->size);
    }
    if (session_entries != 0 && session_entries != backup.session_paths.size()) {
        return base::tool_failure("Session manifest count does not match backup metadata");
    }
    return {};
}

// The folder of each session file, in order, up to the first that may not be looked into: below
// another file system's mount (below its session folder's own), which would wait on that file
// system if it hangs, or one that cannot be opened. A folder behind a link is marked so.
base::Status place_session_files(const fs::path& codex_home, HomeFolders& folders,
                                 CheckedHistoryBackup& backup,
                                 std::vector<const platform::FolderBeneath*>& places) {
    std::map<std::string, platform::MountsBelowFolder> mounts;
    places.reserve(backup.session_paths.size());
    for (const std::string& path : backup.session_paths) {
        const fs::path relative(path);
        const std::string folder_name = relative.begin()->string();
        auto [below, added] = mounts.try_emplace(folder_name, codex_home / folder_name);
        if (std::optional<fs::path> mount =
                below->second.first_on_the_way(relative.lexically_relative(folder_name))) {
            return base::tool_failure(util::shown_path(*mount) + " is on another file system: " +
                                      util::shown_path(codex_home / path) + " is not put back there");
        }
        const platform::FolderBeneath& at = folders.holding(relative);
        if (at.error == ELOOP) {
            backup.behind_links.insert(path);
        } else if (at.folder.get() < 0 && at.error != ENOENT && at.error != ENOTDIR) {
            return util::command_error_naming(std::error_code(at.error, std::generic_category()),
                                              codex_home / relative.parent_path());
        }
        places.push_back(&at);
    }
    return {};
}

// What is at each place and each copy, looked at several at once; the first failure by the order
// of the files is the one answered, as when they are looked at one by one. A restore replaces only
// regular files, or puts one where there is none: a FIFO or a device refuses it.
base::Status check_session_places(const fs::path& codex_home, const CheckedHistoryBackup& backup,
                                  const std::vector<const platform::FolderBeneath*>& places) {
    std::vector<std::optional<base::CommandError>> failures(places.size());
    for_each_file_index(places.size(), [&](std::size_t i) {
        const std::string& path = backup.session_paths[i];
        const platform::FolderBeneath& at = *places[i];
        struct stat node {};
        if (at.error != ELOOP && at.folder.get() >= 0) {
            if (::fstatat(at.folder.get(), fs::path(path).filename().c_str(), &node, AT_SYMLINK_NOFOLLOW) !=
                0) {
                if (errno != ENOENT) {
                    failures[i] = util::command_error_naming(std::error_code(errno, std::generic_category()),
                                                             codex_home / path);
                    return;
                }
            } else if (!S_ISREG(node.st_mode) && !S_ISLNK(node.st_mode)) {
                failures[i] = util::not_regular_file_error(codex_home / path, node.st_mode);
                return;
            }
        }
        if (base::Status copy =
                check_session_copy(backup.folder / "session-files" / flattened_rollout_name(path));
            !copy)
            failures[i] = copy.error();
    });
    for (std::optional<base::CommandError>& failure : failures) {
        if (failure) return std::move(*failure);
    }
    return {};
}

}  // namespace

base::Result<CheckedHistoryBackup> check_history_backup(const fs::path& codex_home,
                                                        const std::string& backup_id) {
    if (!is_valid_backup_id(backup_id)) return base::tool_failure("Invalid managed backup identifier");
    CheckedHistoryBackup backup;
    backup.id = backup_id;
    backup.folder = history_backups_root(codex_home) / backup_id;
    // Everything the backup would write is checked before the first write, so that a damaged
    // or edited backup leaves the Codex home as it is.
    base::Result<std::uint64_t> session_entries = check_backup_metadata(codex_home, backup);
    if (!session_entries) return session_entries.error();
    if (base::Status manifest = read_backup_session_manifest(backup, *session_entries); !manifest)
        return manifest.error();
    // A link among the session files, or among the folders on the way to one, is never followed
    // nor replaced, so it refuses nothing.
    auto folders = HomeFolders::open(codex_home);
    if (!folders) return folders.error();
    std::vector<const platform::FolderBeneath*> places;
    const base::Status placed = place_session_files(codex_home, *folders, backup, places);
    if (base::Status checked = check_session_places(codex_home, backup, places); !checked)
        return checked.error();
    if (!placed) return placed.error();
    for (const fs::path& target :
         {codex_home / ".codex-global-state.json", codex_home / ".codex-global-state.json.bak"}) {
        if (base::Result<bool> regular = util::has_regular_client_file(target); !regular)
            return regular.error();
    }
    return backup;
}

base::Result<HistoryRestoreResult> apply_history_backup(const fs::path& codex_home,
                                                        const CheckedHistoryBackup& backup,
                                                        const fs::path& aside,
                                                        const HistorySyncOptions& options,
                                                        const StageHook& hook, ThreadHistoryIndex* index) {
    HistoryRestoreResult result;
    if (hook) hook("restore-databases");
    // Read before the restore changes anything, to tell a conversation deleted in Codex.
    std::optional<std::vector<ConversationRow>> live_rows =
        read_conversation_rows(codex_home / conversation_database_name);
    std::optional<std::vector<ConversationRow>> backed_up_rows;
    // Every copy is made ready and checked before the first live database is touched.
    std::vector<StagedDatabase> staged;
    for (const BackupDatabase& database : backup.databases) {
        auto ready = stage_backup_database(codex_home, database);
        if (!ready) {
            for (const StagedDatabase& done : staged) remove_staged_database(codex_home, done.name);
            return ready.error();
        }
        if (ready->name == conversation_database_name) backed_up_rows = read_conversation_rows(ready->staged);
        staged.push_back(std::move(ready).value());
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
        auto restored = restore_backup_database(codex_home, staged[i], aside, hook);
        if (!restored) {
            for (std::size_t rest = i + 1; rest < staged.size(); ++rest)
                remove_staged_database(codex_home, staged[rest].name);
            return restored.error();
        }
        if (*restored != DatabaseRestore::unchanged) ++result.restored_databases;
        // A live database the copy replaced was gone or unreadable: it tells nothing.
        if (*restored == DatabaseRestore::replaced && staged[i].name == conversation_database_name)
            live_rows.reset();
    }
    const DeletedConversations deleted_since(codex_home, std::move(live_rows), std::move(backed_up_rows));

    if (hook) hook("restore-session-files");
    std::optional<ThreadHistoryIndex> own_index;
    if (index == nullptr) index = &own_index.emplace(codex_home);
    if (base::Status restored =
            restore_backup_session_files(codex_home, backup, deleted_since, hook, *index, result);
        !restored) {
        return restored.error();
    }

    std::error_code error;
    const fs::path global_state = backup.folder / "global-state.json";
    if (fs::exists(global_state, error)) {
        if (hook) hook("restore-global-state");
        if (auto restored = restore_codex_global_state(codex_home, global_state); !restored)
            return restored.error();
    }
    auto recovered = recover_codex_workspace(codex_home, options.pinned_projects, options.dry_run);
    if (!recovered) return recovered.error();
    result.restored_pinned_projects = recovered->restored_pinned_projects;
    result.skipped_pinned_projects = recovered->skipped_pinned_projects;
    result.updated_workspace_roots = recovered->updated_workspace_roots;
    result.added_sidebar_projects = recovered->added_sidebar_projects;
    result.warnings.insert(result.warnings.end(), recovered->warnings.begin(), recovered->warnings.end());
    return result;
}

base::Result<HistoryRestoreResult> restore_history_backup(const fs::path& codex_home,
                                                          const std::string& backup_id,
                                                          const HistorySyncOptions& options,
                                                          const StageHook& hook) {
    auto backup = check_history_backup(codex_home, backup_id);
    if (!backup) return backup.error();
    if (auto valid = check_history_options(options); !valid) return valid.error();

    auto lock = ProviderSyncLock::acquire(codex_home);
    if (!lock) return lock.error();
    // Looked for beside the reading below, which changes nothing: the answer comes before any lock.
    std::future<base::Status> free = std::async(
        std::launch::async, [&] { return refuse_held_history_files(codex_home, HistoryChange::restore); });
    // The first lines read to tell what the restore writes also name the conversations to lock.
    KnownConversations read;
    std::vector<fs::path> written =
        files_a_history_run_changes(codex_home, files_a_restore_writes(codex_home, *backup, &read));
    if (base::Status held = free.get(); !held) return held.error();
    // Held from before the safety backup until after the last rename (thread_writer_locks.hpp).
    auto writer_locks = ThreadWriterLocks::acquire(codex_home, written, HistoryChange::restore, hook, read);
    if (!writer_locks) return writer_locks.error();
    const std::vector<std::string> recovered = recover_interrupted_run(
        codex_home, hook, [&](const fs::path& file) { return writer_locks->covers(file); });
    HistoryRunRecord record = new_history_run_record(run_operation_restore, backup->target_provider, options);
    record.backup_id = backup->id;
    if (auto recorded = write_history_run_record(codex_home, record); !recorded) return recorded.error();

    if (hook) hook("restore-safety-backup");
    auto safety = create_history_backup(codex_home, backup->target_provider, options, hook,
                                        replaced_by_restore(codex_home, *backup),
                                        BackupPurpose{run_operation_restore, backup->id});
    if (!safety) {
        remove_history_run_record(codex_home);
        return safety.error();
    }
    // A program that keeps no writer lock may have opened a file while the safety backup was made.
    if (auto free = refuse_held_history_files(codex_home, HistoryChange::restore); !free) {
        discard_history_backup(codex_home, safety->backup_id);
        remove_history_run_record(codex_home);
        return free.error();
    }
    // Before Codex may write again: a file the safety backup shares with a live file the restore did
    // not replace.
    const auto separate = [&] {
        return separate_backup_from_live_files(codex_home, safety->backup_dir, safety->linked_session_paths);
    };
    record.stage = run_stage_apply;
    record.safety_backup_id = safety->backup_id;
    if (auto recorded = write_history_run_record(codex_home, record); !recorded) {
        (void)separate();
        remove_history_run_record(codex_home);
        return recorded.error();
    }

    auto index = std::make_unique<ThreadHistoryIndex>(codex_home);
    auto result = apply_history_backup(codex_home, *backup, companions_aside_folder(safety->backup_dir),
                                       options, hook, index.get());
    // Closed beside what follows: the last connection to Codex's turn index waits on the disk for
    // its log's checkpoint, and nothing below needs it.
    std::jthread closing([&index] { index.reset(); });
    const std::vector<std::string> kept = separate();
    writer_locks->release();
    remove_history_run_record(codex_home);
    closing.join();
    if (!result) return result.error();
    result->safety_backup_dir = safety->backup_dir;
    result->warnings.insert(result->warnings.begin(), recovered.begin(), recovered.end());
    // What the safety backup could not hold (a session file it could not copy, a database copied
    // as plain files) is said with the restore it was made for.
    result->warnings.insert(result->warnings.end(), safety->warnings.begin(), safety->warnings.end());
    result->warnings.insert(result->warnings.end(), kept.begin(), kept.end());
    return result;
}

nlohmann::ordered_json write_restore_result(const HistoryRestoreResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["safetyBackupDir"] = result.safety_backup_dir;
    out["restoredDatabases"] = result.restored_databases;
    out["restoredSessionFiles"] = result.restored_session_files;
    out["restoredDeletedSessionFiles"] = result.restored_deleted_session_files;
    out["keptDeletedConversations"] = result.kept_deleted_conversations;
    out["restoredPinnedProjects"] = result.restored_pinned_projects;
    out["skippedPinnedProjects"] = result.skipped_pinned_projects;
    out["updatedWorkspaceRoots"] = result.updated_workspace_roots;
    out["addedSidebarProjects"] = result.added_sidebar_projects;
    out["warnings"] = result.warnings;
    return out;
}

}  // namespace varnel::codex_sync
