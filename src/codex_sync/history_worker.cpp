/*
 * Does one piece of history work, either in this process or in a watched child, and carries
 * request and answer between the two as JSON. The calling side writes the request, hands it to the
 * child and turns the output, or the reason it was killed, into a result. The child's side reads
 * the request, goes through the same dispatch as the in-process path, and answers with an object
 * holding "value" or "error". The two formats must stay in step: write_request with read_request,
 * and the answer serve_history_request builds with read_answer.
 */
#include "codex_sync/history_worker.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "base/place_report.hpp"
#include "codex_sync/history_options.hpp"
#include "codex_sync/inspection.hpp"
#include "codex_sync/interrupted_runs.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/provider_sync.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/settings_file.hpp"
#include "platform/worker_process.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// How the page names each piece of work in an answer.
std::string work_name(std::string_view work) {
    // A name not listed here, not only "save-settings", comes out as the saving of the settings,
    // so a new kind of work needs a line of its own.
    if (work == "sync") return "sync";
    if (work == "restore") return "restore";
    if (work == "recover") return "recovery of an interrupted run";
    if (work == "inspect") return "inspection";
    if (work == "prune") return "removal of old backups";
    return "saving of the settings";
}

// The program and its worker are one build: a request it cannot take is a fault of ours.
base::CommandError unreadable_request() {
    return base::tool_failure("the history worker got a request it cannot read");
}

// Absent or null options mean the defaults; anything else must pass the reader, whose error goes
// back to the caller.
base::Result<HistorySyncOptions> options_of(const nlohmann::json& arguments) {
    auto member = arguments.find("options");
    if (member == arguments.end() || member->is_null()) return HistorySyncOptions{};
    return read_history_options(util::JsonNode(*member));
}

