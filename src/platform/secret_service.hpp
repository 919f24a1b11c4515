#pragma once

#include <chrono>
#include <memory>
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

// One connection to the Secret Service and its transfer session, opened by the first operation
// handed it and reused by the later ones: the session's key exchange is the larger part of a
// read or a write, so a read and the write that follows it should share one. Operations on one
// connection run one at a time, each within its own time-out; a failed one drops the
// connection, and the next opens a fresh one. Made for one task and dropped with it.
class SecretConnection {
public:
    SecretConnection();

    struct Link;  // the Secret Service proxy, kept alive by any operation still running on it
    const std::shared_ptr<Link>& link() const { return link_; }

private:
    std::shared_ptr<Link> link_;
};

// ok with the secret, no_entry, or failed.
SecretOutcome read_secret(const std::string& service, const std::string& account,
                          std::chrono::milliseconds timeout = default_secret_timeout);
SecretOutcome read_secret(const std::string& service, const std::string& account,
                          SecretConnection& connection,
                          std::chrono::milliseconds timeout = default_secret_timeout);

// ok or failed. Replaces an earlier item of the same service and account.
SecretOutcome write_secret(const std::string& service, const std::string& account, const std::string& secret,
                           std::chrono::milliseconds timeout = default_secret_timeout);
SecretOutcome write_secret(const std::string& service, const std::string& account, const std::string& secret,
                           SecretConnection& connection,
                           std::chrono::milliseconds timeout = default_secret_timeout);

// ok when at least one item was removed, no_entry when there was none, or failed.
SecretOutcome delete_secret(const std::string& service, const std::string& account,
                            std::chrono::milliseconds timeout = default_secret_timeout);

}  // namespace varnel::platform
