#include "keys/commands.hpp"

#include "keys/key_lifecycle.hpp"
#include "keys/key_list.hpp"
#include "keys/model_commands.hpp"
#include "keys/workspace_cache.hpp"

namespace varnel::keys {
namespace {

using app::Invocation;
using app::Reply;
using app::Runs;

// A result written by its record's writer.
template <typename T, typename Writer>
Reply reply_with(const base::Result<T>& result, Writer write) {
    if (!result) return Reply::reject(result.error());
    return Reply::resolve(write(result.value()));
}

Reply sync_keys_command(const Invocation& call) {
    return reply_with(sync_keys(call.state()), write_key_summaries);
}

Reply list_key_groups_command(const Invocation& call) {
    return reply_with(list_key_groups(call.state()), write_key_groups);
}

Reply list_import_models_command(const Invocation& call) {
    app::Arg<std::int64_t> key_id = call.args().integer("keyId");
    if (!key_id) return key_id.reply();
    return reply_with(list_import_models(call.state(), relay_context(call.state()), *key_id),
                      write_import_models);
}

Reply list_agent_models_command(const Invocation& call, ManagedProfileReader profile_reader) {
    app::Arg<std::int64_t> key_id = call.args().integer("keyId");
    if (!key_id) return key_id.reply();
    app::Arg<std::string> client_id = call.args().text("clientId");
    if (!client_id) return client_id.reply();
    return reply_with(
        list_agent_models(call.state(), directory_inputs(call.state(), profile_reader), *key_id, *client_id),
        write_agent_model_directory);
}

Reply copy_api_key_command(const Invocation& call) {
    app::Arg<std::int64_t> id = call.args().integer("id");
    if (!id) return id.reply();
    return reply_with(copy_api_key(call.state(), *id),
                      [](const std::string& key) { return nlohmann::ordered_json(key); });
}

Reply delete_api_key_command(const Invocation& call) {
    app::Arg<std::int64_t> id = call.args().integer("id");
    if (!id) return id.reply();
    return app::reply_from(delete_api_key(call.state(), *id));
}

Reply create_api_key_command(const Invocation& call) {
    app::Arg<CreateKeyRequest> request =
        call.args().record<CreateKeyRequest>("request", read_create_key_request);
    if (!request) return request.reply();
    return reply_with(create_api_key(call.state(), *request), write_key_record);
}

Reply update_api_key_command(const Invocation& call) {
    app::Arg<UpdateKeyRequest> request =
        call.args().record<UpdateKeyRequest>("request", read_update_key_request);
    if (!request) return request.reply();
    return reply_with(update_api_key(call.state(), *request), write_key_record);
}

Reply load_workspace_cache_command(const Invocation& call) {
    return reply_with(load_workspace_cache(call.state()), write_workspace_cache_entry);
}

}  // namespace

void register_keys_commands(app::CommandRegistry& registry, ManagedProfileReader profile_reader) {
    registry.add("sync_keys", Runs::task, sync_keys_command);
    registry.add("list_key_groups", Runs::task, list_key_groups_command);
    registry.add("list_import_models", Runs::task, list_import_models_command);
    registry.add("list_agent_models", Runs::task, [profile_reader](const Invocation& call) {
        return list_agent_models_command(call, profile_reader);
    });
    registry.add("copy_api_key", Runs::task, copy_api_key_command);
    registry.add("delete_api_key", Runs::task, delete_api_key_command);
    registry.add("create_api_key", Runs::task, create_api_key_command);
    registry.add("update_api_key", Runs::task, update_api_key_command);
    registry.add("load_workspace_cache", Runs::task, load_workspace_cache_command);
}

}  // namespace varnel::keys
