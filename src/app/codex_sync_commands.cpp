#include "app/codex_sync_commands.hpp"

#include "clients/running_client.hpp"
#include "codex_sync/answering_history_folders.hpp"
#include "codex_sync/codex_home.hpp"
#include "codex_sync/history_holders.hpp"
#include "codex_sync/inspection.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/settings_file.hpp"
#include "codex_sync/sync_operation.hpp"
#include "platform/answering_file_system.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"

namespace varnel::app {
namespace {

using namespace codex_sync;

const std::function<base::Result<HistorySyncOptions>(const nlohmann::json&)> options_reader =
    [](const nlohmann::json& value) { return read_history_options(util::JsonNode(value)); };

// The "options" argument; absent or null gives the defaults.
app::Arg<HistorySyncOptions> options_argument(const Invocation& call) {
    auto options = call.args().optional_record<HistorySyncOptions>("options", options_reader);
    if (!options) return app::ArgRefusal{options.refusal()};
    return options->value_or(HistorySyncOptions{});
}

// The page's event stream as this subsystem's progress sink.
class EventSinkProgress final : public HistoryProgressSink {
public:
    explicit EventSinkProgress(app::EventSink& events) : events_(events) {}
    void progress(const nlohmann::ordered_json& payload) override {
        events_.emit(history_progress_event, payload);
    }

private:
    app::EventSink& events_;
};

Reply report_reply(const base::Result<HistorySyncReport>& report) {
    if (!report) return Reply::reject(report.error());
    return Reply::resolve(write_history_report(*report));
}

Reply sync_command(const Invocation& call, const HistoryContextOf& context_of) {
    auto options = options_argument(call);
    if (!options) return options.reply();
    if (base::Status answering = refuse_unanswering_history_folders(codex_home_dir()); !answering)
        return Reply::reject(answering.error());
    EventSinkProgress progress(call.events());
    return report_reply(run_history_sync_operation(context_of(call), progress, codex_home_dir(), *options));
}

// The inspection, with what the start-up recovery of an interrupted run tells the page first
// among its warnings.
Reply inspect_command(const Invocation& call, const HistoryContextOf& context_of) {
    auto options = options_argument(call);
    if (!options) return options.reply();
    if (base::Status answering = refuse_unanswering_history_folders(codex_home_dir()); !answering)
        return Reply::reject(answering.error());
    const std::vector<std::string> notices = startup_recovery_notices(context_of(call));
    auto report = inspect_codex_history(codex_home_dir(), *options);
    if (report) report->warnings.insert(report->warnings.begin(), notices.begin(), notices.end());
    return report_reply(report);
}

Reply save_settings_command(const Invocation& call) {
    auto label = call.args().optional_text("stateLabel");
    if (!label) return label.reply();
    auto settings = call.args().record<HistorySyncOptions>("settings", options_reader);
    if (!settings) return settings.reply();
    if (base::Status answering = refuse_unanswering_history_folders(codex_home_dir()); !answering)
        return Reply::reject(answering.error());
    return app::reply_from(save_history_settings(codex_home_dir(), *settings, *label));
}

Reply restore_command(const Invocation& call, const HistoryContextOf& context_of) {
    auto backup_id = call.args().text("backupId");
    if (!backup_id) return backup_id.reply();
    auto options = options_argument(call);
    if (!options) return options.reply();
    if (base::Status answering = refuse_unanswering_history_folders(codex_home_dir()); !answering)
        return Reply::reject(answering.error());
    const HistoryContext context = context_of(call);
    wait_for_startup_recovery(context);
    auto restored = restore_history_backup(codex_home_dir(), *backup_id, *options);
    if (!restored) return Reply::reject(restored.error());
    clear_startup_recovery_notices(context);
    return Reply::resolve(write_restore_result(*restored));
}

Reply prune_command(const Invocation& call) {
    auto keep_count = call.args().record<std::uint64_t>(
        "keepCount", [](const nlohmann::json& value) { return util::read_u64(util::JsonNode(value)); });
    if (!keep_count) return keep_count.reply();
    if (base::Status answering = refuse_unanswering_history_folders(codex_home_dir()); !answering)
        return Reply::reject(answering.error());
    auto pruned = prune_history_backups(codex_home_dir(), *keep_count);
    if (!pruned) return Reply::reject(pruned.error());
    return Reply::resolve(write_prune_result(*pruned));
}

// Whether ChatGPT Desktop runs now, and which programs hold Codex's history files open, for the
// sync and restore dialogs, which ask the user to close them first: nothing here closes them.
// A history folder that does not answer is named as `notAnswering` (holders null): whether a program
// holds its files cannot be told, and "none" would let the page say nothing does.
Reply desktop_running_command(const Invocation&) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["running"] = clients::is_codex_desktop_running();
    const std::vector<std::filesystem::path> silent =
        platform::places_not_answering(history_folders(codex_home_dir()));
    if (!silent.empty()) {
        answer["holders"] = nullptr;
        answer["notAnswering"] = util::shown_path(silent.front());
        return Reply::resolve(answer);
    }
    nlohmann::ordered_json holders = nlohmann::ordered_json::array();
    for (const platform::FileHolder& holder : find_history_holders(codex_home_dir())) {
        holders.push_back({{"program", holder.program},
                           {"pid", holder.pid},
                           {"file", util::shown_path(holder.file)},
                           {"isCodex", is_codex_program(holder.program)}});
    }
    answer["holders"] = std::move(holders);
    return Reply::resolve(answer);
}

}  // namespace

void register_codex_sync_commands(CommandRegistry& registry, const CommandContexts& contexts) {
    const HistoryContextOf& context_of = contexts.codex_history;
    registry.add("sync_codex_history", Runs::task,
                 [context_of](const Invocation& call) { return sync_command(call, context_of); });
    registry.add("inspect_codex_history", Runs::task,
                 [context_of](const Invocation& call) { return inspect_command(call, context_of); });
    registry.add("save_codex_history_settings", Runs::task, save_settings_command);
    registry.add("restore_codex_history_backup", Runs::task,
                 [context_of](const Invocation& call) { return restore_command(call, context_of); });
    registry.add("prune_codex_history_backups", Runs::task, prune_command);
    registry.add("codex_desktop_running", Runs::task, desktop_running_command);
}

}  // namespace varnel::app