// A missing member and one that is not a string both read as empty text, without an error: a
// restore request lacking "backupId" goes on with an empty id.
std::string text_member(const nlohmann::json& arguments, const char* name) {
    auto member = arguments.find(name);
    return member != arguments.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// Recovery, pruning and saving come first because they take no "options"; what is left shares one
// reading of them. Each branch returns either the failing step's own error or the JSON the page
// gets.
base::Result<nlohmann::ordered_json> do_history_work(const HistoryRequest& request, const StageHook& hook) {
    const nlohmann::json& arguments = request.arguments;
    const fs::path& home = request.codex_home;
    // Recovery has no error result: what it could not finish is told in its notices, and with
    // nothing to recover the answer is an empty array.
    if (request.work == "recover") {
        nlohmann::ordered_json notices = recover_interrupted_history(home);
        return notices;
    }
    if (request.work == "prune") {
        auto keep = arguments.find("keepCount");
        if (keep == arguments.end()) return unreadable_request();
        auto keep_count = util::read_u64(util::JsonNode(*keep));
        if (!keep_count) return keep_count.error();
        auto pruned = prune_history_backups(home, *keep_count);
        if (!pruned) return pruned.error();
        return write_prune_result(*pruned);
    }
    if (request.work == "save-settings") {
        auto settings = arguments.find("settings");
        if (settings == arguments.end()) return unreadable_request();
        auto read = read_history_options(util::JsonNode(*settings));
        if (!read) return read.error();
        // Stays unset when "stateLabel" is missing or not a string; neither refuses the request.
        // The contains() check must come first, since the const operator[] of the JSON library
        // requires the key to exist.
        std::optional<std::string> label;
        if (arguments.contains("stateLabel") && arguments["stateLabel"].is_string())
            label = arguments["stateLabel"].get<std::string>();
        return save_history_settings(home, *read, label);
    }
    // An unknown kind of work gets this far too, so unreadable options are reported before the
    // unknown name is.
    auto options = options_of(arguments);
    if (!options) return options.error();
    if (request.work == "sync") {
        auto report = run_provider_sync(home, *options, hook);
        if (!report) return report.error();
        return write_history_report(*report);
    }
    if (request.work == "inspect") {
        auto report = inspect_codex_history(home, *options);
        if (!report) return report.error();
        return write_history_report(*report);
    }
    if (request.work == "restore") {
        auto restored = restore_history_backup(home, text_member(arguments, "backupId"), *options, hook);
        if (!restored) return restored.error();
        return write_restore_result(*restored);
    }
    return unreadable_request();
}

// Work that ends in an exception answers it as its error instead of ending the process.
base::Result<nlohmann::ordered_json> do_caught_history_work(const HistoryRequest& request,
                                                            const StageHook& hook) {
    // For a sync that throws "disk full" the answer reads "task history-sync panicked: disk full";
    // something thrown that is not a std::exception has no text to add.
    const std::string panicked = "task history-" + request.work + " panicked";
    try {
        return do_history_work(request, hook);
    } catch (const std::exception& error) {
        return base::tool_failure(panicked + ": " + error.what());
    } catch (...) {
        return base::tool_failure(panicked);
    }
}

nlohmann::json write_request(const HistoryRequest& request) {
    // Each inner pair starts with a string, which makes the JSON library build an object from
    // these braces and not an array.
    return {
        {"work", request.work}, {"codexHome", request.codex_home.string()}, {"arguments", request.arguments}};
}

// Text that did not parse arrives as a discarded value, which is not an object, so it is refused
// by the same test as a request lacking "work" or "codexHome".
std::optional<HistoryRequest> read_request(const nlohmann::json& text) {
    if (!text.is_object() || !text.contains("work") || !text["work"].is_string() ||
        !text.contains("codexHome") || !text["codexHome"].is_string())
        return std::nullopt;
    HistoryRequest request;
    request.work = text["work"].get<std::string>();
    request.codex_home = text["codexHome"].get<std::string>();
    // Arguments of another type are dropped and the default empty object stays, so the work can
    // look members up in an object.
    if (text.contains("arguments") && text["arguments"].is_object()) request.arguments = text["arguments"];
    return request;
}

// Turns a code's text back by comparing it with what error_code_text writes for each listed code.
// A code not in the list is not recognised, and read_answer then keeps the one tool_failure gave.
std::optional<base::ErrorCode> error_code_named(std::string_view text) {
    for (base::ErrorCode code :
         {base::ErrorCode::invalid_input, base::ErrorCode::network, base::ErrorCode::session,
          base::ErrorCode::credential, base::ErrorCode::tool_operation_failed, base::ErrorCode::configuration,
          base::ErrorCode::application_update_target}) {
        if (base::error_code_text(code) == text) return code;
    }
    return std::nullopt;
}

// What is left of work that ended before its end, said of that work alone: only a sync, a restore
// or a recovery leaves a run for the next one to finish.
std::string after_ending(std::string_view work) {
    if (work == "sync" || work == "restore" || work == "recover")
        return "The next sync or restore finishes or rolls back what it began.";
    if (work == "prune") return "A backup it had begun to remove is removed by the next sync or restore.";
    if (work == "save-settings") return "The settings may not have been saved.";
    return "Nothing was changed.";
}

// Why the work gave no answer: its process ended, or what it wrote could not be read.
enum class NoAnswer { ended, unread };

// For "prune" and a process that ended: "The removal of old backups ended before it answered: its
// process ended. A backup it had begun to remove is removed by the next sync or restore."
base::CommandError ended_without_answer(const std::string& work, NoAnswer why) {
    const std::string said = why == NoAnswer::ended
                                 ? " ended before it answered: its process ended. "
                                 : " ended before it answered: its output could not be read. ";
    return base::tool_failure("The " + work_name(work) + said + after_ending(work));
}

// The worker's answer back into a result; an answer that is not one is the worker's fault.
base::Result<nlohmann::ordered_json> read_answer(const std::string& output, const std::string& work) {
    // The last argument turns parse exceptions off: empty or cut output gives a discarded value,
    // fails both tests below and ends as a missing answer.
    const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(output, nullptr, false);
    // The presence of "value" decides, not its content: an empty array from a recovery is a full
    // answer.
    if (answer.is_object() && answer.contains("value")) return answer["value"];
    if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
        const auto& error = answer["error"];
        // Starts from a plain tool failure, so an error lacking some members still gives a usable
        // one: an empty message, the tool failure's code, not retryable, no stage.
        base::CommandError read = base::tool_failure(error.value("message", std::string()));
        if (auto code = error_code_named(error.value("code", std::string()))) read.code = *code;
        read.retryable = error.value("retryable", false);
        if (error.contains("stage") && error["stage"].is_string())
            read.stage = error["stage"].get<std::string>();
        return read;
    }
    return ended_without_answer(work, NoAnswer::ended);
}

// What became of stopped work; `ended` when its process is gone, `at_place` when the answer names
// the folder it waits on. Only a sync, a restore or a recovery holds the history's locks.
std::string stopped_outcome(std::string_view work, bool ended, bool at_place = true) {
    const std::string the_work = "the " + work_name(work);
    if (ended) return the_work + " was stopped. " + after_ending(work);
    const bool holds_locks = work == "sync" || work == "restore" || work == "recover";
    // Without a folder named earlier in the message the text cannot speak of "that folder".
    // watch_error asks for this form; stopped_error, whose message begins with the folder, takes
    // the other.
    if (!at_place) {
        if (holds_locks)
            return the_work +
                   " was stopped, but its process has not ended yet and holds the history's locks until it "
                   "does. " +
                   after_ending(work);
        return the_work + " was stopped, but its process has not ended yet. " + after_ending(work);
    }
    if (holds_locks)
        return the_work +
               " was stopped, but its process waits on that folder and holds the history's locks until the "
               "folder answers or is unmounted. " +
               after_ending(work);
    return the_work +
           " was stopped, but its process waits on that folder until the folder answers or is unmounted. " +
           after_ending(work);
}

