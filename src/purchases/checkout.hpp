#pragma once

// The relay's checkout information: payment methods, limits, packages, passed through untouched.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "purchases/context.hpp"
#include "util/json_record.hpp"

namespace varnel::purchases {

struct MethodConfig {
    bool available = false;
    double single_min = 0;
    double single_max = 0;
    double exchange_rate = 0;
};

struct CheckoutData {
    std::map<std::string, MethodConfig> methods;
    double global_min = 0;
    double global_max = 0;
    bool balance_disabled = false;
    double min_amount = 0;
    double max_amount = 0;
    double exchange_rate = 0;
    std::string payment_url;
    std::string qr_code;
    double bonus = 0;
    std::vector<nlohmann::json> packages;
    std::string return_url;
    std::string order_type;
    bool is_mobile = false;
    std::string payment_source;
};

base::Result<MethodConfig> read_method_config(const util::JsonNode& node);
// A method name given twice keeps its last value; package values are held as any JSON.
base::Result<CheckoutData> read_checkout_data(const util::JsonNode& node);

// The fifteen fields in declaration order; packages' objects with their keys sorted.
nlohmann::ordered_json write_checkout_data(const CheckoutData& checkout);

// Whether a field of the checkout record or of one of its methods is given twice in the reply
// (under one name or under both). Keys repeated elsewhere (method names, inside packages) count
// once, their last value kept.
bool has_repeated_checkout_field(std::string_view reply);

base::Result<CheckoutData> load_payment_checkout(const PurchasesContext& context);

}  // namespace varnel::purchases
