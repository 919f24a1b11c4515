#include "codex_sync/management.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "codex_sync/file_checks.hpp"
#include "codex_sync/history_database.hpp"
#include "codex_sync/parallel_files.hpp"
#include "codex_sync/run_record.hpp"
#include "util/atomic_write.hpp"
#include "util/database.hpp"
#include "util/file_copy.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

base::CommandError errno_failure(int error) {
    return base::command_error_from_io(std::error_code(error, std::generic_category()));
}

std::string local_backup_id() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "restore-%Y%m%d-%H%M%S", &local);
    return text;
}

// Claims the first free id for this second: its hidden building folder is created exclusively,
// so two backups (in this process or another) never share one.
base::Result<std::pair<std::string, fs::path>> claim_backup_folder(const fs::path& root) {
    if (base::Status made = util::create_private_dir(root); !made) return made.error();
    std::error_code error;
    const std::string base_id = local_backup_id();
    for (int n = 1; n < 10000; ++n) {
        const std::string id = n == 1 ? base_id : base_id + "-" + std::to_string(n);
        if (fs::exists(fs::symlink_status(root / id, error))) continue;
        const fs::path building = root / (partial_backup_prefix + id);
        if (::mkdir(building.c_str(), 0700) == 0) return std::make_pair(id, building);
        if (errno != EEXIST) return errno_failure(errno);
    }
    return base::tool_failure("No free backup id under " + root.string());
}

// Plain copies of a database and its companion files, for a file SQLite cannot read. A hot
// rollback journal is copied too: without it the copy holds the half-written pages of the
// transaction that the journal would roll back. Each copy keeps its file's permissions.
base::Status copy_database_files(const fs::path& source, const fs::path& db_folder,
                                 std::vector<std::string>& listed, std::vector<std::string>& copied) {
    std::vector<std::string> suffixes = {""};
    suffixes.insert(suffixes.end(), std::begin(database_companion_suffixes),
                    std::end(database_companion_suffixes));
    for (const std::string& suffix : suffixes) {
        const fs::path file = source.string() + suffix;
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) continue;
        const fs::path target = db_folder / (file.filename().string());
        if (base::Status copy = util::copy_file_to_new(
                file, target, info.st_mode & 0777, util::SourceLinks::follow, util::CopyDurability::deferred);
            !copy) {
            return copy;
        }
        listed.push_back("db/" + file.filename().string());
        copied.push_back(target.string());
    }
    return {};
}

// The hidden folder of a backup being built. Unless the backup is completed, the folder goes with
// everything in it: a backup that fails leaves nothing, and a listed backup is never touched.
class BuildingFolder {
public:
    explicit BuildingFolder(fs::path path) : path_(std::move(path)) {}
    ~BuildingFolder() {
        if (completed_) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    BuildingFolder(const BuildingFolder&) = delete;
    BuildingFolder& operator=(const BuildingFolder&) = delete;

    const fs::path& path() const { return path_; }
    void completed() { completed_ = true; }

private:
    fs::path path_;
    bool completed_ = false;
};

base::Status write_json_file(const fs::path& path, const std::string& text) {
    return util::atomic_write(path, text, 0600);
}

struct BirthTime {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    bool operator<(const BirthTime& other) const {
        return seconds != other.seconds ? seconds < other.seconds : nanos < other.nanos;
    }
};

// When the folder was made: its birth time where the file system keeps one, else its change time.
BirthTime folder_birth_time(const fs::path& folder) {
    struct statx info {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME | STATX_CTIME, &info) == 0) {
        if (info.stx_mask & STATX_BTIME) return {info.stx_btime.tv_sec, info.stx_btime.tv_nsec};
        return {info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec};
    }
    return {};
}

std::uint64_t folder_size(const fs::path& folder, std::set<std::pair<dev_t, ino_t>>& visited) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second) return 0;
    std::uint64_t total = 0;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return 0;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        if (it->is_directory(entry_error)) {
            total += folder_size(it->path(), visited);
        } else {
            const auto size = it->file_size(entry_error);
            if (!entry_error) total += size;
        }
    }
    return total;
}

