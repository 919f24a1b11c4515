#pragma once

#include <chrono>
#include <memory>
#include <mutex>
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
// handed it and kept for the later ones: opening one and its session's key exchange cost more
// than a read or a write itself. Operations on one connection run one at a time, each within
// its own time-out, from any thread. A failed operation drops the service; one that failed on a
// service an earlier operation opened is tried once more on a fresh one, and one that ran out
// of time leaves the connection to a fresh link. Dropping the connection closes its session.
class SecretConnection {
public:
    SecretConnection();
    SecretConnection(const SecretConnection&) = delete;
    SecretConnection& operator=(const SecretConnection&) = delete;

    // For the operations below: the current link, kept alive by any operation still on it,
    // and a fresh one in place of `stale` when that is still the current one.
    struct Link;
    std::shared_ptr<Link> link() const;
    void replace(const std::shared_ptr<Link>& stale);

private:
    mutable std::mutex mutex_;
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
