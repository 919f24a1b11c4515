#pragma once

// The two secrets of every bridge link, kept in the system secret store (never in a plain table,
// whatever storage mode the sign-in secrets use).

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace varnel::bridge {

inline constexpr const char* credential_service = "drossmere";
inline constexpr const char* upstream_kind = "upstream";
inline constexpr const char* token_kind = "token";

// One standard text form of a UUID: 32 hex digits, hyphenated (36), in braces, or "urn:uuid:".
bool is_uuid_text(std::string_view text);

// The secret-store item "local-bridge/{linkId}/{kind}" of the service "drossmere".
class BridgeCredential {
public:
    const std::string& account() const { return account_; }

    // False when the store could not keep it.
    bool set(const std::string& secret) const;
    // None when the item is missing, empty or cannot be read.
    std::optional<std::string> read() const;
    // False only when the store failed (a missing item counts as removed).
    bool remove() const;

private:
    friend base::Result<BridgeCredential> bridge_credential_entry(std::string_view link_id,
                                                                  std::string_view kind);
    explicit BridgeCredential(std::string account) : account_(std::move(account)) {}
    std::string account_;
};

// "configurationError" "本地链路标识无效。" when the link id is not a UUID.
base::Result<BridgeCredential> bridge_credential_entry(std::string_view link_id, std::string_view kind);

// Deletes both secrets of a link ("token", then "upstream"), ignoring every failure.
void delete_bridge_credentials(std::string_view link_id);

}  // namespace varnel::bridge