enum class LinkOutcome { linked, not_linked, left_out };

// The session file under a second name in the backup, no link followed. What was put in the
// file's place since the listing and is no regular file is left out, as a copy would leave it.
LinkOutcome link_into_backup(const fs::path& file, const fs::path& copy) {
    if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, copy.c_str(), 0) != 0) return LinkOutcome::not_linked;
    struct stat info {};
    if (::lstat(copy.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return LinkOutcome::linked;
    ::unlink(copy.c_str());
    return LinkOutcome::left_out;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the folder and everything below it, no link followed; answers the bytes whose last name
// it removed. A file that still has a name elsewhere (a session file's copy that shares its data
// with a live file or with a "{file}.history-management-{millis}" copy) frees nothing.
std::uint64_t remove_counting_freed(const fs::path& folder, std::error_code& error) {
    std::uint64_t freed = 0;
    std::vector<fs::path> inside;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        inside.push_back(it->path());
    if (error) return freed;
    for (const fs::path& path : inside) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            error = std::error_code(errno, std::generic_category());
            return freed;
        }
        if (S_ISDIR(info.st_mode)) {
            freed += remove_counting_freed(path, error);
            if (error) return freed;
            continue;
        }
        if (::unlink(path.c_str()) != 0) {
            error = std::error_code(errno, std::generic_category());
            return freed;
        }
        if (S_ISREG(info.st_mode) && info.st_nlink == 1) freed += static_cast<std::uint64_t>(info.st_size);
    }
    if (::rmdir(folder.c_str()) != 0) error = std::error_code(errno, std::generic_category());
    return freed;
}

// A metadata file is small; one larger than this is no backup's.
constexpr std::size_t metadata_size_limit = 1024 * 1024;

// What the metadata says the backup was made before; nothing when it does not say, or cannot be
// read (the backup is still listed).
void describe_backup(const fs::path& metadata_file, HistoryBackupListing& entry) {
    base::Result<std::string> text = util::read_file(metadata_file, metadata_size_limit);
    if (!text) return;
    const nlohmann::json metadata = nlohmann::json::parse(*text, nullptr, false);
    if (!metadata.is_object()) return;
    auto text_member = [&](const char* name) -> std::string {
        auto member = metadata.find(name);
        return member != metadata.end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    const std::string made_before = text_member("madeBefore");
    if (made_before == run_operation_sync) {
        entry.made_before = made_before;
        entry.provider = text_member("targetProvider");
    } else if (made_before == run_operation_restore) {
        entry.made_before = made_before;
        entry.restored_backup_id = text_member("restoredBackupId");
    }
}

}  // namespace

std::vector<std::string> separate_backup_from_live_files(const fs::path& codex_home,
                                                         const fs::path& backup_folder,
                                                         const std::vector<std::string>& session_paths,
                                                         const std::vector<std::uint64_t>& sizes_when_made) {
    const fs::path folder = backup_folder / "session-files";
    // Looked at several at once: after a run that replaced every file, none is shared.
    std::vector<char> is_shared(session_paths.size(), 0);
    for_each_file_index(session_paths.size(), [&](std::size_t i) {
        const fs::path copy = folder / flattened_rollout_name(session_paths[i]);
        struct stat held {};
        struct stat live {};
        is_shared[i] = ::lstat(copy.c_str(), &held) == 0 && held.st_nlink > 1 &&
                       ::lstat((codex_home / session_paths[i]).c_str(), &live) == 0 && same_file(held, live);
    });
    std::vector<std::pair<fs::path, std::uint64_t>> shared;  // with the size it keeps, 0 for all
    for (std::size_t i = 0; i < session_paths.size(); ++i) {
        if (is_shared[i])
            shared.emplace_back(folder / flattened_rollout_name(session_paths[i]),
                                i < sizes_when_made.size() ? sizes_when_made[i] : 0);
    }
    if (shared.empty()) return {};
    std::vector<std::string> warnings;
    base::Result<util::DeferredCopies> copies = util::DeferredCopies::begin(folder);
    if (!copies) return {copies.error().message};
    for (const auto& [copy, size] : shared) {
        const fs::path own = copy.string() + ".copy";
        ::unlink(own.c_str());
        base::Status made = util::copy_file_to_new(copy, own, 0600, util::SourceLinks::refuse,
                                                   util::CopyDurability::deferred);
        struct stat copied {};
        if (made && size > 0 && ::stat(own.c_str(), &copied) == 0 &&
            static_cast<std::uint64_t>(copied.st_size) > size &&
            ::truncate(own.c_str(), static_cast<off_t>(size)) != 0)
            made = util::command_error_naming(std::error_code(errno, std::generic_category()), copy);
        if (made && ::rename(own.c_str(), copy.c_str()) != 0)
            made = util::command_error_naming(std::error_code(errno, std::generic_category()), copy);
        if (!made) {
            ::unlink(own.c_str());
            warnings.push_back(made.error().message);
        }
    }
    if (base::Status durable = copies->make_durable({folder}); !durable)
        warnings.push_back(durable.error().message);
    return warnings;
}

