#pragma once

// Redeem codes: the code is sent to the relay, which applies it and reports the outcome.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "purchases/context.hpp"
#include "util/json_record.hpp"

namespace varnel::purchases {

struct RedeemCodeResponse {
    std::string message;
    std::string type;  // passed through uninterpreted
    double value = 0;
    std::optional<double> new_balance;
    std::optional<std::int64_t> new_concurrency;
};

base::Result<RedeemCodeResponse> read_redeem_code_response(const util::JsonNode& node);
// {message, type, value, newBalance, newConcurrency}; value as a floating-point number.
nlohmann::ordered_json write_redeem_code_response(const RedeemCodeResponse& response);

// Trims the code (Unicode white space) and posts it to "redeem" with the session's token.
base::Result<RedeemCodeResponse> redeem_code(const PurchasesContext& context, const std::string& code);

}  // namespace varnel::purchases
