/*
 * Carries one import of an API key through a session kept in operation.import_session.
 * prepare_key_import opens it, finish_import closes it once the key's use is recorded, and
 * cancel_key_import drops it; the other two operations read it. The session is touched under
 * operation.lock, while the token and key are fetched outside that lock. It starts with no
 * clients, and check_import_targets refuses to finish or restart until its list equals the
 * caller's. A successful finish leaves a JSON record of which key went to which client and
 * configuration location.
 */
#include "clients/key_import.hpp"

#include <algorithm>
#include <set>

#include "clients/backups.hpp"
#include "clients/client_table.hpp"
#include "clients/json_files.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"

namespace varnel::clients {
namespace {

// The reply shared by preparing and restarting an import. The record is taken by value so it can
// be moved into its summary, which is what the reply carries. Keys come out in the order set here.
nlohmann::ordered_json import_status(std::int64_t key_id, const std::string& stage,
                                     const std::vector<std::string>& client_ids, keys::KeyRecord record) {
    nlohmann::ordered_json out;
    out["keyId"] = key_id;
    out["stage"] = stage;
    out["clientIds"] = client_ids;
    out["key"] = keys::write_key_summary(keys::key_summary_from_record(std::move(record)));
    out["models"] = nlohmann::ordered_json::array();
    out["ready"] = true;
    return out;
}

// The field names must stay the same as in write_attributions, or entries already on disk no
// longer load.
base::Result<KeyAttribution> read_attribution(const util::JsonNode& node) {
    util::RecordReader r(node, "KeyAttribution", {{"clientId"}, {"target"}, {"keyId"}});
    KeyAttribution entry;
    r.required("clientId", entry.client_id);
    r.required("target", entry.target);
    r.required("keyId", entry.key_id);
    if (!r.ok()) return r.error();
    return entry;
}

std::string write_attributions(const std::vector<KeyAttribution>& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const KeyAttribution& entry : entries) {
        nlohmann::ordered_json item;
        item["clientId"] = entry.client_id;
        item["target"] = entry.target;
        item["keyId"] = entry.key_id;
        out.push_back(std::move(item));
    }
    // A target is a path and may hold bytes that are not UTF-8; the replace handler substitutes
    // them where dump would otherwise throw.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One read-modify-write of the file for one client.
base::Status record_attribution(const KeyAttribution& attribution) {
    // Done before the write, because write_file_atomically would also make a missing folder, but
    // with default permissions.
    if (base::Status made = util::create_private_dir(config_backups_dir()); !made) return made;
    const std::filesystem::path path = key_attributions_path();
    std::vector<KeyAttribution> entries;
    base::Result<std::optional<std::string>> text = read_optional_text_file(path);
    if (!text) return std::move(text).error();
    if (text->has_value()) {
        // Text that does not parse as a list of attributions counts as no entries, and the write
        // below replaces it. A file that cannot be read as UTF-8 text has already stopped the call
        // above.
        base::Result<util::JsonDocument> document = util::parse_json_document(**text);
        if (document) {
            base::Result<std::vector<KeyAttribution>> read =
                util::read_list(document->root(), read_attribution);
            if (read) entries = std::move(read).value();
        }
    }
    // Client and target together identify an entry. Importing key 5 where key 3 was recorded for
    // the same pair leaves one entry, with key 5, at the end of the list; the same client with
    // another target keeps its own.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const KeyAttribution& entry) {
                                     return entry.client_id == attribution.client_id &&
                                            entry.target == attribution.target;
                                 }),
                  entries.end());
    entries.push_back(attribution);
    return write_file_atomically(path, write_attributions(entries));
}

}  // namespace

std::filesystem::path key_attributions_path() {
    return config_backups_dir() / "key-attributions.json";
}

// Succeeds when both lists name the same set of clients, in whatever order. An empty request is
// refused, and so is a repeated id: {a, a} has size 2 but its set has 1. With equal sizes, finding
// each requested id among the written ones proves the sets equal; {a} against a written {a, b}
// already fails on size.
base::Status check_import_targets(const keys::KeyImportContext& context,
                                  const std::vector<std::string>& client_ids) {
    const std::set<std::string> given(client_ids.begin(), client_ids.end());
    const std::set<std::string> written(context.client_ids.begin(), context.client_ids.end());
    if (client_ids.empty() || given.size() != client_ids.size() || written.size() != client_ids.size() ||
        !std::all_of(client_ids.begin(), client_ids.end(),
                     [&](const std::string& id) { return written.count(id) > 0; })) {
        return base::tool_failure("导入目标与实际写入结果不一致，无法记录成功，请重新检测配置。");
    }
    return {};
}

