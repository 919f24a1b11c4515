/*
 * Loads, validates and stores the sync settings, and answers the status with those settings laid
 * over it. The file is the authority: readers go back to it each time, and the copy in the shared
 * status is refreshed from it. A change takes the configuration lock first and the status lock
 * second, and touches the status only once the file is written.
 */
#include "model_sync/settings.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "model_sync/configuration_stamp.hpp"
#include "model_sync/status_texts.hpp"
#include "relay/local_store.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::model_sync {
namespace {

// is_pinned compares these with the family of a parsed model id by exact text, so case matters.
constexpr std::array<std::string_view, 4> slot_names = {"sonnet", "opus", "haiku", "fable"};
constexpr std::size_t max_pinned_slots = 4;

constexpr const char* pinned_slots_invalid = "固定槽位只能为 sonnet、opus、haiku、fable。";
constexpr const char* options_too_large = "模型同步设置无效。";
constexpr const char* options_damaged = "模型同步设置损坏；已暂停自动写入，请重新保存设置。";

}  // namespace

std::filesystem::path model_sync_options_path() {
    return relay::app_data_dir() / "model-sync.json";
}

base::Status check_pinned_slots(const std::vector<std::string>& slots) {
    // Repeats count towards the limit: "opus" five times is refused although it names one slot.
    const bool valid = slots.size() <= max_pinned_slots &&
                       std::all_of(slots.begin(), slots.end(), [](const std::string& slot) {
                           return std::find(slot_names.begin(), slot_names.end(), slot) != slot_names.end();
                       });
    if (valid) return {};
    return base::new_command_error(base::ErrorCode::invalid_input, pinned_slots_invalid);
}

base::Result<Options> read_options_record(const util::JsonNode& node) {
    util::RecordReader reader(node, "Options", {{"enabled"}, {"pinnedSlots"}}, util::ArrayForm::accepted);
    Options options;
    reader.required("enabled", options.enabled);
    reader.optional("pinnedSlots", options.pinned_slots);
    if (!reader.ok()) return reader.error();
    return options;
}

base::Result<Options> read_model_sync_options() {
    const std::filesystem::path path = model_sync_options_path();
    // One that is no file (a FIFO, a link into /dev) is set aside: the defaults apply.
    if (base::Status set_aside = util::set_aside_unless_file(path); !set_aside) return set_aside.error();
    std::error_code error;
    (void)std::filesystem::status(path, error);
    // With no file yet, the defaults hold: sync on, nothing pinned.
    if (error) return Options{};
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return base::command_error_from_io(error);
    // Exactly 4096 bytes pass, 4097 do not.
    if (size > max_options_bytes) return base::configuration_error(options_too_large);
    base::Result<std::optional<std::string>> text = util::read_file_limited(path, max_options_bytes);
    if (!text) return std::move(text).error();
    // The file grew past the limit after its size was taken.
    if (!text->has_value()) return base::configuration_error(options_too_large);
    if (!util::is_valid_utf8(**text)) {
        return base::command_error_from_io(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    base::Result<util::JsonDocument> document = util::parse_json_document(**text);
    if (!document) return base::configuration_error(options_damaged);
    base::Result<Options> options = read_options_record(document->root());
    if (!options) return base::configuration_error(options_damaged);
    // The file may have been edited by hand, so the slots are checked on reading as well as on
    // saving.
    if (base::Status valid = check_pinned_slots(options->pinned_slots); !valid) return valid.error();
    return options;
}

std::string options_text(const Options& options) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["enabled"] = options.enabled;
    value["pinnedSlots"] = options.pinned_slots;
    // dump throws on text that is not UTF-8; set_model_sync_options checks the slots before it
    // calls this, so only the four ASCII names get here.
    return value.dump(2);
}

base::Result<ModelSyncStatus> set_model_sync_options(ModelSyncContext& context, const Options& options) {
    if (base::Status valid = check_pinned_slots(options.pinned_slots); !valid) return valid.error();
    // The sync pass holds this lock from its recheck of the settings to the end of its write. A
    // change therefore lands either before the recheck, which then refuses to write, or after the
    // write is finished.
    std::lock_guard operation(context.config_operation_lock);
    const std::filesystem::path path = model_sync_options_path();
    if (base::Status folder = util::create_private_dir(path.parent_path()); !folder) return folder.error();
    if (base::Status written = util::atomic_write(path, options_text(options)); !written) {
        return written.error();
    }
    std::unique_lock status_guard(context.status_lock);
    ModelSyncStatus& status = context.status;
    status.enabled = options.enabled;
    status.pinned_slots = options.pinned_slots;
    // "idle" stands until the next round records its result; the last check time and the last
    // changes are kept.
    status.state = options.enabled ? "idle" : "disabled";
    status.message = options.enabled ? status_text::enabled_idle : status_text::disabled_by_user;
    return status;
}

ModelSyncStatus get_model_sync_status(ModelSyncContext& context) {
    // Everything after the copy works on it alone, so the file reads below hold no lock and
    // "settings_error" never reaches the shared status.
    ModelSyncStatus copy;
    {
        std::shared_lock guard(context.status_lock);
        copy = context.status;
    }
    base::Result<Options> options = read_model_sync_options();
    if (options) {
        copy.enabled = options->enabled;
        copy.pinned_slots = options->pinned_slots;
    } else {
        copy.enabled = false;
        copy.state = "settings_error";
        copy.message = status_text::settings_error;
    }
    if (std::optional<std::string> silent = claude_desktop_not_answering()) {
        // Unreadable settings have set enabled to false above, so "settings_error" is not
        // overwritten here; a sync that is off keeps its state too.
        if (copy.enabled) tell_not_answering(copy, *silent);
        return copy;
    }
    // An apply, restore, purify or reset since the round changes what is true of the profile.
    follow_configuration(copy, claude_configuration_stamp(), has_profile_of_ours());
    return copy;
}

}  // namespace varnel::model_sync
