#pragma once

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "keys/context.hpp"
#include "keys/key_records.hpp"
#include "keys/relay_context.hpp"

namespace varnel::keys {

inline constexpr int key_page_size = 100;
inline constexpr int max_key_pages = 100;
inline constexpr std::size_t max_synced_keys = 2000;

// Every key of the signed-in user, page by page, as summaries without key text.
base::Result<std::vector<KeySummary>> read_key_list(const RelayContext& relay,
                                                    const std::string& access_token);

// Replaces the key metadata cache with the summaries, all or nothing.
base::Status write_key_metadata_cache(const std::vector<KeySummary>& summaries);

// The key groups available to the user, with the user's own rate where the relay gives one.
base::Result<std::vector<KeyGroup>> read_key_groups_with_rates(const RelayContext& relay,
                                                               const std::string& access_token);

// The commands: the key list (cached locally; a cache failure is only printed) and the groups.
base::Result<std::vector<KeySummary>> sync_keys(const KeysContext& context);
base::Result<std::vector<KeyGroup>> list_key_groups(const KeysContext& context);

}  // namespace varnel::keys
