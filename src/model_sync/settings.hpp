#pragma once

// The model sync's settings file `model-sync.json` in the application-data folder, and the two
// commands that read and change the settings and the status.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "model_sync/context.hpp"
#include "model_sync/status.hpp"

namespace varnel::model_sync {

inline constexpr std::uintmax_t max_options_bytes = 4096;

struct Options {
    bool enabled = true;
    std::vector<std::string> pinned_slots;

    bool operator==(const Options&) const = default;
};

std::filesystem::path model_sync_options_path();

// More than four entries, or one that is not exactly "sonnet", "opus", "haiku" or "fable", is
// refused; repeats are allowed.
base::Status check_pinned_slots(const std::vector<std::string>& slots);

// An `Options` record: an object {enabled, pinnedSlots?} or the array [enabled, pinnedSlots?].
// The reader's own error text; callers report their own message.
base::Result<Options> read_options_record(const util::JsonNode& node);

// The file's options; the defaults when it does not exist or is no file (set aside then, as
// util::set_aside_unless_file does). Failures carry the fixed messages.
base::Result<Options> read_model_sync_options();

// The file's text: two-space indentation, `enabled` then `pinnedSlots`, no final newline.
std::string options_text(const Options& options);

// Writes the file (after checking the slots) and moves the status to "idle" or "disabled";
// a failure leaves both as they were. Answers a copy of the status.
base::Result<ModelSyncStatus> set_model_sync_options(ModelSyncContext& context, const Options& options);

// A copy of the status with `enabled` and `pinnedSlots` as the file holds them now, or in the
// answer-only state "settings_error" when the file cannot be read. While Claude Desktop's folders or
// files do not answer (claude_desktop_not_answering), a sync that is on is told as "retrying"
// naming them, and nothing of Claude Desktop is read.
ModelSyncStatus get_model_sync_status(ModelSyncContext& context);

}  // namespace varnel::model_sync
