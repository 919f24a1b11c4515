#pragma once

// Reading the managed Claude Desktop profile for a sync, checking where its gateway points, and
// moving its unpinned model entries to the newest model of their family.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "local_bridge/state.hpp"
#include "model_sync/settings.hpp"

namespace varnel::model_sync {

inline constexpr std::uintmax_t max_sync_profile_bytes = 1048576;

// Whether the URL is the rule's gateway exactly: its scheme, host and port (explicit or the
// scheme's default), a path of "", "/", "/v1" or "/v1/", no user, password, query or fragment.
bool is_safe_gateway_url(std::string_view url, const bridge::UpstreamRule& rule);

struct SyncProfile {
    std::string bytes;
    nlohmann::json value;
};

// None when the file does not exist. Every failure names the file and what is wrong with it: a
// link or a file above 1 MiB is not one the sync writes; a folder, a FIFO or a device is refused
// without being opened; text that is not JSON fails as clients::parse_json_text.
base::Result<std::optional<SyncProfile>> read_sync_profile(const std::filesystem::path& path);

// The member's text; empty when the value is not an object or the member is missing or not text.
std::string json_text_member(const nlohmann::json& value, std::string_view key);

struct UpgradedProfile {
    nlohmann::json value;
    std::vector<std::string> changes;  // "{family}: {before} → {after}"
};

// Moves each unpinned `inferenceModels` entry to the newest candidate of its family. Entries with
// 1M context, a tier that disagrees with their name, or a name that is not a Claude model id are
// left alone; nothing changes when the sync is off.
UpgradedProfile upgrade_inference_models(const nlohmann::json& value,
                                         const std::vector<std::string>& candidates, const Options& options);

}  // namespace varnel::model_sync
