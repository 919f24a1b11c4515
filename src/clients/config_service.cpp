#include "clients/config_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "clients/client_table.hpp"
#include "clients/json_files.hpp"
#include "local_bridge/credentials.hpp"
#include "relay/api.hpp"
#include "relay/endpoints.hpp"
#include "util/atomic_write.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace varnel::clients {
namespace {

std::string changed_after_preview(const std::filesystem::path& path) {
    return path_text(path) + " changed after preview; review it again";
}

// The post-write check by the exact (lower-case) extension.
base::Status reparse_written(const std::filesystem::path& path, const std::string& text) {
    const std::string extension = path.extension().string();
    if (extension == ".json") {
        if (!nlohmann::json::accept(text)) {
            return base::configuration_error("Generated JSON configuration failed post-write validation.");
        }
    } else if (extension == ".toml") {
        try {
            (void)toml::parse(text);
        } catch (const std::exception&) {
            return base::configuration_error("Generated TOML configuration failed post-write validation.");
        }
    } else if (extension == ".yaml" || extension == ".yml") {
        try {
            (void)YAML::LoadAll(text);
        } catch (const std::exception&) {
            return base::configuration_error("Generated YAML configuration failed post-write validation.");
        }
    }
    return {};
}

struct WrittenFile {
    std::filesystem::path path;
    std::string written_hash;
    std::optional<std::string> previous_content;
    mode_t previous_mode = 0600;
};

// The permission bits of an existing file; 0600 when they cannot be read.
mode_t file_mode_of(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0600;
}

// Restores a file only while it still holds exactly what the batch wrote; true when it could not.
bool rollback_written_file(const WrittenFile& file) {
    base::Result<std::optional<std::string>> now = file_fingerprint(file.path);
    if (!now || !now->has_value() || **now != file.written_hash) return true;
    if (!file.previous_content) {
        std::error_code error;
        std::filesystem::remove(file.path, error);
        return static_cast<bool>(error);
    }
    // The earlier content goes back with the mode it had: a file made private only for our key
    // becomes the user's file again. Only over what the batch wrote, looked at right before the rename.
    util::GuardedEdit edit;
    edit.edit = [&](const std::optional<std::string>& now) -> base::Result<std::optional<std::string>> {
        if (!now || util::sha256_hex(*now) != file.written_hash) return std::optional<std::string>();
        return file.previous_content;
    };
    edit.rounds = 1;
    edit.mode = file.previous_mode;
    base::Result<util::EditResult> put = util::edit_client_file(file.path, edit);
    if (!put) return true;
    if (put->outcome == util::EditOutcome::written) return false;
    if (put->before != file.previous_content) return true;
    // Already the earlier content: only the mode goes back.
    std::error_code error;
    std::filesystem::permissions(file.path, std::filesystem::perms(file.previous_mode), error);
    return static_cast<bool>(error);
}

// Rolls the written files back, newest first, and tells what the batch left.
BatchRollback rollback_batch(const std::vector<WrittenFile>& written) {
    BatchRollback rollback;
    if (written.empty()) return rollback;
    rollback.outcome = BatchRollback::Outcome::undone;
    for (auto file = written.rbegin(); file != written.rend(); ++file) {
        if (rollback_written_file(*file)) rollback.failed.push_back(path_text(file->path));
    }
    if (!rollback.failed.empty()) rollback.outcome = BatchRollback::Outcome::incomplete;
    return rollback;
}

// The folders above `path` that do not exist yet, nearest to the root last.
std::vector<std::filesystem::path> missing_folders_of(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path folder = path.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        std::error_code error;
        if (std::filesystem::symlink_status(folder, error).type() != std::filesystem::file_type::not_found)
            break;
        missing.push_back(folder);
    }
    return missing;
}

// After a rollback: the folders the batch made go again while they are empty (a client's own
// files put there meanwhile keep theirs), deepest first.
void remove_made_folders(const std::vector<std::filesystem::path>& made) {
    for (const std::filesystem::path& folder : made) {
        std::error_code ignored;
        if (std::filesystem::is_empty(folder, ignored)) std::filesystem::remove(folder, ignored);
    }
}

// Whether the file is still as the preview found it.
base::Status check_still_as_previewed(const PreviewFile& file) {
    base::Result<std::optional<std::string>> now = file_fingerprint(file.path);
    if (!now) return std::move(now).error();
    if (*now != file.before_hash) return base::configuration_error(changed_after_preview(file.path));
    return {};
}

