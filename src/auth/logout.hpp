#pragma once

#include "auth/context.hpp"

namespace varnel::auth {

// Signs out whatever the relay answers: tells the relay (when signed in), deletes the stored
// refresh token from the stores of the current mode, forgets the session and the detected
// clients. Never fails.
void logout(const AuthContext& context);

}  // namespace varnel::auth
