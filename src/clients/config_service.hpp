#pragma once

// The common machinery behind every change the program makes to another program's configuration:
// the write plan with its fingerprints, and the batch apply that writes atomically and rolls every file back
// on failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "clients/config_preview.hpp"
#include "clients/configurator.hpp"
#include "clients/write_intent.hpp"
#include "keys/directory_records.hpp"
#include "relay/endpoints.hpp"

namespace varnel::clients {

// A preview is valid for this long after it was made.
inline constexpr std::chrono::seconds preview_lifetime{900};

// The result of a written batch.
struct ApplyOutcome {
    std::vector<std::string> written_files;
    std::vector<std::string> client_ids;
    std::vector<ChangePreview> changes;
    std::string message;
    std::optional<std::string> safety_backup_dir;
    std::optional<std::string> rollback_note;
    // Every file already held what the previews would write: nothing was written nor backed up.
    bool unchanged = false;
};

ClientContext build_client_context(const relay::Endpoints& endpoints, std::string api_key, std::string model,
                                   keys::ClaudeDesktopModels claude_desktop_models);

// The endpoints' hosts, then "slb." + X for every "api." + X not yet listed.
std::vector<std::string> allowed_hosts_of(const std::vector<std::string>& hosts);

// SHA-256 of the whole file as 64 lower-case hex digits; none when the file does not exist. Read
// as another program's file (util::read_optional_client_file): anything but a regular file of at
// most 16 MiB fails with an error naming it.
base::Result<std::optional<std::string>> file_fingerprint(const std::filesystem::path& path);

using TargetSnapshot = std::map<std::filesystem::path, std::optional<std::string>>;
base::Result<TargetSnapshot> snapshot_target_files(const std::vector<std::filesystem::path>& paths);

// Refuses a plan that touches a file outside the snapshot or a file that changed meanwhile.
base::Result<std::vector<PreviewFile>> verify_preview_snapshot(const std::vector<PlannedFileChange>& plan,
                                                               const TargetSnapshot& snapshot);

// A fresh preview id, created and expiry times; files filled by the caller.
base::Result<ConfigPreview> new_config_preview(std::string client_id, std::int64_t key_id);

// The preview of the configurator's removal plan (key id 0; no files when nothing is to remove).
base::Result<ConfigPreview> preview_client_removal(std::string_view client_id, const ClientContext& context);

base::Status check_preview_batch(const std::vector<ConfigPreview>& batch);
base::Status check_file_unchanged(const PreviewFile& file);
// A link that names no file is not written through (that would create a file wherever it points)
// nor replaced (the user's dotfile manager owns it): configurationError naming both ends.
base::Status check_not_dangling_link(const std::filesystem::path& path);

// What a failed batch left of its writes.
struct BatchRollback {
    enum class Outcome {
        nothing_written,  // refused before its first file was replaced
        undone,           // every file it wrote is as it was before
        incomplete,       // `failed` (displayed paths) could not be put back
    };
    Outcome outcome = Outcome::nothing_written;
    std::vector<std::string> failed;

    // What the failure's message ends with, after "；": "本批未写入任何文件", "已撤销本批写入",
    // or "请核对配置备份：" and the failed paths joined by ", ".
    std::string note() const;
};

// Every file of the batch still as its preview found it, none a link to a missing file, and none
// something other than a regular file (a FIFO, a device, a socket or a folder): all checked
// before the first write, so nothing of a refused batch is written.
base::Status check_batch_files(const std::vector<ConfigPreview>& batch);

// Whether every file of the batch already holds what its preview would write.
bool batch_changes_nothing(const std::vector<ConfigPreview>& batch);

// The record of an apply of the batch: every file it may write, in batch order.
WriteIntent batch_write_intent(const std::vector<ConfigPreview>& batch, std::vector<std::string> backup_ids,
                               std::vector<std::string> route_ids);

// Told before each file of a batch is written: the bytes read there (none: no file) and those it
// will leave; a failure stops the write. Told again when that write was not made (the file changed
// since its preview). The apply logs its record ahead through it (record_file_ahead).
struct FileAhead {
    std::function<base::Status(const std::filesystem::path& target, const std::optional<std::string>& before,
                               const std::optional<std::string>& after)>
        log;
    std::function<base::Status(const std::filesystem::path& target)> not_made;
    explicit operator bool() const { return static_cast<bool>(log); }
};

// Writes a checked batch, file by file; each file is checked against its preview once more just
// before its new content takes its place. On failure every file written is rolled back (newest
// first), `rollback` tells what is left, and the error ends with its note. Records no intent: that
// is the caller's (apply_config_previews, or the apply command around its route activation).
base::Result<ApplyOutcome> write_config_batch(const std::vector<ConfigPreview>& batch,
                                              const WriteStepObserver& observer, BatchRollback& rollback,
                                              const FileAhead& ahead = {});

// The apply's record of each file's change, logged in `intent` (which must outlive it) before the
// file's write; none when the intent names no file, so it is never recorded.
FileAhead apply_record_ahead(WriteIntent& intent);

// Writes the batch; on failure every file written is rolled back (newest first) and the error
// names what could not be restored. From before the first write to after the last, the batch is
// recorded as a write intent naming `backup_ids`, the backups made of its files just before, from
// which the next start rolls back a batch that a killed process left half written (removing the
// bridge routes `route_ids` the batch's files were to point at).
base::Result<ApplyOutcome> apply_config_previews(std::vector<ConfigPreview> batch,
                                                 std::vector<std::string> backup_ids = {},
                                                 const WriteStepObserver& observer = {},
                                                 std::vector<std::string> route_ids = {});

}  // namespace varnel::clients
