#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "base/errors.hpp"
#include "relay/secure_storage_mode.hpp"

namespace varnel::auth {

inline constexpr const char* local_mode_warning =
    "本地模式安全性较低：敏感信息将以未加密形式保存在本地 SQLite 数据库中。";

// Writes the row "secure_storage_mode" of secure_storage_settings.
base::Status save_secure_storage_mode(relay::SecureStorageMode mode);

// {mode, systemStoreAvailable, backend, warning}; never fails.
nlohmann::ordered_json load_secure_storage_settings(const AuthContext& context);

// Changes the mode and copies the secrets that follow it into the new store.
// {mode, migrated, backend, cleanupWarning}
base::Result<nlohmann::ordered_json> update_secure_storage_mode(const AuthContext& context,
                                                                const std::string& requested);

}  // namespace varnel::auth
