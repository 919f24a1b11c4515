#include "app/credential_store.hpp"

#include <iostream>

#include "app/local_store.hpp"
#include "util/text.hpp"

namespace varnel::app {

namespace {

using SecretStatus = platform::SecretOutcome::Status;

void print_store_failure(const std::string& error) {
    std::cerr << "$The system credential store failed: " << error << std::endl;
}

Status save_local_credential(const std::string& account, const std::string& secret) {
    return execute_local_statement(
        "INSERT INTO local_credentials (account, secret) VALUES (?1, ?2)\n"
        "         ON CONFLICT(account) DO UPDATE SET secret = excluded.secret",
        {account, secret});
}

}  // namespace

platform::SecretOutcome CredentialEntry::read() const {
    return platform::read_secret(service, account);
}

platform::SecretOutcome CredentialEntry::write(const std::string& secret) const {
    return platform::write_secret(service, account, secret);
}

platform::SecretOutcome CredentialEntry::remove() const {
    return platform::delete_secret(service, account);
}

Result<CredentialEntry> credential_entry(const std::string& account) {
    if (util::is_blank(account)) {
        return new_command_error(error_code::credential, "credential account name is invalid");
    }
    if (account.size() > max_credential_account_bytes) {
        return new_command_error_formatted(error_code::credential,
                                           "Windows Credential Manager error account name is longer than " +
                                               std::to_string(max_credential_account_bytes) + " bytes");
    }
    return CredentialEntry{credential_service, account};
}

Status save_credential(const std::string& account, const std::string& secret, SecureStorageMode mode) {
    if (secret.size() > max_credential_bytes) {
        return new_command_error(error_code::credential, "credential is too large");
    }
    if (mode == SecureStorageMode::secure) {
        Result<CredentialEntry> entry = credential_entry(account);
        if (entry) {
            platform::SecretOutcome written = entry->write(secret);
            if (written.ok()) {
                return {};
            }
            print_store_failure(written.error);
        }
    }
    return save_local_credential(account, secret);
}

Result<std::optional<std::string>> load_credential(const std::string& account, SecureStorageMode mode) {
    if (mode == SecureStorageMode::secure) {
        Result<CredentialEntry> entry = credential_entry(account);
        if (entry) {
            platform::SecretOutcome read = entry->read();
            if (read.status == SecretStatus::ok) {
                if (!util::is_blank(read.secret)) {
                    return std::optional<std::string>(std::move(read.secret));
                }
                std::cerr << "Windows Credential Manager returned an empty value" << std::endl;
            } else if (read.status == SecretStatus::failed) {
                print_store_failure(read.error);
            }
        }
    }
    return query_local_text("SELECT secret FROM local_credentials WHERE account = ?1", {account});
}

Status delete_local_credential(const std::string& account) {
    return execute_local_statement("DELETE FROM local_credentials WHERE account = ?1", {account});
}

void delete_system_credential(const std::string& account) {
    Result<CredentialEntry> entry = credential_entry(account);
    if (!entry) {
        return;
    }
    platform::SecretOutcome removed = entry->remove();
    if (removed.status == SecretStatus::failed) {
        print_store_failure(removed.error);
    }
}

}  // namespace varnel::app
