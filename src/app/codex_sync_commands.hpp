#pragma once

#include <functional>

#include "app/commands.hpp"
#include "app/contexts.hpp"
#include "codex_sync/history_context.hpp"

namespace varnel::app {

using HistoryContextOf = std::function<codex_sync::HistoryContext(const Invocation&)>;

// sync_codex_history, inspect_codex_history, save_codex_history_settings,
// restore_codex_history_backup and prune_codex_history_backups; codex_desktop_running for the
// dialogs that ask the user to close ChatGPT Desktop before a sync or a restore.
void register_codex_sync_commands(CommandRegistry& registry, const CommandContexts& contexts);

}  // namespace varnel::app
