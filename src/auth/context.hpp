#pragma once

// The part of the application state the account subsystem works on. The application holds what
// they refer to and hands them in as references; they outlive every call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "auth/desktop_login_state.hpp"
#include "auth/session.hpp"
#include "platform/secret_service.hpp"
#include "relay/secure_storage_mode.hpp"

namespace varnel::util {
class HttpClient;
}

namespace varnel::relay {
struct Endpoints;
}

namespace varnel::auth {

// The current session and its generation, both read and changed only under `lock`. Sign-out
// raises the generation so that a sign-in, restore or refresh that began before it cannot bring
// the session back when it finishes.
struct SessionSlot {
    std::shared_mutex& lock;
    std::optional<Session>& current;
    std::uint64_t& generation;
};

// The one desktop sign-in in progress, under `lock`.
struct DesktopLoginSlot {
    std::mutex& lock;
    std::optional<PendingDesktopFlow>& flow;
};

// The secure-storage mode, under `lock`; held for a whole change of mode.
struct StorageModeSlot {
    std::mutex& lock;
    relay::SecureStorageMode& mode;
};

struct AuthContext {
    // Never change; read without a lock.
    std::shared_ptr<const relay::Endpoints> endpoints;
    std::shared_ptr<util::HttpClient> api_client;

    SessionSlot session;
    DesktopLoginSlot desktop_login;
    StorageModeSlot storage_mode;
    // The system store connection the refresh token is read and stored over, kept between
    // commands; safe to use from any thread.
    platform::SecretConnection& keyring;

    // Sign-out's last step, run while the session's write lock is held: the clients detected
    // for the signed-in user are forgotten with the session. May be empty.
    std::function<void()> clear_detected_clients;
};

// A copy of the secure-storage mode, taken under its lock.
relay::SecureStorageMode current_secure_storage_mode(const StorageModeSlot& storage_mode);

}  // namespace varnel::auth
