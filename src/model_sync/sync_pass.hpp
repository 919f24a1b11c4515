#pragma once

// One pass of the model sync over the managed Claude Desktop profile: the catalogue of the
// profile's key is fetched without a lock held, then, under the configuration-operation lock and
// after a "pre-model-sync" backup, the profile (or its loopback route too) moves to the newest
// model of each unpinned family.

#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "clients/config_preview.hpp"
#include "keys/directory_records.hpp"
#include "model_sync/context.hpp"
#include "model_sync/settings.hpp"

namespace varnel::model_sync {

struct ModelSyncOutcome {
    std::vector<std::string> changes;
    // A profile the program manages was examined against the catalogue.
    bool managed = false;
    // Why the managed profile (or `_meta.json`, which marks it applied) could not be read, naming
    // the file; nothing was fetched or written.
    std::optional<std::string> unreadable;
};

base::Result<ModelSyncOutcome> sync_claude_desktop_models(ModelSyncContext& context, const Options& options);

// The first Claude Desktop route of the running bridge whose local token is the profile's key
// and whose loopback URL is the profile's base; none when the bridge does not run.
std::optional<bridge::BridgeRoute> find_profile_route(const bridge::BridgeState& bridge,
                                                      const std::string& key, const std::string& base);

// Bridge mode's write: the route's slots, aliases and limits move with the profile. The registry
// is saved first, the profile written next (put back on failure), the running table changed last.
// `backup_id` names the backup of the profile made just before.
base::Status update_profile_route(ModelSyncContext& context, const std::string& key, const std::string& base,
                                  const nlohmann::json& upgraded_profile,
                                  const keys::AgentModelDirectory& directory, clients::ConfigPreview preview,
                                  const std::string& backup_id);

}  // namespace varnel::model_sync
