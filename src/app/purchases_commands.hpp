#pragma once

#include <functional>

#include "app/commands.hpp"
#include "purchases/context.hpp"

namespace varnel::app {

// The context of one call, taken when its body starts.
using PurchasesContextOf = std::function<purchases::PurchasesContext(const Invocation& call)>;

// The purchases context over the session, the relay client and the embedded views of the state.
purchases::PurchasesContext purchases_context(const Invocation& call);

// The recharge-order, checkout, redeem and studio commands, the shop's six commands and the ten
// site-page commands.
void register_purchases_commands(CommandRegistry& registry, PurchasesContextOf context_of);

}  // namespace varnel::app
