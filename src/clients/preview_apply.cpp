/*
 * Configures clients in two steps: a preview plans the file changes and caches them under an id,
 * and an apply writes the plans named by their ids. When the model directory asks for a local
 * bridge, the preview also leaves a route pending under the same id, which the apply activates
 * just before it writes. The apply guards its writes with backups and a recorded intent, and
 * undoes its steps on failure. It takes the operation lock, then the client write lock, then
 * briefly the preview cache lock, while a preview takes only the cache lock, at its end.
 */
#include "clients/preview_apply.hpp"

#include <algorithm>
#include <set>

#include "bridge_setup/route_setup.hpp"
#include "clients/answering_client_files.hpp"
#include "clients/backups.hpp"
#include "clients/client_table.hpp"
#include "clients/client_write_lock.hpp"
#include "clients/route_activation.hpp"
#include "keys/gateway.hpp"
#include "local_bridge/claude_slots.hpp"
#include "relay/api.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::clients {
namespace {

base::Result<keys::ClaudeDesktopModels> read_slots(const util::JsonNode& node) {
    return keys::read_directory_claude_desktop_models(node);
}

// Takes the named previews out of the cache, after dropping the expired ones. A refusal takes
// nothing out.
base::Result<std::vector<ConfigPreview>> take_previews(ConfigCommandContext& context,
                                                       const std::vector<std::string>& ids) {
    std::lock_guard lock(context.previews_lock);
    const util::UtcTime now = util::utc_now();
    // An entry that no longer reads as a preview goes with the expired ones, and one that expires
    // exactly now counts as expired.
    for (auto it = context.previews.begin(); it != context.previews.end();) {
        base::Result<ConfigPreview> preview = from_cached_preview(it->second);
        it = !preview || preview->expires_at <= now ? context.previews.erase(it) : std::next(it);
    }
    std::set<std::string> seen;
    for (const std::string& id : ids) {
        // A repeated id would pass the checks below, but the last loop would look it up again
        // after its entry had been erased.
        if (!seen.insert(id).second) return base::configuration_error("配置预览不能重复提交。");
    }
    // The session belongs to the operation lock, which apply_client_configs already holds when it
    // calls this.
    const std::optional<keys::KeyImportContext>& session = context.operation.import_session;
    // Each id is checked before the first is taken, so one bad id leaves the others available for
    // another try.
    for (const std::string& id : ids) {
        auto found = context.previews.find(id);
        if (found == context.previews.end())
            return base::configuration_error("configuration preview is missing or expired");
        // A preview without a key id reads as 0, and previews are made only for ids from 1 up:
        // with a session for key 7, both 0 and 8 are refused.
        if (session && session->key_id != found->second.preview.value("keyId", std::int64_t{0})) {
            return base::configuration_error("配置预览的 API Key 与当前导入不一致，请重新预览。");
        }
    }
    // The cache lock has been held since the checks, so each lookup still finds its entry. The
    // batch keeps the order of the ids.
    std::vector<ConfigPreview> batch;
    for (const std::string& id : ids) {
        auto found = context.previews.find(id);
        base::Result<ConfigPreview> preview = from_cached_preview(found->second);
        // A preview serves one apply: if a later step fails it is not put back, and the client
        // must be previewed again.
        context.previews.erase(found);
        if (preview) batch.push_back(std::move(preview).value());
    }
    return batch;
}

// The clients of the named previews that are still kept; the cache's lock is held only to look.
std::vector<std::string> preview_client_ids(ConfigCommandContext& context,
                                            const std::vector<std::string>& ids) {
    // Unknown ids are skipped here, since take_previews reports them later. The lock is released
    // before the caller probes any file system, so a silent one cannot block the cache.
    std::lock_guard lock(context.previews_lock);
    std::vector<std::string> clients;
    for (const std::string& id : ids) {
        auto found = context.previews.find(id);
        if (found != context.previews.end()) clients.push_back(found->second.client_id);
    }
    return clients;
}

// Whether every file of the backup is as the backup holds it (copies equal, absent ones absent).
bool holds_current_files(const BackupManifest& backup) {
    const std::filesystem::path folder = config_backups_dir() / backup.id;
    // Any doubt answers false, be it a refused name, a failed read or a missing copy, because the
    // caller deletes a backup on true.
    for (const BackupFile& file : backup.files) {
        if (!check_backup_file_name(file.backup_name)) return false;
        // The copy as the backup holds it: never through a link, never waiting on a FIFO.
        base::Result<std::optional<std::string>> copy = util::read_own_copy(folder / file.backup_name);
        base::Result<std::string> now = util::read_client_file(std::filesystem::path(file.target));
        if (!copy || !copy->has_value() || !now || **copy != *now) return false;
    }
    for (const std::string& absent : backup.absent_targets) {
        std::error_code error;
        // A failed look counts as a difference too, since the file is then not known to be absent.
        if (std::filesystem::exists(std::filesystem::path(absent), error) || error) return false;
    }
    return true;
}

// The clients a key import configured, for its finish to attribute.
void note_imported_clients(ConfigCommandContext& context, const std::vector<std::string>& client_ids) {
    std::optional<keys::KeyImportContext>& session = context.operation.import_session;
    if (!session) return;
    for (const std::string& client : client_ids) {
        // A client applied twice in a session is listed once, as the finish compares this list
        // with the client ids it is given.
        if (std::find(session->client_ids.begin(), session->client_ids.end(), client) ==
            session->client_ids.end())
            session->client_ids.push_back(client);
    }
}

}  // namespace

