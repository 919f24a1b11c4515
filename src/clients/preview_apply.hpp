#pragma once

// The preview and apply commands: a preview resolves the chosen key and models, plans the
// client's files and parks a loopback route when the key's models reach the client through the
// bridge; an apply backs the targets up, activates the parked routes and writes the batch.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/config_service.hpp"
#include "clients/preview_contents.hpp"
#include "keys/directory_build.hpp"
#include "keys/import_context.hpp"
#include "local_bridge/state.hpp"
#include "relay/endpoints.hpp"

namespace varnel::clients {

// The configuration-operation lock and the key import session it holds.
struct ConfigOperation {
    std::mutex& lock;
    std::optional<keys::KeyImportContext>& import_session;
};

// What the preview and apply commands work with.
struct ConfigCommandContext {
    const relay::Endpoints& endpoints;
    bridge::BridgeState& bridge;
    std::mutex& previews_lock;
    std::map<std::string, CachedPreview>& previews;
    ConfigOperation operation;
    // The key's full text; any failure is already "The API key requested for import is unavailable."
    // or the session's error.
    std::function<base::Result<std::string>(std::int64_t key_id)> fetch_key_text;
    keys::DirectoryInputs directory_inputs;
};

struct ConfigPreviewRequest {
    std::string client_id;
    std::string model;
    std::optional<keys::ClaudeDesktopModels> claude_desktop_models;
    bool sync_claude_vs_code = false;
    std::optional<std::int64_t> key_id;
};

base::Result<ConfigPreviewRequest> read_config_preview_request(const nlohmann::json& value);
base::Result<std::vector<std::string>> read_apply_request(const nlohmann::json& value);

struct ConfigPreviewSummary {
    ConfigPreview preview;
    std::string client_name;
    // One entry per file of the preview, secrets masked: what the page shows as the line difference.
    std::vector<PreviewFileContents> contents;
};

// A client whose folder or files do not answer (answering_client_files.hpp) is refused, naming the
// place, before anything is read.
base::Result<ConfigPreviewSummary> preview_client_config(ConfigCommandContext& context,
                                                         const ConfigPreviewRequest& request);
nlohmann::ordered_json write_config_preview_summary(const ConfigPreviewSummary& summary);

std::vector<ChangePreview> preview_change_lines(const std::vector<PreviewFile>& files);
void write_change_previews(nlohmann::ordered_json& object, const std::vector<ChangePreview>& changes);

// `observer` hears each step (a test stops the process at one); the program passes none. A batch for
// a client whose folder or files do not answer is refused, naming the place, before any lock is
// taken; its previews are kept.
base::Result<ApplyOutcome> apply_client_configs(ConfigCommandContext& context,
                                                const std::vector<std::string>& preview_ids,
                                                const WriteStepObserver& observer = {});
nlohmann::ordered_json write_apply_outcome(const ApplyOutcome& outcome);

}  // namespace varnel::clients