// One file of the batch: re-checked before its new content is written, and again once that
// content is on disk beside it, just before it takes the file's place (another program may write
// the file meanwhile, and a large file takes a while); then read back and re-parsed. The folders
// its write is about to make are added to `made_folders`, deepest first.
base::Status write_preview_file(const PreviewFile& file, std::vector<WrittenFile>& written,
                                std::vector<std::filesystem::path>& made_folders,
                                const WriteStepObserver& observer, const FileAhead& ahead) {
    base::Result<std::optional<std::string>> bytes = util::read_optional_client_file(file.path);
    if (!bytes) return std::move(bytes).error();
    std::optional<std::string> previous = std::move(bytes).value();
    const mode_t previous_mode = previous ? file_mode_of(file.path) : 0600;
    if (previous.has_value() != file.before_hash.has_value() ||
        (previous && util::sha256_hex(*previous) != *file.before_hash)) {
        return base::configuration_error(changed_after_preview(file.path));
    }
    if (ahead) {
        if (base::Status logged = ahead.log(file.path, previous, file.content); !logged) return logged;
        report_step(observer, "record ahead");
    }
    const FileMode mode = file.holds_secret ? FileMode::owner_only : FileMode::keep;
    const std::vector<std::filesystem::path> to_make = missing_folders_of(file.path);
    made_folders.insert(made_folders.begin(), to_make.begin(), to_make.end());
    // The preview's content is what the user reviewed: it goes only over the file it was made from,
    // looked at once more right before the rename; a file changed since is named, never edited anew.
    bool changed = false;
    util::GuardedEdit edit;
    edit.edit = [&](const std::optional<std::string>& now) -> base::Result<std::optional<std::string>> {
        changed = now.has_value() != file.before_hash.has_value() ||
                  (now && util::sha256_hex(*now) != *file.before_hash);
        if (changed) return std::optional<std::string>();
        return std::optional<std::string>(file.content);
    };
    edit.rounds = 1;
    if (mode == FileMode::owner_only) edit.mode = 0600;
    edit.temporary_written = [&]() -> base::Status {
        report_step(observer, "temporary file written");
        return {};
    };
    base::Result<util::EditResult> wrote = edit_client_file_making_folders(file.path, edit);
    if (!wrote) return std::move(wrote).error();
    if (changed || wrote->outcome == util::EditOutcome::kept_changing) {
        if (ahead.not_made) (void)ahead.not_made(file.path);
        return base::configuration_error(changed_after_preview(file.path));
    }
    // Already the preview's content: a file that holds a key still ends private to the user.
    if (wrote->outcome == util::EditOutcome::unchanged && edit.mode) {
        std::error_code error;
        std::filesystem::permissions(file.path, std::filesystem::perms(*edit.mode), error);
        if (error) return util::command_error_naming(error, file.path);
    }
    const std::string written_hash = util::sha256_hex(file.content);
    written.push_back(WrittenFile{file.path, written_hash, std::move(previous), previous_mode});

    base::Result<std::optional<std::string>> after = file_fingerprint(file.path);
    if (!after) return std::move(after).error();
    if (!after->has_value() || **after != written_hash) {
        return base::configuration_error("配置写入后内容已变化，请重新检测。");
    }
    base::Result<std::optional<std::string>> text = read_optional_text_file(file.path);
    if (!text) return std::move(text).error();
    return reparse_written(file.path, text->value_or(""));
}

}  // namespace

std::vector<std::string> allowed_hosts_of(const std::vector<std::string>& hosts) {
    std::vector<std::string> allowed = hosts;
    for (const std::string& host : hosts) {
        if (host.size() < 4 || host.compare(0, 4, "api.") != 0) continue;
        std::string sibling = "slb." + host.substr(4);
        if (std::find(allowed.begin(), allowed.end(), sibling) == allowed.end()) allowed.push_back(sibling);
    }
    return allowed;
}

ClientContext build_client_context(const relay::Endpoints& endpoints, std::string api_key, std::string model,
                                   keys::ClaudeDesktopModels claude_desktop_models) {
    ClientContext context;
    context.api_key = std::move(api_key);
    context.model = std::move(model);
    context.claude_desktop_models = std::move(claude_desktop_models);
    context.gateway_base = relay::with_single_v1_suffix(endpoints.gateway_base);
    context.claude_base = relay::with_single_v1_suffix(endpoints.claude_base);
    context.allowed_hosts = allowed_hosts_of(endpoints.hosts);
    return context;
}

base::Result<std::optional<std::string>> file_fingerprint(const std::filesystem::path& path) {
    base::Result<std::optional<std::string>> bytes = util::read_optional_client_file(path);
    if (!bytes || !bytes->has_value()) return bytes;
    return std::optional<std::string>(util::sha256_hex(**bytes));
}