// The key id may be missing here; preview_client_config is what refuses a request without one. The
// fields count only after the ok() check that follows the reads.
base::Result<ConfigPreviewRequest> read_config_preview_request(const nlohmann::json& value) {
    util::JsonNode node(value);
    util::RecordReader r(node, "ConfigPreviewRequest",
                         {{"clientId"}, {"model"}, {"claudeDesktopModels"}, {"syncClaudeVsCode"}, {"keyId"}});
    ConfigPreviewRequest request;
    r.required("clientId", request.client_id);
    r.optional("model", request.model);
    r.optional("claudeDesktopModels", request.claude_desktop_models, read_slots);
    r.optional("syncClaudeVsCode", request.sync_claude_vs_code);
    r.optional("keyId", request.key_id);
    if (!r.ok()) return r.error();
    return request;
}

// An empty list passes here and is refused by apply_client_configs, when its batch turns out
// empty.
base::Result<std::vector<std::string>> read_apply_request(const nlohmann::json& value) {
    util::JsonNode node(value);
    util::RecordReader r(node, "ApplyClientConfigsRequest", {{"previewIds"}});
    std::vector<std::string> ids;
    r.required("previewIds", ids);
    if (!r.ok()) return r.error();
    return ids;
}

// Works from the key to the model directory, the model choice, an optional route and then the file
// plan. The cache is changed only in the last lines, so a failure on the way leaves no preview and
// no pending route under its id.
base::Result<ConfigPreviewSummary> preview_client_config(ConfigCommandContext& context,
                                                         const ConfigPreviewRequest& request) {
    if (!request.key_id || *request.key_id < 1) {
        return base::new_command_error(base::ErrorCode::invalid_input,
                                       "配置 Agent 前必须选择一把有效的 API Key。");
    }
    const std::int64_t key_id = *request.key_id;
    base::Result<const DesktopConfigurator*> configurator = configurator_for_client(request.client_id);
    if (!configurator) return std::move(configurator).error();
    if (base::Status answering = refuse_unanswering_clients({request.client_id}); !answering)
        return answering.error();
    base::Result<std::string> key_text = context.fetch_key_text(key_id);
    if (!key_text) return std::move(key_text).error();
    // The fetch can succeed and still yield blank text, which must not end up in a client's file
    // as its key.
    if (util::is_blank(*key_text)) {
        return base::new_command_error(base::ErrorCode::invalid_input,
                                       "The API key requested for import is unavailable.");
    }
    base::Result<keys::AgentModelDirectory> directory =
        keys::build_agent_model_directory(context.directory_inputs, *key_text, request.client_id);
    if (!directory) return std::move(directory).error();
    // The directory's models go into this client's configuration, so a directory made for another
    // client is refused.
    if (base::Status same = keys::check_directory_client(directory->client_id, request.client_id); !same) {
        return same.error();
    }

    // Claude Desktop is configured by a set of slots, other clients by one model. For those the
    // slots are only defaults that the shared context needs.
    keys::ClaudeDesktopModels slots;
    if (request.client_id == client_id::claude_desktop) {
        base::Result<keys::ClaudeDesktopModels> resolved =
            bridge_setup::resolve_claude_desktop_slots(*directory, request.claude_desktop_models);
        if (!resolved) return std::move(resolved).error();
        slots = std::move(resolved).value();
    } else {
        // Called for its refusal alone: the item found is not used, and the requested model goes
        // on as it was given.
        base::Result<keys::AgentModelDirectoryItem> visible =
            bridge_setup::find_visible_agent_model(*directory, request.client_id, request.model);
        if (!visible) return std::move(visible).error();
        slots = bridge::default_claude_desktop_models();
    }

    std::optional<bridge_setup::LocalBridgeRoute> route;
    if (directory->local_bridge) {
        base::Result<bridge_setup::LocalBridgeRoute> made = bridge_setup::ensure_local_bridge_route(
            context.bridge, context.endpoints.gateway_base, request.client_id, *key_text, *directory,
            request.model, key_id, slots);
        if (!made) return std::move(made).error();
        route = std::move(made).value();
    }

    // Built with the relay key and gateway first; when there is a route, the block below replaces
    // them with the route's token and address before anything is planned.
    ClientContext client = build_client_context(context.endpoints, *key_text, request.model, slots);
    client.models = directory->models;
    client.sync_claude_vs_code = request.sync_claude_vs_code;
    if (route) {
        // The key then travels only inside the route, as its upstream secret.
        client.api_key = route->local_token;
        client.gateway_base = route->url;
        client.claude_base = route->url;
        client.allowed_hosts.push_back("127.0.0.1");
    }
    if (client.sync_claude_vs_code && request.client_id != client_id::claude) {
        return base::configuration_error(
            "VS Code extension synchronization is only supported for Claude Code");
    }

    const DesktopConfigurator& target = **configurator;
    // Taken before the plan reads the files, so that verify_preview_snapshot can hold the plan
    // against an earlier state.
    base::Result<TargetSnapshot> snapshot = snapshot_target_files(target.target_files());
    if (!snapshot) return std::move(snapshot).error();
    base::Result<std::vector<PlannedFileChange>> plan = target.plan_apply(client);
    if (!plan) return std::move(plan).error();
    base::Result<std::vector<PreviewFile>> files = verify_preview_snapshot(*plan, *snapshot);
    if (!files) return std::move(files).error();
    base::Result<ConfigPreview> preview = new_config_preview(request.client_id, key_id);
    if (!preview) return std::move(preview).error();
    preview->files = std::move(files).value();

    // Copies the preview, so it must come after the files are filled in. The loop below then adds
    // one entry of contents per file, in the same order, which write_config_preview_summary relies
    // on.
    ConfigPreviewSummary summary{*preview, client_display_name(target.id()), {}};
    // With a route these are two different secrets: the planned text carries the local token,
    // while the present file may still carry the relay key. Without a route both are the same
    // text.
    const std::vector<std::string> secrets{*key_text, client.api_key};
    for (const PreviewFile& file : preview->files) {
        base::Result<PreviewFileContents> contents = preview_file_contents(file, secrets);
        if (!contents) return std::move(contents).error();
        summary.contents.push_back(std::move(contents).value());
    }
    // The route and the preview are stored under one hold of the lock, the route first, so an
    // apply cannot find the preview without its route.
    std::lock_guard previews(context.previews_lock);
    if (route) {
        // The route is moved away here; its token and address were copied into the client context
        // earlier.
        context.bridge.hold_pending_route(preview->id, std::move(route->route), preview_lifetime);
    }
    context.previews[preview->id] = to_cached_preview(*preview);
    return summary;
}