fs::path history_backups_root(const fs::path& codex_home) {
    return codex_home / backups_root_below_home;
}

base::Status refuse_linked_backups_root(const fs::path& codex_home) {
    return refuse_links_below(codex_home, backups_root_below_home);
}

namespace {

// What the backup holds of Codex's databases: each one consistent copy taken through SQLite, or
// its files as they are where SQLite cannot read it. `listed` and `absent` go into its metadata.
struct DatabaseCopies {
    std::vector<std::string> listed;
    std::vector<std::string> absent;
};

base::Result<DatabaseCopies> back_up_databases(const fs::path& codex_home, const fs::path& db_folder,
                                               HistoryBackupOutcome& outcome) {
    DatabaseCopies copies;
    for (const char* name : history_database_names) {
        const fs::path source = codex_home / name;
        if (!has_metadata(source)) {
            copies.absent.emplace_back(name);
            continue;
        }
        // Neither copied nor left out (a restore would remove what a backup lists as absent).
        if (base::Result<bool> regular = util::has_regular_client_file(source); !regular)
            return regular.error();
        if (base::Status sidecars = util::check_database_sidecars(source); !sidecars) return sidecars.error();
        if (auto database = open_history_database_readonly(source)) {
            auto check = quick_check_database(**database);
            if (!check || !*check)
                outcome.warnings.push_back("Database backup failed integrity check: " +
                                           util::shown_path(source));
        }
        const fs::path target = db_folder / name;
        if (auto copied = copy_live_database(source, target)) {
            copies.listed.push_back(std::string("db/") + name);
            outcome.database_files.push_back(target.string());
        } else {
            util::remove_database_copy(target);
            outcome.warnings.push_back("Database copied as plain files: " + util::shown_path(source) + " (" +
                                       copied.error().message + ")");
            if (auto plain = copy_database_files(source, db_folder, copies.listed, outcome.database_files);
                !plain)
                return plain.error();
        }
    }
    return copies;
}

// The session files a backup may hold: what is no regular file (a FIFO, a link into /dev) is
// never changed, and a link is never followed (it may name a file outside the Codex home), so the
// backup neither holds nor lists either, and its restore leaves them alone too.
std::vector<const fs::path*> plain_session_files(const RolloutListing& listing) {
    std::vector<const fs::path*> listed_files;
    for (const auto* list : {&listing.sessions, &listing.archived_sessions}) {
        for (const fs::path& file : *list) listed_files.push_back(&file);
    }
    std::vector<char> plain(listed_files.size(), 0);
    for_each_file_index(listed_files.size(), [&](std::size_t i) {
        plain[i] = !is_link(*listed_files[i]) && !util::holds_other_than_file(*listed_files[i]);
    });
    std::vector<const fs::path*> files;
    for (std::size_t i = 0; i < listed_files.size(); ++i) {
        if (plain[i]) files.push_back(listed_files[i]);
    }
    return files;
}

struct SessionCopy {
    std::string relative;
    std::string provider;
    std::uint64_t size = 0;
    bool linked = false;
    std::optional<std::string> not_copied;  // why the copy failed
};

// One session file into the backup: under a second name where the run replaces it, else a copy.
SessionCopy back_up_session_file(const fs::path& codex_home, const fs::path& file, const fs::path& copies,
                                 const ReplacedSessionFile& replaced) {
    SessionCopy entry;
    entry.relative = rollout_relative_path(codex_home, file);
    std::error_code size_error;
    const std::uint64_t size = fs::file_size(file, size_error);
    entry.size = size_error ? 0 : size;
    const std::optional<std::string> provider = rollout_file_provider(file);
    entry.provider = provider.value_or("");
    if (entry.relative == file.string() || util::ascii_lower(file.extension().string()) != ".jsonl")
        return entry;
    const fs::path copy = copies / flattened_rollout_name(entry.relative);
    const bool replaced_by_run = replaced && replaced(file, provider);
    const LinkOutcome link = replaced_by_run ? link_into_backup(file, copy) : LinkOutcome::not_linked;
    entry.linked = link == LinkOutcome::linked;
    // A link put in the file's place since the listing is not copied: no run follows it either.
    if (link != LinkOutcome::not_linked) return entry;
    if (base::Status copied = util::copy_file_to_new(file, copy, 0600, util::SourceLinks::refuse,
                                                     util::CopyDurability::deferred);
        !copied)
        entry.not_copied = copied.error().message;
    return entry;
}

// Every plain session file into the backup's "session-files", several at once; answers the
// manifest's entries. A file that could not be copied keeps its entry and is named in the outcome.
base::Result<nlohmann::json> back_up_session_files(const fs::path& codex_home,
                                                   const std::vector<const fs::path*>& files,
                                                   const fs::path& copies, const StageHook& hook,
                                                   const ReplacedSessionFile& replaced,
                                                   HistoryBackupOutcome& outcome) {
    if (!files.empty()) {
        if (base::Status made = util::create_private_dir(copies); !made) return made.error();
    }
    std::vector<SessionCopy> copied(files.size());
    std::mutex hook_lock;
    for_each_file_index(files.size(), [&](std::size_t i) {
        if (hook) {
            std::lock_guard guard(hook_lock);
            hook("backup-rollout-file");
        }
        copied[i] = back_up_session_file(codex_home, *files[i], copies, replaced);
    });
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 0; i < copied.size(); ++i) {
        SessionCopy& entry = copied[i];
        if (entry.linked) outcome.linked_session_paths.push_back(entry.relative);
        if (entry.not_copied) {
            outcome.uncopied_session_files.push_back(*files[i]);
            outcome.warnings.push_back(not_copied_text(*files[i], *entry.not_copied));
        }
        entries.push_back({{"id", ""},
                           {"originalSessionMetaLines", 1},
                           {"path", std::move(entry.relative)},
                           {"provider", std::move(entry.provider)},
                           {"sizeBytes", entry.size}});
    }
    outcome.session_entries = entries.size();
    return entries;
}

