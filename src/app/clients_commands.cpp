#include "app/clients_commands.hpp"

#include "app/contexts.hpp"
#include "app/state.hpp"
#include "clients/answering_client_files.hpp"
#include "clients/backups.hpp"
#include "clients/client_table.hpp"
#include "clients/client_write_lock.hpp"
#include "clients/detection.hpp"
#include "clients/key_import.hpp"
#include "clients/official_login.hpp"
#include "clients/write_recovery.hpp"
#include "purify/codex_reset.hpp"
#include "util/file_io.hpp"

namespace varnel::app {
namespace {

using namespace clients;

Reply preview_command(const Invocation& call) {
    app::Arg<ConfigPreviewRequest> request = call.args().record<ConfigPreviewRequest>(
        "request", [](const nlohmann::json& value) { return read_config_preview_request(value); });
    if (!request) return request.reply();
    ConfigCommandContext context = config_command_context(call.state());
    base::Result<ConfigPreviewSummary> summary = preview_client_config(context, *request);
    if (!summary) return Reply::reject(summary.error());
    return Reply::resolve(write_config_preview_summary(*summary));
}

Reply apply_command(const Invocation& call) {
    app::Arg<std::vector<std::string>> ids = call.args().record<std::vector<std::string>>(
        "request", [](const nlohmann::json& value) { return read_apply_request(value); });
    if (!ids) return ids.reply();
    ConfigCommandContext context = config_command_context(call.state());
    base::Result<ApplyOutcome> outcome = apply_client_configs(context, *ids);
    if (!outcome) return Reply::reject(outcome.error());
    return Reply::resolve(write_apply_outcome(*outcome));
}

// Whether the files a backup would put back answer; a backup that cannot be loaded is left to
// the restore, which names why.
base::Status refuse_unanswering_backup_targets(const std::string& backup_id) {
    base::Result<BackupManifest> manifest = load_config_backup(backup_id);
    if (!manifest) return {};
    if (base::Status answering = refuse_unanswering_clients({manifest->client_id}); !answering)
        return answering;
    std::vector<std::filesystem::path> targets;
    for (const BackupFile& file : manifest->files) targets.emplace_back(file.target);
    for (const std::string& absent : manifest->absent_targets) targets.emplace_back(absent);
    return refuse_unanswering_place(first_file_not_answering(targets));
}

nlohmann::ordered_json restore_reply(const std::vector<std::string>& files,
                                     const std::vector<std::string>& partial_files,
                                     const std::vector<std::string>& warnings) {
    nlohmann::ordered_json reply;
    reply["files"] = files;
    // Said to the user as the warnings name files: the home folder as "~".
    nlohmann::ordered_json partial = nlohmann::ordered_json::array();
    for (const std::string& file : partial_files) partial.push_back(util::shown_path(file));
    reply["partialFiles"] = std::move(partial);
    reply["warnings"] = warnings;
    return reply;
}

Reply restore_backup_command(const Invocation& call) {
    // The page names the backup `backupId`; `id` is read first.
    app::Arg<std::optional<std::string>> id = call.args().optional_text("id");
    if (!id) return id.reply();
    std::optional<std::string> backup_id = *id;
    if (!backup_id) {
        app::Arg<std::optional<std::string>> alias = call.args().optional_text("backupId");
        if (!alias) return alias.reply();
        backup_id = *alias;
    }
    if (!backup_id) return call.args().text("id").reply();
    app::Arg<std::optional<std::string>> client_id = call.args().optional_text("clientId");
    if (!client_id) return client_id.reply();

    // Before the locks: a restore waiting on a mount would hold them for ever.
    if (base::Status answering = refuse_unanswering_backup_targets(*backup_id); !answering)
        return Reply::reject(answering.error());
    app::AppState& state = call.state();
    // A Codex reset's backup is its undo, whichever button asks: only the reset's change goes back,
    // its route variables with its files. The undo takes the locks itself. (One without the reset's
    // record was not made by a reset: it is restored as any backup.)
    base::Result<BackupManifest> manifest = load_config_backup(*backup_id);
    if (manifest && purify::is_codex_reset_backup(*manifest) && manifest->changes &&
        (!*client_id || share_config_group(**client_id, manifest->target))) {
        purify::PurifyContext context = purify_context(state);
        base::Result<purify::CodexResetUndoReport> undone =
            purify::undo_codex_environment_reset(context, *backup_id);
        if (!undone) return Reply::reject(undone.error());
        nlohmann::ordered_json reply =
            restore_reply(undone->restored_files, undone->partial_files, undone->warnings);
        reply["restoredRouteVariables"] = undone->restored_route_variables;
        return Reply::resolve(reply);
    }
    std::lock_guard lock(state.config_operation_lock);
    base::Result<ClientWriteLock> writer = lock_client_writes();
    if (!writer) return Reply::reject(writer.error());
    // A client's backup or the environment purify's: one path loads the manifest and checks it,
    // with the owners of that backup. The answer is the restored paths and what could not be put
    // back; the page finds the safety backup in the list it reloads.
    const BackupOwners owners = manifest ? backup_owners_for(*manifest) : backup_owners();
    base::Result<RestoreOutcome> restored = restore_config_backup(*backup_id, *client_id, owners);
    if (!restored) return Reply::reject(restored.error());
    return Reply::resolve(restore_reply(restored->files, restored->partial_files, restored->warnings));
}

Reply official_login_command(const Invocation& call) {
    app::Arg<std::optional<std::vector<std::string>>> ids = call.args().optional_text_list("clientIds");
    if (!ids) return ids.reply();
    std::optional<std::vector<std::string>> client_ids = *ids;
    if (!client_ids) {
        // The page names a single client; it is honoured rather than widened to both clients.
        app::Arg<std::optional<std::string>> single = call.args().optional_text("clientId");
        if (single && single->has_value()) client_ids = std::vector<std::string>{**single};
    }
    OfficialLoginRestoreResult result =
        restore_official_login(*call.state().endpoints, config_operation(call.state()), client_ids);
    return Reply::resolve(write_official_login_result(result));
}

Reply detect_command(const Invocation& call) {
    app::Arg<app::Channel> channel = call.channel("onClient");
    if (!channel) return channel.reply();
    app::AppState& state = call.state();
    std::vector<DetectedClient> clients = detect_desktop_clients(*state.endpoints);
    for (const DetectedClient& client : clients) channel->send(client.record);
    {
        std::lock_guard lock(state.detected_clients_lock);
        for (const DetectedClient& client : clients) state.detected_clients[client.id] = client;
    }
    nlohmann::ordered_json result = write_client_detection_result(clients);
    // What the start-up did about an apply or a restore that an earlier process left unfinished,
    // told with the first detection after it.
    if (std::optional<nlohmann::json> recovery = take_write_recovery_report()) {
        // Said to the user as its warnings name files: the home folder as "~".
        for (const char* list : {"files", "failed"}) {
            const auto paths = recovery->find(list);
            if (paths == recovery->end() || !paths->is_array()) continue;
            for (nlohmann::json& path : *paths)
                if (path.is_string()) path = util::shown_path(path.get<std::string>());
        }
        result["recovery"] = nlohmann::ordered_json(*recovery);
    }
    return Reply::resolve(result);
}

}  // namespace

void register_client_commands(CommandRegistry& registry, const CommandContexts&) {
    registry.add("preview_client_config", app::Runs::task, preview_command);
    registry.add("apply_client_configs", app::Runs::task, apply_command);
    registry.add("list_config_backups", app::Runs::task, [](const Invocation&) {
        return Reply::resolve(write_backup_summaries(list_config_backup_summaries()));
    });
    registry.add("restore_config_backup", app::Runs::task, restore_backup_command);
    registry.add("restore_official_login", app::Runs::task, official_login_command);
    registry.add("detect_clients", app::Runs::task, detect_command);
    registry.add("prepare_key_import", app::Runs::task, [](const Invocation& call) {
        app::Arg<std::int64_t> key_id = call.args().integer("keyId");
        if (!key_id) return key_id.reply();
        base::Result<nlohmann::ordered_json> status =
            prepare_key_import(config_operation(call.state()), key_import_services(call.state()), *key_id);
        return status ? Reply::resolve(*status) : Reply::reject(status.error());
    });
    registry.add("finish_import", app::Runs::task, [](const Invocation& call) {
        app::Arg<std::vector<std::string>> ids = call.args().text_list("clientIds");
        if (!ids) return ids.reply();
        base::Result<std::vector<std::string>> targets = finish_import(config_operation(call.state()), *ids);
        return targets ? Reply::resolve(nlohmann::ordered_json(*targets)) : Reply::reject(targets.error());
    });
    registry.add("cancel_key_import", app::Runs::task, [](const Invocation& call) {
        return Reply::resolve(nlohmann::ordered_json(cancel_key_import(config_operation(call.state()))));
    });
    registry.add("running_import_tools", app::Runs::task, [](const Invocation& call) {
        return Reply::resolve(nlohmann::ordered_json(running_import_tools(config_operation(call.state()))));
    });
    registry.add("restart_import_tools", app::Runs::task, [](const Invocation& call) {
        app::Arg<std::vector<std::string>> ids = call.args().text_list("clientIds");
        if (!ids) return ids.reply();
        base::Result<nlohmann::ordered_json> status =
            restart_import_tools(config_operation(call.state()), key_import_services(call.state()), *ids);
        return status ? Reply::resolve(*status) : Reply::reject(status.error());
    });
}

}  // namespace varnel::app