base::Result<TargetSnapshot> snapshot_target_files(const std::vector<std::filesystem::path>& paths) {
    TargetSnapshot snapshot;
    for (const std::filesystem::path& path : paths) {
        base::Result<std::optional<std::string>> fingerprint = file_fingerprint(path);
        if (!fingerprint) return std::move(fingerprint).error();
        snapshot[path] = std::move(fingerprint).value();
    }
    return snapshot;
}

base::Result<std::vector<PreviewFile>> verify_preview_snapshot(const std::vector<PlannedFileChange>& plan,
                                                               const TargetSnapshot& snapshot) {
    std::vector<PreviewFile> files;
    for (const PlannedFileChange& change : plan) {
        auto taken = snapshot.find(change.path);
        if (taken == snapshot.end()) return base::configuration_error("配置目标已变化，请重新预览。");
        base::Result<std::optional<std::string>> now = file_fingerprint(change.path);
        if (!now) return std::move(now).error();
        if (*now != taken->second) return base::configuration_error("生成预览时文件已变化，请重新检测。");
        files.push_back(PreviewFile{change.path, change.content, change.summary, taken->second,
                                    change.holds_secret, change.full_rewrite});
    }
    return files;
}

base::Result<ConfigPreview> new_config_preview(std::string client_id, std::int64_t key_id) {
    std::optional<std::string> id = util::new_uuid_v4();
    if (!id) {
        return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                       "secure random bytes are unavailable");
    }
    ConfigPreview preview;
    preview.id = std::move(*id);
    preview.client_id = std::move(client_id);
    preview.key_id = key_id;
    preview.created_at = util::utc_now();
    preview.expires_at = util::utc_now() + preview_lifetime;
    return preview;
}

base::Result<ConfigPreview> preview_client_removal(std::string_view client_id, const ClientContext& context) {
    base::Result<const DesktopConfigurator*> configurator = configurator_for_client(client_id);
    if (!configurator) return std::move(configurator).error();
    base::Result<TargetSnapshot> snapshot = snapshot_target_files((*configurator)->target_files());
    if (!snapshot) return std::move(snapshot).error();
    base::Result<std::vector<PlannedFileChange>> plan = (*configurator)->plan_removal(context);
    if (!plan) return std::move(plan).error();
    base::Result<ConfigPreview> preview = new_config_preview(std::string(client_id), 0);
    if (!preview) return preview;
    base::Result<std::vector<PreviewFile>> files = verify_preview_snapshot(*plan, *snapshot);
    if (!files) return std::move(files).error();
    preview->files = std::move(files).value();
    return preview;
}

base::Status check_preview_batch(const std::vector<ConfigPreview>& batch) {
    if (batch.empty()) return base::configuration_error("at least one configuration preview is required");
    std::set<std::string> ids;
    std::set<std::string> clients;
    std::set<std::string> groups;
    std::set<std::filesystem::path> paths;
    const util::UtcTime now = util::utc_now();
    for (const ConfigPreview& preview : batch) {
        if (!is_configured_client(preview.client_id)) {
            return base::configuration_error("client is not supported");
        }
        if (!ids.insert(preview.id).second)
            return base::configuration_error("configuration preview ids must be unique");
        if (now >= preview.expires_at) return base::configuration_error("configuration preview expired");
        if (!clients.insert(preview.client_id).second) {
            return base::configuration_error("each client can only be imported once per batch");
        }
        const std::string group = client_config_group(preview.client_id);
        if (!groups.insert(group).second) {
            return base::configuration_error("configuration group " + group +
                                             " can only be imported once per batch");
        }
        for (const PreviewFile& file : preview.files) {
            if (!paths.insert(file.path).second) {
                return base::configuration_error("configuration previews contain overlapping files");
            }
        }
    }
    return {};
}

base::Status check_file_unchanged(const PreviewFile& file) {
    return check_still_as_previewed(file);
}

base::Status check_not_dangling_link(const std::filesystem::path& path) {
    // A path that cannot be resolved is left to the write, whose failure names it.
    base::Result<util::WriteTarget> target = util::resolve_write_target(path);
    if (target && target->dangling()) {
        return base::configuration_error(util::dangling_link_message(path, target->file) +
                                         "; restore that file or remove the link, then preview again");
    }
    return {};
}

std::string BatchRollback::note() const {
    switch (outcome) {
        case Outcome::nothing_written:
            return "本批未写入任何文件";
        case Outcome::undone:
            return "已撤销本批写入";
        case Outcome::incomplete:
            break;
    }
    std::string note = "请核对配置备份：";
    for (std::size_t i = 0; i < failed.size(); ++i) {
        if (i > 0) note += ", ";
        note += failed[i];
    }
    return note;
}