base::Result<nlohmann::ordered_json> prepare_key_import(ConfigOperation operation,
                                                        const KeyImportServices& services,
                                                        std::int64_t key_id) {
    if (key_id < 1)
        return base::new_command_error(base::ErrorCode::invalid_input, "The API key ID is invalid.");
    base::Result<std::string> token = services.access_token();
    if (!token) return std::move(token).error();
    base::Result<keys::KeyRecord> record = services.fetch_key(*token, key_id);
    // The cause of a failed fetch is replaced by one general message, whereas a token error above
    // is passed on unchanged.
    if (!record) {
        return base::new_command_error(base::ErrorCode::invalid_input,
                                       "The API key requested for import is unavailable.");
    }
    // Taken after both service calls, so a slow one does not hold up other users of the operation.
    // The test for an open session and its assignment share this lock; otherwise two concurrent
    // calls could both find none and the second would overwrite the first.
    std::lock_guard lock(operation.lock);
    if (operation.import_session) return base::tool_failure("已有客户端配置正在进行，请先完成或取消后再试。");
    operation.import_session = keys::KeyImportContext{key_id, "local", {}};
    return import_status(key_id, "local", configured_client_ids(), std::move(record).value());
}

base::Result<std::vector<std::string>> finish_import(ConfigOperation operation,
                                                     const std::vector<std::string>& client_ids) {
    // Held to the end, so the attribution file's read-modify-write cycles are not interleaved with
    // another finish on the same lock.
    std::lock_guard lock(operation.lock);
    if (!operation.import_session) return base::tool_failure("没有有效的导入上下文，请重新生成配置预览。");
    if (base::Status matches = check_import_targets(*operation.import_session, client_ids); !matches) {
        return matches.error();
    }
    std::vector<std::string> targets;
    // A failure partway returns with the session still open and the earlier clients recorded.
    // Calling again with the same list is possible, since an entry for the same client and target
    // is replaced, not doubled.
    for (const std::string& client_id : client_ids) {
        base::Result<const DesktopConfigurator*> configurator = configurator_for_client(client_id);
        if (!configurator) return std::move(configurator).error();
        const std::string target = path_text((*configurator)->config_location());
        if (base::Status recorded =
                record_attribution(KeyAttribution{client_id, target, operation.import_session->key_id});
            !recorded) {
            return recorded.error();
        }
        targets.push_back(target);
    }
    // Reached after the last client is recorded; from here a new import can be prepared.
    operation.import_session.reset();
    return targets;
}

// Tells whether there was something to cancel; without a session the reset changes nothing.
// Attributions already written stay.
bool cancel_key_import(ConfigOperation operation) {
    std::lock_guard lock(operation.lock);
    const bool was_open = operation.import_session.has_value();
    operation.import_session.reset();
    return was_open;
}

// Returns a copy made under the lock. An empty list means either no session or one whose clients
// are not yet set.
std::vector<std::string> running_import_tools(ConfigOperation operation) {
    std::lock_guard lock(operation.lock);
    return operation.import_session ? operation.import_session->client_ids : std::vector<std::string>();
}

base::Result<nlohmann::ordered_json> restart_import_tools(ConfigOperation operation,
                                                          const KeyImportServices& services,
                                                          const std::vector<std::string>& client_ids) {
    std::int64_t key_id = 0;
    std::string stage;
    {
        // This scope copies the id and stage out and releases the lock before the service calls.
        // The session may be closed meanwhile; the reply then still describes the copied values.
        // The session itself is left unchanged.
        std::lock_guard lock(operation.lock);
        if (!operation.import_session) return base::tool_failure("import context lock failed");
        if (base::Status matches = check_import_targets(*operation.import_session, client_ids); !matches) {
            return matches.error();
        }
        key_id = operation.import_session->key_id;
        stage = operation.import_session->stage;
    }
    base::Result<std::string> token = services.access_token();
    if (!token) return std::move(token).error();
    base::Result<keys::KeyRecord> record = services.fetch_key(*token, key_id);
    if (!record) return std::move(record).error();
    return import_status(key_id, stage, client_ids, std::move(record).value());
}

}  // namespace varnel::clients
