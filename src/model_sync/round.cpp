/*
 * Runs one sync cycle and translates its result into the status shown to the user. The probe of
 * Claude Desktop's folders comes first, then the pass under the round lock, then the configuration
 * stamp, and last the status update under the status lock. The pass runs outside the status lock,
 * so get_model_sync_status does not wait for a catalogue fetch.
 */
#include "model_sync/round.hpp"

#include "model_sync/configuration_stamp.hpp"
#include "model_sync/settings.hpp"
#include "model_sync/status_texts.hpp"
#include "model_sync/sync_pass.hpp"
#include "util/time.hpp"

namespace varnel::model_sync {
namespace {

constexpr const char* options_unreadable = "模型同步设置损坏，未写入。";

base::Result<ModelSyncOutcome> run_pass(ModelSyncContext& context, const std::optional<std::string>& silent) {
    base::Result<Options> options = read_model_sync_options();
    if (!options) return base::new_command_error(base::ErrorCode::configuration, options_unreadable);
    if (!options->enabled) return ModelSyncOutcome{};
    // Asked after the settings, so a sync that is off ends as a plain empty outcome even when the
    // folders do not answer.
    if (silent) return ModelSyncOutcome{{}, false, silent};
    return sync_claude_desktop_models(context, *options);
}

void record_outcome(ModelSyncStatus& status, const base::Result<ModelSyncOutcome>& outcome) {
    status.last_checked = util::format_rfc3339_utc(util::utc_now());
    status.changes.clear();
    // Read again because the settings may have changed during the pass. When they cannot be read,
    // the pinned slots keep their last known value.
    if (base::Result<Options> options = read_model_sync_options()) {
        status.enabled = options->enabled;
        status.pinned_slots = options->pinned_slots;
    } else {
        status.enabled = false;
    }
    if (!outcome) {
        status.state = status.enabled ? "retrying" : "disabled";
        status.message = status.enabled ? status_text::retrying : status_text::disabled_after_failure;
    } else if (outcome->unreadable) {
        status.state = "retrying";
        status.message = std::string(status_text::profile_unreadable_before) + *outcome->unreadable +
                         status_text::profile_unreadable_after;
    } else if (!outcome->changes.empty()) {
        status.state = "updated";
        status.message = status_text::updated;
        status.last_updated = status.last_checked;
        status.changes = outcome->changes;
    } else if (!status.enabled) {
        status.state = "disabled";
        status.message = status_text::disabled_round;
    } else if (outcome->managed) {
        status.state = "current";
        status.message = status_text::current;
    } else {
        status.state = "unmanaged";
        status.message = status_text::unmanaged;
    }
}

}  // namespace

ModelSyncStatus run_model_sync_round(ModelSyncContext& context) {
    // Before the round's lock: a round waiting on a mount would hold it, and every round after it.
    const std::optional<std::string> silent = claude_desktop_not_answering();
    std::lock_guard round(context.round_lock);
    const base::Result<ModelSyncOutcome> outcome = run_pass(context, silent);
    // Taken after the pass, so a profile the pass itself wrote counts as looked at; a folder that
    // does not answer leaves the last one.
    std::optional<std::string> stamp;
    if (!silent) stamp = claude_configuration_stamp();
    std::unique_lock guard(context.status_lock);
    record_outcome(context.status, outcome);
    if (stamp) context.status.configuration_stamp = std::move(*stamp);
    return context.status;
}

}  // namespace varnel::model_sync
