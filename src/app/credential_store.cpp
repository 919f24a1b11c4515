#include "app/credential_store.hpp"

#include <iostream>

#include <SQLiteCpp/Statement.h>

#include "app/local_store.hpp"
#include "util/text.hpp"

namespace varnel::app {

namespace {

using SecretStatus = platform::SecretOutcome::Status;

void print_store_failure(const std::string& error) {
    std::cerr << "$The system credential store failed: " << error << std::endl;
}

Status save_local_credential(const std::string& account, const std::string& secret) {
    Result<SQLite::Database> db = open_local_store();
    if (!db) {
        return std::move(db).error();
    }
    try {
        SQLite::Statement upsert(*db,
                                 "INSERT INTO local_credentials (account, secret) VALUES (?1, ?2)\n"
                                 "         ON CONFLICT(account) DO UPDATE SET secret = excluded.secret");
        upsert.bind(1, account);
        upsert.bind(2, secret);
        upsert.exec();
    } catch (const std::exception& error) {
        return command_error_from_sqlite(error);
    }
    return {};
}

Result<std::optional<std::string>> load_local_credential(const std::string& account) {
    Result<SQLite::Database> db = open_local_store();
    if (!db) {
        return std::move(db).error();
    }
    try {
        SQLite::Statement query(*db, "SELECT secret FROM local_credentials WHERE account = ?1");
        query.bind(1, account);
        if (!query.executeStep()) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(query.getColumn(0).getString());
    } catch (const std::exception& error) {
        return command_error_from_sqlite(error);
    }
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
    return load_local_credential(account);
}

Status delete_local_credential(const std::string& account) {
    Result<SQLite::Database> db = open_local_store();
    if (!db) {
        return std::move(db).error();
    }
    try {
        SQLite::Statement remove(*db, "DELETE FROM local_credentials WHERE account = ?1");
        remove.bind(1, account);
        remove.exec();
    } catch (const std::exception& error) {
        return command_error_from_sqlite(error);
    }
    return {};
}

}  // namespace varnel::app