base::Status back_up_global_state(const fs::path& codex_home, const fs::path& building) {
    const fs::path global_state = codex_home / ".codex-global-state.json";
    std::error_code error;
    // One that is no regular file is never written either: the workspace step names it.
    if (!fs::exists(global_state, error) || util::holds_other_than_file(global_state)) return {};
    return util::copy_file_to_new(global_state, building / "global-state.json", 0600,
                                  util::SourceLinks::follow, util::CopyDurability::deferred);
}

// The backup's two documents: its metadata (what it was made before, which databases it holds)
// and the manifest of its session files.
base::Status write_backup_documents(const fs::path& building, const fs::path& codex_home,
                                    const std::string& target_provider, const DatabaseCopies& databases,
                                    nlohmann::json entries, const HistoryBackupOutcome& outcome,
                                    const BackupPurpose& purpose) {
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    metadata["namespace"] = "provider-sync";
    metadata["managedBy"] = backup_manager_name;
    metadata["version"] = 1;
    metadata["codexHome"] = codex_home.string();
    metadata["createdAt"] = util::format_rfc3339_local(util::utc_now());
    metadata["targetProvider"] = target_provider;
    metadata["databaseFiles"] = databases.listed;
    metadata["absentDatabaseFiles"] = databases.absent;
    metadata["sessionEntries"] = outcome.session_entries;
    if (!purpose.made_before.empty()) metadata["madeBefore"] = purpose.made_before;
    if (!purpose.restored_backup_id.empty()) metadata["restoredBackupId"] = purpose.restored_backup_id;
    nlohmann::json manifest = {{"entries", std::move(entries)},
                               {"managedBy", backup_manager_name},
                               {"metadata", {{"targetProvider", target_provider}}},
                               {"namespace", "session-meta-backup.json"}};
    try {
        if (auto written = write_json_file(building / "metadata.json", metadata.dump(2)); !written)
            return written.error();
        return write_json_file(building / "session-meta-backup.json", manifest.dump(2));
    } catch (const nlohmann::json::exception& failure) {
        return base::command_error_from_json(failure);
    }
}