// The current side shows the digest of the file, not its content, and "<new file>" when there is
// none yet.
std::vector<ChangePreview> preview_change_lines(const std::vector<PreviewFile>& files) {
    std::vector<ChangePreview> lines;
    for (const PreviewFile& file : files) {
        lines.push_back(
            ChangePreview{path_text(file.path), file.before_hash.value_or("<new file>"), file.summary});
    }
    return lines;
}

// With no changes the member is still written, as an empty array.
void write_change_previews(nlohmann::ordered_json& object, const std::vector<ChangePreview>& changes) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ChangePreview& change : changes) {
        nlohmann::ordered_json line;
        line["label"] = change.label;
        line["currentValuePreview"] = change.current_value_preview;
        line["expectedValuePreview"] = change.expected_value_preview;
        list.push_back(std::move(line));
    }
    object["changes"] = std::move(list);
}

nlohmann::ordered_json write_config_preview_summary(const ConfigPreviewSummary& summary) {
    nlohmann::ordered_json out;
    out["id"] = summary.preview.id;
    out["clientId"] = summary.preview.client_id;
    out["clientName"] = summary.client_name;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < summary.preview.files.size(); ++i) {
        const PreviewFile& file = summary.preview.files[i];
        nlohmann::ordered_json entry;
        entry["path"] = path_text(file.path);
        entry["beforeHash"] = util::json_or_null(file.before_hash);
        entry["summary"] = file.summary;
        // Contents match files by index. A file without contents keeps only its path, its digest
        // before the change and its summary.
        if (i < summary.contents.size()) {
            const PreviewFileContents& contents = summary.contents[i];
            entry["afterHash"] = contents.after_hash;
            entry["oldContent"] = util::json_or_null(contents.old_content);
            entry["newContent"] = contents.new_content;
            entry["notes"] = contents.notes;
        }
        files.push_back(std::move(entry));
    }
    out["files"] = std::move(files);
    out["expiresAt"] = util::format_rfc3339_utc(summary.preview.expires_at);
    write_change_previews(out, preview_change_lines(summary.preview.files));
    return out;
}

