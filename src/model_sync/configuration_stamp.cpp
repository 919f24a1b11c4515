/*
 * Turns the text of Claude Desktop's two configuration files into one string, and uses it to tell
 * whether a stored round verdict still fits. The stamp kept in the status is compared with a fresh
 * one in follow_configuration, which rewrites the state only when they differ. No lock is taken
 * and nothing is cached here: the stamp and has_profile_of_ours read the files again on each call.
 */
#include "model_sync/configuration_stamp.hpp"

#include "base/client_ids.hpp"
#include "clients/answering_client_files.hpp"
#include "clients/claude_configurator.hpp"
#include "clients/claude_paths.hpp"
#include "clients/json_files.hpp"
#include "model_sync/status_texts.hpp"
#include "util/file_io.hpp"

namespace varnel::model_sync {
namespace {

// The size line keeps the two texts apart: "ab" then "c" starts with 2, while "a" then "bc" starts
// with 1. It also keeps a file that merely holds the word "missing" from looking like an absent
// one, since its entry begins with a number.
void append_file(std::string& stamp, const std::filesystem::path& path) {
    base::Result<std::optional<std::string>> text = util::read_optional_client_file(path);
    if (!text) {
        stamp += "unreadable\n";
    } else if (!text->has_value()) {
        stamp += "missing\n";
    } else {
        stamp += std::to_string((*text)->size()) + "\n" + **text;
    }
}

std::string text_member(const nlohmann::json& value, const char* name) {
    auto found = value.find(name);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_round_verdict(const std::string& state) {
    return state == "current" || state == "updated" || state == "unmanaged" || state == "retrying";
}

}  // namespace

bool has_profile_of_ours() {
    if (!clients::is_managed_profile_applied()) return false;
    base::Result<std::optional<nlohmann::json>> profile =
        clients::read_optional_json_file(clients::managed_profile_path());
    if (!profile || !profile->has_value() || !(*profile)->is_object()) return false;
    // A sign-in restore leaves the profile applied but strips its gateway: a round calls that unmanaged too.
    return text_member(**profile, "inferenceProvider") == "gateway" &&
           !text_member(**profile, "inferenceGatewayApiKey").empty();
}

std::string claude_configuration_stamp() {
    std::string stamp;
    append_file(stamp, clients::claude_meta_path());
    append_file(stamp, clients::managed_profile_path());
    return stamp;
}

void follow_configuration(ModelSyncStatus& status, const std::string& stamp_now, bool managed_now) {
    if (!is_round_verdict(status.state)) return;
    // A verdict that carries no stamp cannot be compared, so it stays as it is.
    if (!status.configuration_stamp || *status.configuration_stamp == stamp_now) return;
    // The listed changes belong to the configuration that is gone.
    status.changes.clear();
    if (managed_now && !status.enabled) {
        status.state = "disabled";
        status.message = status_text::disabled_round;
    } else if (managed_now) {
        status.state = "idle";
        status.message = status_text::enabled_idle;
    } else {
        status.state = "unmanaged";
        status.message = status_text::unmanaged;
    }
}

std::optional<std::string> claude_desktop_not_answering() {
    const std::vector<clients::UnansweringClient> silent =
        clients::clients_not_answering({std::string(client_id::claude_desktop)});
    if (silent.empty()) return std::nullopt;
    return clients::not_answering_text(silent.front().place);
}

void tell_not_answering(ModelSyncStatus& status, const std::string& silent) {
    status.state = "retrying";
    status.message =
        std::string(status_text::profile_unreadable_before) + silent + status_text::profile_unreadable_after;
}

}  // namespace varnel::model_sync
