#pragma once

#include <chrono>
#include <string>

namespace varnel::platform {

// The system secret store (freedesktop Secret Service, through libsecret). Items use the
// generic schema "org.freedesktop.Secret.Generic" with the attributes `service` and `account`
// and the label "<account>.<service>", so `secret-tool` shows the same items.
//
// No call ever prompts or blocks without bound: a missing session bus, a missing Secret
// Service, a locked or missing default collection, or no answer within the time-out are all
// reported as failures.

inline constexpr std::chrono::milliseconds default_secret_timeout{5000};

struct SecretOutcome {
    enum class Status { ok, no_entry, failed };
    Status status = Status::failed;
    std::string secret;  // the stored text, for a successful read
    std::string error;   // the store's error text, for a failure

    bool ok() const { return status == Status::ok; }
};

// ok with the secret, no_entry, or failed.
SecretOutcome read_secret(const std::string& service, const std::string& account,
                          std::chrono::milliseconds timeout = default_secret_timeout);

// ok or failed. Replaces an earlier item of the same service and account.
SecretOutcome write_secret(const std::string& service, const std::string& account, const std::string& secret,
                           std::chrono::milliseconds timeout = default_secret_timeout);

// ok when at least one item was removed, no_entry when there was none, or failed.
SecretOutcome delete_secret(const std::string& service, const std::string& account,
                            std::chrono::milliseconds timeout = default_secret_timeout);

}  // namespace varnel::platform
