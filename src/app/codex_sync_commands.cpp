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

Reply work_reply(const base::Result<nlohmann::ordered_json>& answer) {
    if (!answer) return Reply::reject(answer.error());
    return Reply::resolve(*answer);
}

// One piece of history work for the worker, with the options as the engine reads them.
HistoryRequest history_request(std::string work, nlohmann::json arguments = nlohmann::json::object()) {
    return HistoryRequest{std::move(work), codex_home_dir(), std::move(arguments)};
}

nlohmann::json options_arguments(const HistorySyncOptions& options) {
    return {{"options", write_history_options(options)}};
}

Reply sync_command(const Invocation& call, const HistoryContextOf& context_of) {
    auto options = options_argument(call);
    if (!options) return options.reply();
    if (base::Status answering = refuse_unanswering_history_folders(codex_home_dir()); !answering)
        return Reply::reject(answering.error());
    EventSinkProgress progress(call.events());
    return work_reply(run_history_sync_operation(context_of(call), progress, codex_home_dir(), *options));
}

// The inspection, with what the start-up recovery of an interrupted run tells the page first
// among its warnings.
Reply inspect_command(const Invocation& call, const HistoryContextOf& context_of) {
    auto options = options_argument(call);
    if (!options) return options.reply();
    if (base::Status answering = refuse_unanswering_history_folders(codex_home_dir()); !answering)
        return Reply::reject(answering.error());
    const HistoryContext context = context_of(call);
    const std::vector<std::string> notices = startup_recovery_notices(context);
    auto report = run_history_work(context.worker, history_request("inspect", options_arguments(*options)));
    if (report && report->contains("warnings") && (*report)["warnings"].is_array()) {
        const nlohmann::ordered_json first(notices);
        auto& warnings = (*report)["warnings"];
        warnings.insert(warnings.begin(), first.begin(), first.end());
    }
    return work_reply(report);
}

Reply save_settings_command(const Invocation& call, const HistoryContextOf& context_of) {
    auto label = call.args().optional_text("stateLabel");
    if (!label) return label.reply();
    auto settings = call.args().record<HistorySyncOptions>("settings", options_reader);
    if (!settings) return settings.reply();
    if (base::Status answering = refuse_unanswering_history_folders(codex_home_dir()); !answering)
        return Reply::reject(answering.error());
    nlohmann::json arguments = {{"settings", write_history_options(*settings)}};
    if (*label) arguments["stateLabel"] = **label;
    return work_reply(run_history_work(context_of(call).worker, history_request("save-settings", arguments)));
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
    nlohmann::json arguments = options_arguments(*options);
    arguments["backupId"] = *backup_id;
    auto restored = run_history_work(context.worker, history_request("restore", arguments));
    if (!restored) return Reply::reject(restored.error());
    clear_startup_recovery_notices(context);
    return Reply::resolve(*restored);
}

Reply prune_command(const Invocation& call, const HistoryContextOf& context_of) {
    auto keep_count = call.args().record<std::uint64_t>(
        "keepCount", [](const nlohmann::json& value) { return util::read_u64(util::JsonNode(value)); });
    if (!keep_count) return keep_count.reply();
    if (base::Status answering = refuse_unanswering_history_folders(codex_home_dir()); !answering)
        return Reply::reject(answering.error());
    return work_reply(
        run_history_work(context_of(call).worker, history_request("prune", {{"keepCount", *keep_count}})));
}

// How long the status may look before it answers that it could not tell.
constexpr std::chrono::milliseconds status_bound{8000};

// Whether ChatGPT Desktop runs now, and which programs hold Codex's history files open. A place
// whose file system does not answer (a history folder, a link in it into a hung mount) is named as
// `notAnswering` (holders null): whether a program holds its files cannot be told, and "none" would
// let the page say nothing does.
nlohmann::ordered_json desktop_status(const std::filesystem::path& home) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["running"] = clients::is_codex_desktop_running();
    std::vector<std::filesystem::path> silent = platform::places_not_answering(history_folders(home));
    std::vector<platform::FileHolder> held;
    if (silent.empty()) held = find_history_holders(home, "/proc", &silent);
    if (!silent.empty()) {
        answer["holders"] = nullptr;
        answer["notAnswering"] = util::shown_path(silent.front());
        return answer;
    }
    nlohmann::ordered_json holders = nlohmann::ordered_json::array();
    for (const platform::FileHolder& holder : held) {
        holders.push_back({{"program", holder.program},
                           {"pid", holder.pid},
                           {"file", util::shown_path(holder.file)},
                           {"isCodex", is_codex_program(holder.program)}});
    }
    answer["holders"] = std::move(holders);
    return answer;
}

// For the sync and restore dialogs, which ask the user to close those programs first: nothing here
// closes them. The look runs on a thread that can be left behind, so a wait on a hung mount or on a
// process stuck in one never keeps a command thread: past the bound the answer is that it could
// not be told (`notTold`).
Reply desktop_running_command(const Invocation&) {
    const std::filesystem::path home = codex_home_dir();
    std::optional<nlohmann::ordered_json> answer = platform::answer_within_bound<nlohmann::ordered_json>(
        [home] { return desktop_status(home); }, status_bound);
    if (answer) return Reply::resolve(*answer);
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
    unknown["running"] = nullptr;
    unknown["holders"] = nullptr;
    unknown["notTold"] = true;
    return Reply::resolve(unknown);
}

}  // namespace

void register_codex_sync_commands(CommandRegistry& registry, const CommandContexts& contexts) {
    const HistoryContextOf& context_of = contexts.codex_history;
    registry.add("sync_codex_history", Runs::task,
                 [context_of](const Invocation& call) { return sync_command(call, context_of); });
    registry.add("inspect_codex_history", Runs::task,
                 [context_of](const Invocation& call) { return inspect_command(call, context_of); });
    registry.add("save_codex_history_settings", Runs::task,
                 [context_of](const Invocation& call) { return save_settings_command(call, context_of); });
    registry.add("restore_codex_history_backup", Runs::task,
                 [context_of](const Invocation& call) { return restore_command(call, context_of); });
    registry.add("prune_codex_history_backups", Runs::task,
                 [context_of](const Invocation& call) { return prune_command(call, context_of); });
    registry.add("codex_desktop_running", Runs::task, desktop_running_command);
}

}  // namespace varnel::app
