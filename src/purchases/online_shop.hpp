#pragma once

// The relay's shop in a child view labelled "online-shop", and the purchase link that signs the
// customer in on it.

#include <string>

#include "base/errors.hpp"
#include "purchases/context.hpp"
#include "purchases/embedded_views.hpp"

namespace varnel::purchases {

inline constexpr const char* online_shop_label = "online-shop";

// The purchase address with user_id, token, theme, lang and ui_mode appended. The link carries a
// live access token, so it is built only for an https purchase address on one of the relay's
// trusted hosts (or on 127.0.0.1, where the tests run their relay); any other address is refused
// with "充值小铺地址无效。".
base::Result<std::string> build_embedded_purchase_url(const PurchasesContext& context,
                                                      const std::string& theme, const std::string& language);

base::Result<std::string> open_online_shop(const PurchasesContext& context, const std::string& theme,
                                           const std::string& language, const StudioBounds& bounds);
base::Result<bool> layout_online_shop(const PurchasesContext& context, const StudioBounds& bounds);
bool hide_online_shop(const PurchasesContext& context);
base::Result<bool> close_online_shop(const PurchasesContext& context);
base::Result<std::string> reload_online_shop(const PurchasesContext& context, const std::string& theme,
                                             const std::string& language);

}  // namespace varnel::purchases
