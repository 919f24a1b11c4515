#pragma once

#include <functional>

#include "app/commands.hpp"
#include "purchases/context.hpp"

namespace varnel::purchases {

// The context of one call, taken when its body starts.
using ContextSource = std::function<PurchasesContext(const app::Invocation& call)>;

// The recharge-order, checkout, redeem and studio commands, the shop's six commands and the ten
// site-page commands.
void register_purchases_commands(app::CommandRegistry& registry, ContextSource context_of);

}  // namespace varnel::purchases