// Each step may need the ones before it undone: a failure takes back the routes, then the intent,
// then the backups. The previews are used up as soon as they are taken, even when the apply fails
// afterwards.
base::Result<ApplyOutcome> apply_client_configs(ConfigCommandContext& context,
                                                const std::vector<std::string>& preview_ids,
                                                const WriteStepObserver& observer) {
    // Before any lock: a client whose files do not answer would hold both for ever.
    if (base::Status answering = refuse_unanswering_clients(preview_client_ids(context, preview_ids));
        !answering)
        return answering.error();
    // Also guards the import session, which take_previews reads and note_imported_clients changes.
    std::lock_guard operation(context.operation.lock);
    // Before the previews are taken: an apply refused while another copy writes keeps them.
    base::Result<ClientWriteLock> writer = lock_client_writes();
    if (!writer) return std::move(writer).error();
    base::Result<std::vector<ConfigPreview>> taken = take_previews(context, preview_ids);
    if (!taken) return std::move(taken).error();
    std::vector<ConfigPreview> batch = std::move(taken).value();
    // Reached with an empty list of ids, which take_previews accepts.
    if (batch.empty()) return base::configuration_error("at least one configuration preview is required");

    // The checks come before the backups: a refused apply leaves none, so the newest pre-apply
    // backup is always the state before the last apply that wrote.
    if (base::Status valid = check_preview_batch(batch); !valid) return valid.error();
    if (base::Status files = check_batch_files(batch); !files) return files.error();
    // A pending route is a change in itself: even when the files stay the same, the apply must go
    // on to activate it.
    if (batch_changes_nothing(batch) && context.bridge.pending_route_ids(preview_ids).empty()) {
        // A backup of files that stay as they are would hold nothing to undo.
        ApplyOutcome unchanged;
        for (const ConfigPreview& preview : batch) unchanged.client_ids.push_back(preview.client_id);
        unchanged.unchanged = true;
        unchanged.message = "Nothing to change: the files already hold this configuration.";
        // A client that already holds the configuration counts as configured by the import, just
        // as a written one does.
        note_imported_clients(context, unchanged.client_ids);
        return unchanged;
    }
    std::vector<std::string> backed_up;
    std::vector<BackupManifest> backups;
    std::vector<std::string> backup_ids;
    // After a failure: with every file as it was, no backup holds anything to undo; else each
    // backup that still holds exactly the files as they are (nothing of it is lost).
    auto discard_backups = [&](bool files_as_before) {
        // After an incomplete rollback of two clients, where the files of the first are back and
        // one of the second is not, the first backup is dropped and the second is kept.
        for (const BackupManifest& backup : backups) {
            if (files_as_before || holds_current_files(backup)) discard_config_backup(backup.id);
        }
    };
    for (const ConfigPreview& preview : batch) {
        // One backup covers all the target files of a client, so a second preview of the same
        // client needs none of its own.
        if (std::find(backed_up.begin(), backed_up.end(), preview.client_id) != backed_up.end()) continue;
        backed_up.push_back(preview.client_id);
        base::Result<const DesktopConfigurator*> configurator = configurator_for_client(preview.client_id);
        if (!configurator) {
            // No client file has been written up to this point, so the backups made so far can go
            // without a comparison; the same holds for the failures up to the activation of the
            // routes.
            discard_backups(true);
            return std::move(configurator).error();
        }
        base::Result<BackupManifest> backup =
            create_config_backup(preview.client_id, (*configurator)->target_files(), "pre-apply", observer);
        if (!backup) {
            discard_backups(true);
            return std::move(backup).error();
        }
        // The id is copied before the next line moves the manifest away.
        backup_ids.push_back(backup->id);
        backups.push_back(std::move(backup).value());
    }

    // Recorded before the routes are activated: a process killed anywhere from there on leaves an
    // intent naming them, and the next start removes them with their secrets (a copy of the relay
    // key among them) as it rolls the files back.
    WriteIntent intent = batch_write_intent(batch, backup_ids, context.bridge.pending_route_ids(preview_ids));
    // With neither files nor routes to name there is nothing to recover, so no intent is written
    // and end_intent does nothing.
    const bool recorded = !intent.files.empty() || !intent.route_ids.empty();
    if (recorded) {
        if (base::Status made = record_write_intent(intent); !made) {
            discard_backups(true);
            return made.error();
        }
        report_step(observer, "intent recorded");
    }
    auto end_intent = [&] {
        if (recorded) (void)clear_write_intent();
    };
    base::Result<RouteActivation> activation = activate_pending_routes(context.bridge, preview_ids);
    if (!activation) {
        // The intent goes before the backups: in the other order, a kill in between would leave an
        // intent naming backups that no longer exist.
        end_intent();
        discard_backups(true);
        return std::move(activation).error();
    }
    report_step(observer, "routes activated");

    // Filled in by write_config_batch; on failure it tells whether the files are back as they
    // were, which decides what happens to the backups.
    BatchRollback rollback;
    base::Result<ApplyOutcome> outcome =
        write_config_batch(batch, observer, rollback, apply_record_ahead(intent));
    if (!outcome) {
        // The new routes go before the intent does, so a kill meanwhile still has them removed.
        base::Status reverted;
        // Only routes that this apply stored are taken back; with none stored, the status keeps
        // its initial value and the failure is handled as fully reverted.
        if (!activation->stored_ids.empty())
            reverted = revert_activated_routes(context.bridge, activation->stored_ids);
        if (!reverted) {
            // The intent stays, with the backups it names: the next start rolls the files back
            // (to where they are now) and removes the routes with their secrets.
            return base::configuration_error(outcome.error().message +
                                             "；新链路清理未完成，旧配置仍可由备份恢复。");
        }
        end_intent();
        // A file the rollback could not undo keeps its backup.
        discard_backups(rollback.outcome != BatchRollback::Outcome::incomplete);
        return outcome;
    }
    if (recorded) {
        // An intent that stays would make the next start roll the files back, so the apply reports
        // an error although they are written. The replaced routes are not retired then, as the old
        // files may come back and need them.
        if (base::Status cleared = clear_write_intent(); !cleared) return cleared.error();
        report_step(observer, "intent cleared");
    }
    // Waits until the intent is gone: up to then a rollback could bring back files that point to
    // the old routes.
    retire_replaced_routes(context.bridge, activation->replaced_ids);
    note_imported_clients(context, outcome->client_ids);
    // This is the folder that holds the backups, not the one made for this apply.
    outcome->safety_backup_dir = path_text(config_backups_dir());
    return outcome;
}

// The optional fields are written as null when unset, so the set of members is the same for an
// unchanged apply and a written one.
nlohmann::ordered_json write_apply_outcome(const ApplyOutcome& outcome) {
    nlohmann::ordered_json out;
    out["writtenFiles"] = outcome.written_files;
    out["clientIds"] = outcome.client_ids;
    write_change_previews(out, outcome.changes);
    out["safetyBackupDir"] = util::json_or_null(outcome.safety_backup_dir);
    out["rollbackNote"] = util::json_or_null(outcome.rollback_note);
    out["message"] = outcome.message;
    out["unchanged"] = outcome.unchanged;
    return out;
}

}  // namespace varnel::clients
