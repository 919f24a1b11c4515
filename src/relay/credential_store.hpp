#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "platform/secret_service.hpp"
#include "relay/secure_storage_mode.hpp"

namespace varnel::relay {

// Service name of every secret the program keeps in the system store.
inline constexpr const char* credential_service = "drossmere";
// Longest secret accepted on save, in bytes of its UTF-8 text.
inline constexpr std::size_t max_credential_bytes = 2560;
// Longest account name the system store entry accepts, in bytes.
inline constexpr std::size_t max_credential_account_bytes = 512;

// One named secret in the system store (service "drossmere", the account untrimmed). Forming
// an entry touches nothing stored.
struct CredentialEntry {
    std::string service;
    std::string account;

    platform::SecretOutcome read() const;
    platform::SecretOutcome read(platform::SecretConnection& connection) const;
    platform::SecretOutcome write(const std::string& secret, platform::SecretConnection& connection) const;
    platform::SecretOutcome remove() const;
};

// "credential_error" for a blank account or one the system store cannot hold.
base::Result<CredentialEntry> credential_entry(const std::string& account);

// Secure mode: the system store, falling back to the local table when it fails. Local mode: the
// local table only. Saving never removes a copy from the other place. `connection` serves the
// system store when given (see platform::SecretConnection).
base::Status save_credential(const std::string& account, const std::string& secret, SecureStorageMode mode);
base::Status save_credential(const std::string& account, const std::string& secret, SecureStorageMode mode,
                             platform::SecretConnection& connection);

// Secure mode: a non-blank system-store value, else the local table. Local mode: the local table.
// nullopt when neither holds the account.
base::Result<std::optional<std::string>> load_credential(const std::string& account, SecureStorageMode mode);
base::Result<std::optional<std::string>> load_credential(const std::string& account, SecureStorageMode mode,
                                                         platform::SecretConnection& connection);

// Removes the account's row from the local table (nothing when there is none).
base::Status delete_local_credential(const std::string& account);

// Removes the account's system-store entry. Nothing is returned: a missing entry or an account the
// store cannot name passes silently, any other failure is printed to standard error.
void delete_system_credential(const std::string& account);

}  // namespace varnel::relay