// Puts every copy on the disk, then gives the backup its id: only a complete backup carries one,
// and it keeps it on the disk before the first file it holds is changed.
base::Status list_backup(util::DeferredCopies& copies, const std::vector<fs::path>& folders,
                         BuildingFolder& building, const fs::path& final_folder, const StageHook& hook) {
    if (base::Status durable = copies.make_durable(folders); !durable) return durable.error();
    if (hook) hook("backup-complete");
    if (::renameat2(AT_FDCWD, building.path().c_str(), AT_FDCWD, final_folder.c_str(), RENAME_NOREPLACE) != 0)
        return errno_failure(errno);
    building.completed();
    if (base::Status listed_durably = util::sync_folder(final_folder.parent_path()); !listed_durably)
        return listed_durably.error();
    if (hook) hook("backup-listed");
    return {};
}

}  // namespace

bool backup_holds_session_file(const fs::path& codex_home, const fs::path& backup_folder,
                               const fs::path& file) {
    const fs::path copy =
        backup_folder / "session-files" / flattened_rollout_name(rollout_relative_path(codex_home, file));
    struct stat info {};
    return ::lstat(copy.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string not_copied_text(const fs::path& file, const std::string& reason) {
    return util::shown_path(file) + " could not be copied into the backup (" + reason + ")";
}

base::Result<HistoryBackupOutcome> create_history_backup(
    const fs::path& codex_home, const std::string& target_provider, const HistorySyncOptions& options,
    const StageHook& hook, const ReplacedSessionFile& replaced, const BackupPurpose& purpose) {
    if (auto valid = check_history_options(options); !valid) return valid.error();
    if (!has_metadata(codex_home)) return base::tool_failure("Codex home does not exist");
    if (base::Status unlinked = refuse_linked_backups_root(codex_home); !unlinked) return unlinked.error();
    const fs::path root = history_backups_root(codex_home);
    auto claimed = claim_backup_folder(root);
    if (!claimed) return claimed.error();
    const auto [id, building_path] = std::move(claimed).value();
    BuildingFolder building_folder(building_path);
    const fs::path& building = building_folder.path();
    // The copies go to the disk together once all are written, before anything is changed.
    base::Result<util::DeferredCopies> copies = util::DeferredCopies::begin(building);
    if (!copies) return copies.error();
    const fs::path db_folder = building / "db";
    if (base::Status made = util::create_private_dir(db_folder); !made) return made.error();

    HistoryBackupOutcome outcome;
    outcome.backup_id = id;
    if (hook) hook("backup-databases");
    auto databases = back_up_databases(codex_home, db_folder, outcome);
    if (!databases) return databases.error();
    const RolloutListing listing = list_rollout_files(codex_home);
    const std::vector<const fs::path*> files = plain_session_files(listing);
    const fs::path session_copies = building / "session-files";
    auto entries = back_up_session_files(codex_home, files, session_copies, hook, replaced, outcome);
    if (!entries) return entries.error();
    if (base::Status state = back_up_global_state(codex_home, building); !state) return state.error();
    if (base::Status written = write_backup_documents(building, codex_home, target_provider, *databases,
                                                      std::move(entries).value(), outcome, purpose);
        !written)
        return written.error();

    std::vector<fs::path> folders = {building, db_folder};
    if (!files.empty()) folders.push_back(session_copies);
    const fs::path final_folder = root / id;
    if (base::Status listed = list_backup(*copies, folders, building_folder, final_folder, hook); !listed)
        return listed.error();
    for (std::string& path : outcome.database_files) {
        path = (final_folder / fs::path(path).lexically_relative(building)).string();
    }
    outcome.backup_dir = final_folder.string();
    return outcome;
}

std::vector<std::string> list_history_backups(const fs::path& codex_home) {
    std::vector<std::pair<BirthTime, std::string>> found;
    std::error_code error;
    fs::directory_iterator entries(history_backups_root(codex_home), error);
    if (error) return {};
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        const std::string name = it->path().filename().string();
        // Hidden folders are backups still being built, or left by one that never finished.
        if (name.empty() || name.front() == '.' || !it->is_directory(entry_error)) continue;
        found.emplace_back(folder_birth_time(it->path()), name);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return b.first < a.first; });
    std::vector<std::string> ids;
    for (auto& entry : found) ids.push_back(std::move(entry.second));
    return ids;
}

