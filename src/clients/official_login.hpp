#pragma once

// Taking the desktop clients back to their own sign-in: a backup of the client's own (one whose
// id says "official" or "uninstall") is restored, else the program's relay configuration is
// removed from the client's files.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/preview_apply.hpp"

namespace varnel::clients {

struct OfficialLoginRestoreResult {
    std::vector<std::string> restored;
    std::vector<std::string> cleaned;
    std::vector<std::string> kept;
    std::vector<std::string> warnings;
};

// Holds the configuration-operation lock for the whole run; per-client failures become warnings.
// The removal is backed up first ("pre-sign-in-restore") so it can be undone like any change. A
// client whose folder or files do not answer is looked at before the lock and left as it is, with
// the warning "{place} does not answer (its file system is not responding): this client was left
// as it is".
OfficialLoginRestoreResult restore_official_login(const relay::Endpoints& endpoints,
                                                  ConfigOperation operation,
                                                  const std::optional<std::vector<std::string>>& client_ids);

nlohmann::ordered_json write_official_login_result(const OfficialLoginRestoreResult& result);

}  // namespace varnel::clients
