#include "app/purify_commands.hpp"

#include "app/contexts.hpp"
#include "app/state.hpp"
#include "clients/answering_client_files.hpp"
#include "clients/client_table.hpp"
#include "platform/answering_file_system.hpp"
#include "purify/codex_reset.hpp"
#include "purify/findings.hpp"
#include "purify/purify_backup.hpp"
#include "purify/purify_execution.hpp"
#include "purify/purify_scan.hpp"

namespace varnel::app {
namespace {

// Whether the files the purify reads and writes (Claude Desktop's, Codex's and CC Switch's)
// answer, asked before any lock: one that never answers would hold the command, and the locks it
// takes, for ever.
base::Status refuse_unanswering_purify_files() {
    if (base::Status answering = clients::refuse_unanswering_clients(clients::configured_client_ids());
        !answering)
        return answering;
    // Listing them looks into Claude Desktop's configuration library.
    const std::optional<std::vector<std::filesystem::path>> files =
        platform::answer_within_bound<std::vector<std::filesystem::path>>(purify::candidate_files,
                                                                          platform::file_system_answer_bound);
    if (!files) return clients::refuse_unanswering_place(purify::purify_config_library_dir().value_or("~"));
    if (const std::optional<std::filesystem::path> folder = purify::cc_switch_dir()) {
        std::vector<std::filesystem::path> all = *files;
        all.push_back(*folder);
        return clients::refuse_unanswering_place(clients::first_file_not_answering(all));
    }
    return clients::refuse_unanswering_place(clients::first_file_not_answering(*files));
}

Reply scan_command(const Invocation& call) {
    if (base::Status answering = refuse_unanswering_purify_files(); !answering)
        return Reply::reject(answering.error());
    return Reply::resolve(purify::write_purify_scan(purify::scan_purify_targets(*call.state().endpoints)));
}

Reply purify_command(const Invocation& call) {
    Arg<std::vector<std::string>> ids = call.args().text_list("ids");
    if (!ids) return ids.reply();
    if (base::Status answering = refuse_unanswering_purify_files(); !answering)
        return Reply::reject(answering.error());
    purify::PurifyContext context = purify_context(call.state());
    base::Result<purify::PurifyReport> report = purify::purify_environment(context, *ids);
    if (!report) return Reply::reject(report.error());
    return Reply::resolve(purify::write_purify_report(*report));
}

Reply reset_command(const Invocation& call) {
    if (base::Status answering = refuse_unanswering_purify_files(); !answering)
        return Reply::reject(answering.error());
    purify::PurifyContext context = purify_context(call.state());
    base::Result<purify::CodexResetReport> report = purify::reset_codex_environment(context);
    if (!report) return Reply::reject(report.error());
    return Reply::resolve(purify::write_codex_reset_report(*report));
}

Reply undo_command(const Invocation& call) {
    Arg<std::string> backup_id = call.args().text("backupId");
    if (!backup_id) return backup_id.reply();
    if (base::Status answering = refuse_unanswering_purify_files(); !answering)
        return Reply::reject(answering.error());
    purify::PurifyContext context = purify_context(call.state());
    base::Result<purify::CodexResetUndoReport> report =
        purify::undo_codex_environment_reset(context, *backup_id);
    if (!report) return Reply::reject(report.error());
    return Reply::resolve(purify::write_codex_reset_undo_report(*report));
}

}  // namespace

void register_purify_commands(CommandRegistry& registry, const CommandContexts&) {
    registry.add("scan_environment_purify", Runs::task, scan_command);
    registry.add("purify_environment", Runs::task, purify_command);
    registry.add("reset_codex_environment", Runs::task, reset_command);
    registry.add("undo_codex_environment_reset", Runs::task, undo_command);
}

}  // namespace varnel::app
