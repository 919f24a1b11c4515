#include "relay/credential_store.hpp"

#include <iostream>

#include "relay/local_store.hpp"
#include "util/text.hpp"

namespace varnel::relay {

namespace {

using SecretStatus = platform::SecretOutcome::Status;

void print_store_failure(const std::string& error) {
    std::cerr << "$The system credential store failed: " << error << std::endl;
}

base::Status save_local_credential(const std::string& account, const std::string& secret) {
    return execute_local_statement(
        "INSERT INTO local_credentials (account, secret) VALUES (?1, ?2)\n"
        "         ON CONFLICT(account) DO UPDATE SET secret = excluded.secret",
        {account, secret});
}

}  // namespace

platform::SecretOutcome CredentialEntry::read() const {
    return platform::read_secret(service, account);
}

platform::SecretOutcome CredentialEntry::read(platform::SecretConnection& connection) const {
    return platform::read_secret(service, account, connection);
}

platform::SecretOutcome CredentialEntry::write(const std::string& secret,
                                               platform::SecretConnection& connection) const {
    return platform::write_secret(service, account, secret, connection);
}

platform::SecretOutcome CredentialEntry::remove() const {
    return platform::delete_secret(service, account);
}

base::Result<CredentialEntry> credential_entry(const std::string& account) {
    if (util::is_blank(account)) {
        return base::new_command_error(base::ErrorCode::credential, "credential account name is invalid");
    }
    if (account.size() > max_credential_account_bytes) {
        return base::new_command_error(base::ErrorCode::credential,
                                       "Secret Service error: account name is longer than " +
                                           std::to_string(max_credential_account_bytes) + " bytes");
    }
    return CredentialEntry{credential_service, account};
}

base::Status save_credential(const std::string& account, const std::string& secret, SecureStorageMode mode) {
    platform::SecretConnection connection;
    return save_credential(account, secret, mode, connection);
}

base::Status save_credential(const std::string& account, const std::string& secret, SecureStorageMode mode,
                             platform::SecretConnection& connection) {
    if (secret.size() > max_credential_bytes) {
        return base::new_command_error(base::ErrorCode::credential, "credential is too large");
    }
    if (mode == SecureStorageMode::secure) {
        base::Result<CredentialEntry> entry = credential_entry(account);
        if (entry) {
            platform::SecretOutcome written = entry->write(secret, connection);
            if (written.ok()) {
                return {};
            }
            print_store_failure(written.error);
        }
    }
    return save_local_credential(account, secret);
}

base::Result<std::optional<std::string>> load_credential(const std::string& account, SecureStorageMode mode) {
    platform::SecretConnection connection;
    return load_credential(account, mode, connection);
}

base::Result<std::optional<std::string>> load_credential(const std::string& account, SecureStorageMode mode,
                                                         platform::SecretConnection& connection) {
    if (mode == SecureStorageMode::secure) {
        base::Result<CredentialEntry> entry = credential_entry(account);
        if (entry) {
            platform::SecretOutcome read = entry->read(connection);
            if (read.status == SecretStatus::ok) {
                if (!util::is_blank(read.secret)) {
                    return std::optional<std::string>(std::move(read.secret));
                }
                std::cerr << "Secret Service returned an empty value" << std::endl;
            } else if (read.status == SecretStatus::failed) {
                print_store_failure(read.error);
            }
        }
    }
    return query_local_text("SELECT secret FROM local_credentials WHERE account = ?1", {account});
}

base::Status delete_local_credential(const std::string& account) {
    return execute_local_statement("DELETE FROM local_credentials WHERE account = ?1", {account});
}

void delete_system_credential(const std::string& account) {
    base::Result<CredentialEntry> entry = credential_entry(account);
    if (!entry) {
        return;
    }
    platform::SecretOutcome removed = entry->remove();
    if (removed.status == SecretStatus::failed) {
        print_store_failure(removed.error);
    }
}

}  // namespace varnel::relay
