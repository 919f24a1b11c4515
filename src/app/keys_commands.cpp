#include "app/keys_commands.hpp"

#include "app/contexts.hpp"
#include "clients/managed_profile.hpp"
#include "keys/key_lifecycle.hpp"
#include "keys/key_list.hpp"
#include "keys/model_commands.hpp"
#include "keys/workspace_cache.hpp"

namespace varnel::app {
namespace {

Reply sync_keys_command(const Invocation& call) {
    return reply_with(keys::sync_keys(keys_context(call.state())), keys::write_key_summaries);
}

Reply list_key_groups_command(const Invocation& call) {
    return reply_with(keys::list_key_groups(keys_context(call.state())), keys::write_key_groups);
}

Reply list_import_models_command(const Invocation& call) {
    Arg<std::int64_t> key_id = call.args().integer("keyId");
    if (!key_id) return key_id.reply();
    const keys::KeysContext context = keys_context(call.state());
    return reply_with(keys::list_import_models(context, keys::relay_context(context), *key_id),
                      keys::write_import_models);
}

Reply list_agent_models_command(const Invocation& call) {
    Arg<std::int64_t> key_id = call.args().integer("keyId");
    if (!key_id) return key_id.reply();
    Arg<std::string> client_id = call.args().text("clientId");
    if (!client_id) return client_id.reply();
    const keys::KeysContext context = keys_context(call.state());
    return reply_with(keys::list_agent_models(
                          context, keys::directory_inputs(context, clients::read_managed_profile_models),
                          *key_id, *client_id),
                      keys::write_agent_model_directory);
}

Reply copy_api_key_command(const Invocation& call) {
    Arg<std::int64_t> id = call.args().integer("id");
    if (!id) return id.reply();
    // With "rotate" false a key whose text the relay no longer holds answers null, so the page can
    // ask before a rotation replaces the text that clients may still use.
    Arg<std::optional<bool>> rotate = call.args().optional_boolean("rotate");
    if (!rotate) return rotate.reply();
    const keys::KeysContext context = keys_context(call.state());
    if (rotate->value_or(true)) {
        return reply_with(keys::copy_api_key(context, *id),
                          [](const std::string& key) { return nlohmann::ordered_json(key); });
    }
    return reply_with(keys::held_api_key_text(context, *id), [](const std::optional<std::string>& key) {
        return key ? nlohmann::ordered_json(*key) : nlohmann::ordered_json(nullptr);
    });
}

Reply delete_api_key_command(const Invocation& call) {
    Arg<std::int64_t> id = call.args().integer("id");
    if (!id) return id.reply();
    return reply_from(keys::delete_api_key(keys_context(call.state()), *id));
}

Reply create_api_key_command(const Invocation& call) {
    Arg<keys::CreateKeyRequest> request =
        call.args().record<keys::CreateKeyRequest>("request", keys::read_create_key_request);
    if (!request) return request.reply();
    return reply_with(keys::create_api_key(keys_context(call.state()), *request), keys::write_key_record);
}

Reply update_api_key_command(const Invocation& call) {
    Arg<keys::UpdateKeyRequest> request =
        call.args().record<keys::UpdateKeyRequest>("request", keys::read_update_key_request);
    if (!request) return request.reply();
    return reply_with(keys::update_api_key(keys_context(call.state()), *request), keys::write_key_record);
}

Reply load_workspace_cache_command(const Invocation& call) {
    return reply_with(keys::load_workspace_cache(keys_context(call.state())),
                      keys::write_workspace_cache_entry);
}

}  // namespace

void register_keys_commands(CommandRegistry& registry, const CommandContexts&) {
    registry.add("sync_keys", Runs::task, sync_keys_command);
    registry.add("list_key_groups", Runs::task, list_key_groups_command);
    registry.add("list_import_models", Runs::task, list_import_models_command);
    registry.add("list_agent_models", Runs::task, list_agent_models_command);
    registry.add("copy_api_key", Runs::task, copy_api_key_command);
    registry.add("delete_api_key", Runs::task, delete_api_key_command);
    registry.add("create_api_key", Runs::task, create_api_key_command);
    registry.add("update_api_key", Runs::task, update_api_key_command);
    registry.add("load_workspace_cache", Runs::task, load_workspace_cache_command);
}

}  // namespace varnel::app
