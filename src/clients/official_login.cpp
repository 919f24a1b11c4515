/*
 * Takes each named client off the relay in one of two ways: it puts back a backup picked by its
 * id, or else plans a removal, backs the files up and applies the plan. The clients are probed
 * first, then the operation lock and the client write lock are taken in that order and held to the
 * end. Clients are handled one by one, so a failure adds a warning and the loop goes on; an id
 * that is not a configured client is passed over without one.
 */
#include "clients/official_login.hpp"

#include <algorithm>

#include "clients/answering_client_files.hpp"
#include "clients/backups.hpp"
#include "clients/client_table.hpp"
#include "clients/client_write_lock.hpp"
#include "local_bridge/claude_slots.hpp"
#include "util/file_io.hpp"

namespace varnel::clients {
namespace {

// Never "official" or "uninstall": a later restore must not take this backup for the client's own.
constexpr const char* removal_backup_reason = "pre-sign-in-restore";

// The first match in the order of the summaries wins; the marker may stand anywhere in the id.
std::optional<std::string> restore_backup_id(const std::string& client_id) {
    for (const BackupSummary& summary : list_config_backup_summaries()) {
        if (summary.client_id != client_id) continue;
        if (summary.id.find("official") != std::string::npos ||
            summary.id.find("uninstall") != std::string::npos) {
            return summary.id;
        }
    }
    return std::nullopt;
}

}  // namespace

OfficialLoginRestoreResult restore_official_login(const relay::Endpoints& endpoints,
                                                  ConfigOperation operation,
                                                  const std::optional<std::vector<std::string>>& client_ids) {
    // No list means the configured clients, but a list that is given and empty means none: the
    // loop then does nothing.
    const std::vector<std::string> ids = client_ids.value_or(configured_client_ids());
    // Before the locks: a client whose files do not answer would hold them for ever.
    const std::vector<UnansweringClient> silent = clients_not_answering(ids);
    std::lock_guard lock(operation.lock);
    OfficialLoginRestoreResult result;
    // Without the write lock no client is touched, and the result holds this single warning.
    base::Result<ClientWriteLock> writer = lock_client_writes();
    if (!writer) {
        result.warnings.push_back(writer.error().message);
        return result;
    }
    const ClientContext context =
        build_client_context(endpoints, "", "", bridge::default_claude_desktop_models());
    for (const std::string& id : ids) {
        if (!is_configured_client(id)) continue;
        const auto unanswering =
            std::find_if(silent.begin(), silent.end(),
                         [&](const UnansweringClient& client) { return client.client_id == id; });
        if (unanswering != silent.end()) {
            result.warnings.push_back(util::shown_path(unanswering->place) +
                                      " does not answer (its file system is not responding): this client was "
                                      "left as it is");
            continue;
        }
        // A backup that fails to restore ends the matter for this client: the removal below is
        // tried only when there is no such backup.
        if (std::optional<std::string> backup = restore_backup_id(id)) {
            base::Result<std::vector<std::string>> restored = restore_config_backup_files(*backup, id);
            if (restored) {
                result.restored.push_back(id);
            } else {
                result.warnings.push_back(restored.error().message);
            }
            continue;
        }
        base::Result<ConfigPreview> preview = preview_client_removal(id, context);
        if (!preview) {
            result.warnings.push_back(preview.error().message);
            continue;
        }
        // An empty plan means there is nothing to remove, so the client is kept as it is and no
        // backup is made.
        if (preview->files.empty()) {
            result.kept.push_back(id);
            continue;
        }
        base::Result<const DesktopConfigurator*> configurator = configurator_for_client(id);
        // Made before the write and over the client's whole set of target files; when it fails the
        // client's files stay untouched.
        base::Result<BackupManifest> backup =
            create_config_backup(id, (*configurator)->target_files(), removal_backup_reason);
        if (!backup) {
            result.warnings.push_back(backup.error().message);
            continue;
        }
        std::vector<ConfigPreview> batch;
        // A batch of one keeps the clients independent: a failed write here does not undo those
        // already cleaned.
        batch.push_back(std::move(preview).value());
        base::Result<ApplyOutcome> applied = apply_config_previews(std::move(batch), {backup->id});
        if (applied) {
            result.cleaned.push_back(id);
        } else {
            result.warnings.push_back(applied.error().message);
        }
    }
    return result;
}

nlohmann::ordered_json write_official_login_result(const OfficialLoginRestoreResult& result) {
    nlohmann::ordered_json out;
    out["restored"] = result.restored;
    out["cleaned"] = result.cleaned;
    out["kept"] = result.kept;
    out["warnings"] = result.warnings;
    return out;
}

}  // namespace varnel::clients
