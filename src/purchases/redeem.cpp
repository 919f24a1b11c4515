/*
 * Turns a redeem code into a relay call and converts the outcome from and to JSON. redeem_code
 * checks the input, obtains the session token and passes read_redeem_code_response to
 * send_payment_request, which runs it on the reply's data while the envelope is being checked. The
 * first step that fails ends the call, and its error is the result.
 */
#include "purchases/redeem.hpp"

#include "purchases/payment.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::purchases {

base::Result<RedeemCodeResponse> read_redeem_code_response(const util::JsonNode& node) {
    util::RecordReader r(node, "RedeemCodeResponse",
                         {{"message"},
                          {"type"},
                          {"value"},
                          {"newBalance", "new_balance"},
                          {"newConcurrency", "new_concurrency"}},
                         util::ArrayForm::accepted);
    RedeemCodeResponse response;
    r.optional("message", response.message);
    r.optional("type", response.type);
    r.optional("value", response.value);
    r.optional("newBalance", response.new_balance);
    r.optional("newConcurrency", response.new_concurrency);
    // The reads above report nothing themselves, so response counts only once r.ok() holds.
    if (!r.ok()) return r.error();
    return response;
}

nlohmann::ordered_json write_redeem_code_response(const RedeemCodeResponse& response) {
    nlohmann::ordered_json out;
    out["message"] = response.message;
    out["type"] = response.type;
    out["value"] = response.value;
    out["newBalance"] = util::json_or_null(response.new_balance);
    out["newConcurrency"] = util::json_or_null(response.new_concurrency);
    return out;
}

base::Result<RedeemCodeResponse> redeem_code(const PurchasesContext& context, const std::string& code) {
    const std::string trimmed = util::trimmed(code);
    // Checked ahead of the token, so a code of blanks alone fails as invalid_input without
    // touching the session or the network.
    if (trimmed.empty()) return base::new_command_error(base::ErrorCode::invalid_input, "兑换码不能为空。");
    base::Result<std::string> token = context.account.access_token();
    if (!token) return std::move(token).error();
    nlohmann::ordered_json body;
    body["code"] = trimmed;
    return send_payment_request<RedeemCodeResponse>(context, *token, "POST", "redeem", body,
                                                    read_redeem_code_response);
}

}  // namespace varnel::purchases
