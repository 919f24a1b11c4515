#pragma once

// The key import session: the user picks a key, previews and applies the clients with it, and
// the finish records which client now uses which key in `key-attributions.json`. One session at
// most, in memory, held inside the configuration-operation lock.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/preview_apply.hpp"
#include "keys/key_records.hpp"

namespace varnel::clients {

struct KeyImportServices {
    std::function<base::Result<std::string>()> access_token;
    std::function<base::Result<keys::KeyRecord>(const std::string& token, std::int64_t key_id)> fetch_key;
};

struct KeyAttribution {
    std::string client_id;
    std::string target;
    std::int64_t key_id = 0;
};

std::filesystem::path key_attributions_path();

base::Result<nlohmann::ordered_json> prepare_key_import(ConfigOperation operation,
                                                        const KeyImportServices& services,
                                                        std::int64_t key_id);
base::Result<std::vector<std::string>> finish_import(ConfigOperation operation,
                                                     const std::vector<std::string>& client_ids);
bool cancel_key_import(ConfigOperation operation);
std::vector<std::string> running_import_tools(ConfigOperation operation);
base::Result<nlohmann::ordered_json> restart_import_tools(ConfigOperation operation,
                                                          const KeyImportServices& services,
                                                          const std::vector<std::string>& client_ids);

// The client ids must be exactly the clients written during the session (order free).
base::Status check_import_targets(const keys::KeyImportContext& context,
                                  const std::vector<std::string>& client_ids);

}  // namespace varnel::clients
