#include "auth/secure_storage.hpp"

#include <mutex>
#include <optional>

#include "app/credential_store.hpp"
#include "app/local_store.hpp"
#include "auth/session.hpp"

namespace varnel::auth {

namespace {

// The secrets that follow the mode, in the order they are moved.
constexpr const char* migrated_accounts[] = {refresh_token_account, "backup/encryption-key-v1"};
constexpr const char* probe_account = "__drossmere_probe__";

app::CommandError migration_error(const std::string& message) {
    return app::new_command_error_formatted(app::error_code::credential,
                                            "secure storage migration failed: " + message);
}

// Copies every migrated secret from the current store to the target store. Source copies stay.
app::Status migrate_secrets(app::SecureStorageMode current, app::SecureStorageMode target) {
    for (const char* account : migrated_accounts) {
        app::Result<std::optional<std::string>> value = app::load_credential(account, current);
        if (!value) {
            return migration_error(value.error().message);
        }
        if (!value->has_value()) {
            continue;
        }
        app::Status saved = app::save_credential(account, **value, target);
        if (saved) {
            continue;
        }
        std::string message = saved.error().message;
        app::Status written_back = app::save_credential(account, **value, current);
        if (!written_back) {
            message += "; target rollback failed: " + written_back.error().message;
        }
        return migration_error(message);
    }
    return save_secure_storage_mode(target);
}

}  // namespace

app::Status save_secure_storage_mode(app::SecureStorageMode mode) {
    return app::execute_local_statement(
        "INSERT INTO secure_storage_settings (name, value) VALUES (?1, ?2)\n"
        "         ON CONFLICT(name) DO UPDATE SET value = excluded.value",
        {"secure_storage_mode", app::secure_storage_mode_text(mode)});
}

nlohmann::ordered_json load_secure_storage_settings(const app::AppState& state) {
    const app::SecureStorageMode mode = app::current_secure_storage_mode(state);

    bool available = false;
    app::Result<app::CredentialEntry> entry = app::credential_entry(probe_account);
    if (entry) {
        const platform::SecretOutcome probe = entry->read();
        available = probe.status != platform::SecretOutcome::Status::failed;
    }

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["mode"] = app::secure_storage_mode_text(mode);
    out["systemStoreAvailable"] = available;
    out["backend"] = app::storage_backend_name(mode);
    out["warning"] = mode == app::SecureStorageMode::local ? nlohmann::ordered_json(local_mode_warning)
                                                           : nlohmann::ordered_json();
    return out;
}

app::Result<nlohmann::ordered_json> update_secure_storage_mode(app::AppState& state,
                                                               const std::string& requested) {
    app::Result<app::SecureStorageMode> parsed = app::parse_secure_storage_mode(requested);
    if (!parsed) {
        return std::move(parsed).error();
    }
    const app::SecureStorageMode target = *parsed;

    // Held for the whole change: every other user of the mode waits for it.
    std::lock_guard lock(state.secure_storage_mode_lock);
    const app::SecureStorageMode current = state.secure_storage_mode;

    bool migrated = false;
    std::optional<std::string> cleanup_warning;
    if (target != current) {
        app::Status moved = migrate_secrets(current, target);
        if (moved) {
            migrated = true;
        } else if (target == app::SecureStorageMode::local) {
            cleanup_warning = moved.error().message;
        } else {
            return std::move(moved).error();
        }
    }

    app::Status saved = save_secure_storage_mode(target);
    if (!saved) {
        return std::move(saved).error();
    }
    state.secure_storage_mode = target;

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["mode"] = app::secure_storage_mode_text(target);
    out["migrated"] = migrated;
    out["backend"] = app::storage_backend_name(target);
    out["cleanupWarning"] =
        cleanup_warning ? nlohmann::ordered_json(*cleanup_warning) : nlohmann::ordered_json();
    return out;
}

}  // namespace varnel::auth
