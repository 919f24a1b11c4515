#include "clients/write_intent.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "clients/codex_configurator.hpp"
#include "clients/json_files.hpp"
#include "clients/member_changes.hpp"
#include "relay/local_store.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/time.hpp"

namespace varnel::clients {

void report_step(const WriteStepObserver& observer, std::string_view step) {
    if (observer) observer(step);
}

std::filesystem::path write_intent_path() {
    return relay::app_data_dir() / "client-write-intent.json";
}

namespace {

base::Status write_intent_file(const WriteIntent& intent) {
    nlohmann::ordered_json out;
    out["operation"] = intent.operation;
    out["backupIds"] = intent.backup_ids;
    out["source"] = intent.source;
    out["files"] = intent.files;
    if (!intent.route_ids.empty()) out["routeIds"] = intent.route_ids;
    if (!intent.changes.empty()) out["changes"] = intent.changes;
    out["codexHome"] = intent.codex_home.empty() ? path_text(codex_home_paths().home) : intent.codex_home;
    if (base::Status made = util::create_private_dir(relay::app_data_dir()); !made) return made;
    return util::atomic_write_with_mode(
        write_intent_path(), out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
}

}  // namespace

base::Status record_write_intent(const WriteIntent& intent) {
    // Recorded under the client write lock, so one still there is an earlier process's that the
    // start could not finish (its files did not answer): written over, its way back would be lost.
    std::error_code unknown;
    if (std::filesystem::exists(std::filesystem::symlink_status(write_intent_path(), unknown)))
        return base::tool_failure(
            "An interrupted change of the client files from an earlier run was neither finished nor rolled "
            "back: restart the program to finish it, then try again.");
    return write_intent_file(intent);
}

base::Status record_file_ahead(WriteIntent& intent, const std::filesystem::path& target,
                               const std::optional<std::string>& before,
                               const std::optional<std::string>& after) {
    const std::string key = path_text(target);
    // A file written twice keeps what its first write read as its state before the apply.
    nlohmann::json entry = file_change_record(target, before, after);
    if (const auto known = intent.changes.find(key); known != intent.changes.end() && known->contains("was"))
        entry["was"] = (*known)["was"];
    intent.changes[key] = std::move(entry);
    // The operation's own record, recorded at its start, grows by this file.
    return write_intent_file(intent);
}

base::Status withdraw_file_ahead(WriteIntent& intent, const std::filesystem::path& target,
                                 std::optional<nlohmann::json> entry) {
    const std::string key = path_text(target);
    if (entry) {
        intent.changes[key] = std::move(*entry);
    } else {
        intent.changes.erase(key);
    }
    return write_intent_file(intent);
}

base::Status clear_write_intent() {
    std::error_code error;
    std::filesystem::remove(write_intent_path(), error);
    if (error) return base::command_error_from_io(error);
    return {};
}

base::Result<std::optional<WriteIntent>> read_write_intent() {
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(write_intent_path(), missing)))
        return std::optional<WriteIntent>();
    // Opened without blocking and only as a regular file: a FIFO or a link into /dev put here
    // must not hold up the start; it reads as an unreadable intent and is set aside.
    base::Result<std::string> text = util::read_client_file(write_intent_path());
    if (!text) return std::move(text).error();
    base::Result<util::JsonDocument> document = util::parse_json_document(*text);
    if (!document) return std::move(document).error();
    util::RecordReader r(
        document->root(), "WriteIntent",
        {{"operation"}, {"backupIds"}, {"source"}, {"files"}, {"routeIds"}, {"changes"}, {"codexHome"}});
    WriteIntent intent;
    r.required("operation", intent.operation);
    r.required("backupIds", intent.backup_ids);
    r.optional("source", intent.source);
    r.required("files", intent.files);
    r.optional("routeIds", intent.route_ids);
    std::optional<nlohmann::json> changes;
    r.optional("changes", changes);
    r.optional("codexHome", intent.codex_home);
    if (!r.ok()) return r.error();
    if (intent.operation != apply_operation && intent.operation != restore_operation) {
        return base::configuration_error("unknown operation: " + intent.operation);
    }
    if (changes) {
        if (!changes->is_object()) return base::configuration_error("invalid record of the apply's changes");
        intent.changes = std::move(*changes);
    }
    return std::optional<WriteIntent>(std::move(intent));
}

base::Result<std::filesystem::path> set_write_intent_aside() {
    std::filesystem::path aside = write_intent_path();
    aside += ".rejected-" + util::format_compact_utc(util::utc_now());
    std::error_code error;
    std::filesystem::rename(write_intent_path(), aside, error);
    if (error) return base::command_error_from_io(error);
    return aside;
}

}  // namespace varnel::clients