base::Status check_batch_files(const std::vector<ConfigPreview>& batch) {
    for (const ConfigPreview& preview : batch) {
        for (const PreviewFile& file : preview.files) {
            // What is there comes first: a node read as a file would be told by its read error.
            if (base::Status writable = util::check_writable_target(file.path); !writable)
                return writable.error();
            if (base::Status unchanged = check_file_unchanged(file); !unchanged) return unchanged.error();
            // Refused before the first write: a client left half configured is worse than none.
            if (base::Status linked = check_not_dangling_link(file.path); !linked) return linked.error();
        }
    }
    return {};
}

bool batch_changes_nothing(const std::vector<ConfigPreview>& batch) {
    for (const ConfigPreview& preview : batch) {
        for (const PreviewFile& file : preview.files) {
            if (!file.before_hash || *file.before_hash != util::sha256_hex(file.content)) return false;
        }
    }
    return true;
}

WriteIntent batch_write_intent(const std::vector<ConfigPreview>& batch, std::vector<std::string> backup_ids,
                               std::vector<std::string> route_ids) {
    WriteIntent intent{std::string(apply_operation), std::move(backup_ids), "", {}, std::move(route_ids)};
    for (const ConfigPreview& preview : batch) {
        for (const PreviewFile& file : preview.files) intent.files.push_back(path_text(file.path));
    }
    return intent;
}

base::Result<ApplyOutcome> write_config_batch(const std::vector<ConfigPreview>& batch,
                                              const WriteStepObserver& observer, BatchRollback& rollback,
                                              const FileAhead& ahead) {
    ApplyOutcome outcome;
    std::vector<WrittenFile> written;
    std::vector<std::filesystem::path> made_folders;
    for (const ConfigPreview& preview : batch) {
        outcome.client_ids.push_back(preview.client_id);
        for (const PreviewFile& file : preview.files) {
            base::Status wrote = write_preview_file(file, written, made_folders, observer, ahead);
            if (!wrote) {
                rollback = rollback_batch(written);
                remove_made_folders(made_folders);
                return base::configuration_error(wrote.error().message + "；" + rollback.note());
            }
            report_step(observer, "file written");
        }
    }
    for (const WrittenFile& file : written) outcome.written_files.push_back(path_text(file.path));
    outcome.message = std::to_string(written.size()) + " file(s) written.";
    return outcome;
}

FileAhead apply_record_ahead(WriteIntent& intent) {
    if (intent.files.empty()) return {};
    // Per file, its entry before its last write was logged: what a write not made goes back to.
    auto before_last = std::make_shared<std::map<std::string, std::optional<nlohmann::json>>>();
    FileAhead ahead;
    ahead.log = [&intent, before_last](const std::filesystem::path& target,
                                       const std::optional<std::string>& before,
                                       const std::optional<std::string>& after) {
        const auto known = intent.changes.find(path_text(target));
        (*before_last)[path_text(target)] =
            known != intent.changes.end() ? std::optional(*known) : std::nullopt;
        return record_file_ahead(intent, target, before, after);
    };
    ahead.not_made = [&intent, before_last](const std::filesystem::path& target) -> base::Status {
        const auto saved = before_last->find(path_text(target));
        if (saved == before_last->end()) return {};
        std::optional<nlohmann::json> entry = std::move(saved->second);
        before_last->erase(saved);
        return withdraw_file_ahead(intent, target, std::move(entry));
    };
    return ahead;
}

base::Result<ApplyOutcome> apply_config_previews(std::vector<ConfigPreview> batch,
                                                 std::vector<std::string> backup_ids,
                                                 const WriteStepObserver& observer,
                                                 std::vector<std::string> route_ids) {
    if (base::Status valid = check_preview_batch(batch); !valid) return valid.error();
    if (base::Status files = check_batch_files(batch); !files) return files.error();
    WriteIntent intent = batch_write_intent(batch, std::move(backup_ids), std::move(route_ids));
    if (!intent.files.empty()) {
        if (base::Status recorded = record_write_intent(intent); !recorded) return recorded.error();
        report_step(observer, "intent recorded");
    }
    BatchRollback rollback;
    base::Result<ApplyOutcome> outcome =
        write_config_batch(batch, observer, rollback, apply_record_ahead(intent));
    if (!outcome) {
        // The rollback has done what it could; its note names what it could not.
        (void)clear_write_intent();
        return outcome;
    }
    if (!intent.files.empty()) {
        if (base::Status cleared = clear_write_intent(); !cleared) return cleared.error();
        report_step(observer, "intent cleared");
    }
    return outcome;
}

}  // namespace varnel::clients
