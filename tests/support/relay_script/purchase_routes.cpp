/*
 * Lets a signed-in user redeem a code once: the token is checked first, then the body, and then
 * RelayWorld marks the code as spent, so a request refused earlier leaves the code usable.
 */
#include "support/relay_script/routes.hpp"

namespace varnel::testing::relay_script {
namespace {

using nlohmann::json;

constexpr const char* kInvalidCode = "Invalid or already used redeem code";

FakeAnswer redeem(RelayWorld& world, const ReceivedRequest& request) {
    ScriptUser* user = world.user_of_access_token(bearer_token(request).value_or(""));
    if (user == nullptr) return failure(401, "Unauthorized");
    const json body = request.json();
    // A body that is no object shares the path of a missing code.
    const auto code = body.is_object() ? body.find("code") : body.end();
    if (code == body.end() || !code->is_string()) return failure(400, "code is required");
    const ScriptRedeemCode* redeemed = world.spend_redeem_code(code->get<std::string>());
    if (redeemed == nullptr) return failure(400, kInvalidCode);

    json data = {{"message", redeemed->message}, {"type", redeemed->type}, {"value", redeemed->value}};
    // Other types are spent too but leave the balance unchanged.
    if (redeemed->type == "balance") {
        user->balance += redeemed->value;
        data["new_balance"] = user->balance;
    }
    return envelope(data);
}

}  // namespace

void install_purchase_routes(FakeRelay& relay, RelayWorld& world) {
    relay.on("POST", "/api/v1/redeem", locked(world, redeem));
}

}  // namespace varnel::testing::relay_script