// A stopped sync whose process is gone reads, after the folder's name: "stopped answering during
// the sync (its file system is not responding): the sync was stopped. The next sync or restore
// finishes or rolls back what it began."
base::CommandError stopped_error(const std::string& work, const fs::path& place, bool ended) {
    return base::tool_failure(util::shown_path(place) + " stopped answering during the " + work_name(work) +
                              " (its file system is not responding): " + stopped_outcome(work, ended));
}

// Rounds up and gives at least 1, so a short bound is never told as 0 seconds: 1500 ms gives 2499
// / 1000 = 2, and 0 ms gives 0, raised to 1. The default bounds read as 5 and 7200.
std::string whole_seconds(std::chrono::milliseconds bound) {
    return std::to_string(std::max<std::int64_t>(1, (bound.count() + 999) / 1000));
}

// The watch's reason in words; a worker stalled where it said is named by that place.
base::CommandError watch_error(const std::string& work, const HistoryWorker& worker,
                               const platform::WorkerProcessEnd& end) {
    // A missing exit code means the process has not been seen to end, and the message then says
    // that it may still hold the locks.
    const bool ended = end.exit_code.has_value();
    const std::string outcome = stopped_outcome(work, ended, /*at_place=*/false);
    switch (end.stop) {
        case platform::WorkerStop::suspended:
            return base::tool_failure("The history worker was suspended (stopped by a signal) during the " +
                                      work_name(work) + " for more than " +
                                      whole_seconds(worker.stall_bound) + " seconds: " + outcome);
        case platform::WorkerStop::overran:
            return base::tool_failure("The " + work_name(work) + " ran for more than " +
                                      whole_seconds(worker.overall_bound) + " seconds: " + outcome);
        case platform::WorkerStop::stalled:
            // With a known place stopped_error words the outcome itself, in the form that refers
            // to the folder.
            if (!end.place.empty()) return stopped_error(work, end.place, ended);
            return base::tool_failure(
                "The " + work_name(work) + " waited for more than " + whole_seconds(worker.stall_bound) +
                " seconds without going on (its file system is not responding): " + outcome);
        default:
            // A kill for a reason other than the three above is told as output that could not be
            // read.
            return ended_without_answer(work, NoAnswer::unread);
    }
}

}  // namespace

base::Result<nlohmann::ordered_json> run_history_work(const HistoryWorker& worker,
                                                      const HistoryRequest& request, const StageHook& hook) {
    // A hook is a function of this process and cannot be sent to another, so it forces the work to
    // run here, where neither time bound applies.
    if (worker.command.empty() || hook) return do_caught_history_work(request, hook);
    platform::WorkerProcessWatch process_watch;
    process_watch.stall_bound = worker.stall_bound;
    process_watch.overall_bound = worker.overall_bound;
    auto ended = platform::run_worker_process(worker.command, worker.environment,
                                              write_request(request).dump(), process_watch);
    if (!ended) return base::tool_failure("the history work could not be started: " + ended.error());
    // Looked at before the output: whatever a killed worker had written is not taken as its
    // answer.
    if (ended->killed) return watch_error(request.work, worker, *ended);
    return read_answer(ended->output, request.work);
}

// Returns 2 with nothing written when the request cannot be read, 1 when the answer could not be
// written, else 0. Work that failed also gives 0, since its error is in the answer.
int serve_history_request(std::istream& in, std::ostream& out, const StageHook& hook) {
    // As in the program: a write beyond a file size limit fails, naming the file, and a write to a
    // peer gone fails, instead of ending the process half way through a run.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    base::attach_place_page();
    // Reads up to the end of the input, so no work starts until the sender has closed its side.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::optional<HistoryRequest> request = read_request(nlohmann::json::parse(text, nullptr, false));
    if (!request) return 2;
    const base::Result<nlohmann::ordered_json> done = do_caught_history_work(*request, hook);
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    if (done)
        answer["value"] = *done;
    else
        answer["error"] = base::serialize_command_error(done.error());
    out << answer.dump() << std::flush;
    // The flush comes before this test, so a write that failed, such as one to a closed pipe,
    // shows in the stream's state.
    return out ? 0 : 1;
}

}  // namespace varnel::codex_sync
