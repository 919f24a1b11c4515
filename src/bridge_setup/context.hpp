#pragma once

// The part of the application state the bridge set-up works on. The application holds what
// they refer to and hands them in as references; they outlive every call.

#include "auth/context.hpp"
#include "local_bridge/state.hpp"

namespace varnel::bridge_setup {

struct BridgeSetupContext {
    // The signed-in session, whose token fetches the key under test.
    auth::SessionSlot session;
    // The bridge whose route table holds the connection test's temporary route.
    bridge::BridgeState& bridge;
};

}  // namespace varnel::bridge_setup