std::vector<HistoryBackupListing> describe_history_backups(const fs::path& codex_home) {
    std::vector<HistoryBackupListing> listing;
    for (std::string& id : list_history_backups(codex_home)) {
        HistoryBackupListing entry;
        entry.id = std::move(id);
        describe_backup(history_backups_root(codex_home) / entry.id / "metadata.json", entry);
        listing.push_back(std::move(entry));
    }
    return listing;
}

std::uint64_t history_backup_size(const fs::path& folder) {
    std::set<std::pair<dev_t, ino_t>> visited;
    return folder_size(folder, visited);
}

void discard_history_backup(const fs::path& codex_home, const std::string& backup_id) {
    if (!refuse_linked_backups_root(codex_home)) return;
    const fs::path folder = history_backups_root(codex_home) / backup_id;
    const fs::path doomed = history_backups_root(codex_home) / (partial_backup_prefix + backup_id);
    std::error_code error;
    fs::rename(folder, doomed, error);
    if (!error) fs::remove_all(doomed, error);
}

base::Result<HistoryPruneResult> prune_history_backups(const fs::path& codex_home, std::uint64_t keep_count) {
    if (keep_count < 1 || keep_count > 1000) {
        return base::tool_failure("Automatic backup retention must be between 1 and 1000");
    }
    if (base::Status unlinked = refuse_linked_backups_root(codex_home); !unlinked) return unlinked.error();
    HistoryPruneResult result;
    result.keep_count = keep_count;
    const std::vector<std::string> ids = list_history_backups(codex_home);
    result.remaining_count = std::min<std::uint64_t>(ids.size(), keep_count);
    for (std::size_t i = keep_count; i < ids.size(); ++i) {
        const fs::path folder = history_backups_root(codex_home) / ids[i];
        std::error_code error;
        if (!has_metadata(folder)) continue;
        // Hidden first, so that a removal cut short never leaves a listed backup with files
        // missing; what is left of it goes with the next run's leftovers.
        const fs::path doomed = history_backups_root(codex_home) / (partial_backup_prefix + ids[i]);
        fs::rename(folder, doomed, error);
        if (!error) result.freed_bytes += remove_counting_freed(doomed, error);
        if (error) {
            result.cleanup_warning = error.message();
            continue;
        }
        result.deleted.push_back(ids[i]);
        ++result.deleted_count;
    }
    return result;
}

nlohmann::ordered_json write_prune_result(const HistoryPruneResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["keepCount"] = result.keep_count;
    out["deleted"] = result.deleted;
    out["deletedCount"] = result.deleted_count;
    out["remainingCount"] = result.remaining_count;
    out["freedBytes"] = result.freed_bytes;
    out["cleanupWarning"] = util::json_or_null(result.cleanup_warning);
    return out;
}

}  // namespace varnel::codex_sync
