#pragma once

// Each subsystem's part of the application state, handed to it as references into `state`;
// valid as long as the state is. Every context a command body or the start-up works with is
// built here.

#include <functional>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "auth/context.hpp"
#include "bridge_setup/context.hpp"
#include "clients/backup_owners.hpp"
#include "clients/backups.hpp"
#include "clients/key_import.hpp"
#include "clients/preview_apply.hpp"
#include "codex_sync/history_context.hpp"
#include "keys/context.hpp"
#include "model_sync/context.hpp"
#include "purchases/context.hpp"
#include "purify/context.hpp"
#include "tools/tool_actions.hpp"
#include "updater/context.hpp"

namespace varnel::app {

// Sign-out forgets the detected clients under detected_clients_lock, inside the session's write
// lock (the lock order of state.hpp).
auth::AuthContext auth_context(AppState& state);
keys::KeysContext keys_context(AppState& state);
bridge_setup::BridgeSetupContext bridge_setup_context(AppState& state);
// The model sync's part of the state, with the relay's own gateway as the only one a key goes to.
model_sync::ModelSyncContext model_sync_context(AppState& state);
purify::PurifyContext purify_context(AppState& state);
codex_sync::HistoryContext history_context_of_state(AppState& state);
codex_sync::HistoryContext codex_history_context(const Invocation& call);
// The tool actions' part of the state; progress goes out as the call's events.
tools::ToolActionContext tool_action_context(const Invocation& call);
// The purchases context over the session, the relay client and the embedded views of the state.
purchases::PurchasesContext purchases_context(const Invocation& call);
// The client configuration's part of the state; the agent model directory reads the managed
// Claude Desktop profile.
clients::ConfigCommandContext config_command_context(AppState& state);
clients::KeyImportServices key_import_services(AppState& state);
// The configuration-operation lock and the key import session it guards.
clients::ConfigOperation config_operation(AppState& state);
updater::UpdaterContext updater_context(const AppState& state);
// Whose backups the backup store restores, and so where a restore or the start-up recovery may
// write: the configured clients' rows, then the environment purify's.
clients::BackupOwners backup_owners();
// The owners a restore of this backup writes with, whichever button or start restores it: a backup
// whose record names its operation's change (a Codex reset's, an undo's safety backup) puts back
// only that change; any other is restored as backup_owners() restores it.
clients::BackupOwners backup_owners_for(const clients::BackupManifest& manifest);

// What the command bodies build their contexts with, and what they take from the layers above
// this one. Every register_*_commands takes it; tests replace the members they fake.
struct CommandContexts {
    std::function<model_sync::ModelSyncContext(AppState&)> model_sync = model_sync_context;
    std::function<codex_sync::HistoryContext(const Invocation&)> codex_history = codex_history_context;
    std::function<purchases::PurchasesContext(const Invocation&)> purchases = purchases_context;
};

}  // namespace varnel::app
