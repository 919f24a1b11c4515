// Redeem codes against the fake relay.
#include <gtest/gtest.h>

#include "purchases/redeem.hpp"
#include "purchases_fixture.hpp"

namespace varnel::purchases {
namespace {

using testing::FakeAnswer;

class RedeemTest : public PurchasesTest {};

// Each case scripts one answer, redeems a fixed code and compares the failure first. The JSON text
// is compared only on success, which is why failing cases leave result empty.
TEST_F(RedeemTest, Replies) {
    struct Case {
        std::string name;
        FakeAnswer answer;
        std::string result;
        std::optional<Failure> failure = std::nullopt;
    };
    // The status stays at 200, so the outcome of these cases depends on the body alone. Taking raw
    // text also allows bodies that a JSON builder could not produce, such as a repeated key.
    auto body = [](std::string text) { return FakeAnswer::text(200, std::move(text), "application/json"); };
    // Neither of these two can be retried, whereas a failure reported through a non-zero code or
    // an HTTP error status is expected to be retryable.
    const Failure unreadable{"network_error", "network response could not be read", false};
    const Failure missing{"network_error", "response data is missing", false};
    // A missing code counts as success, but a code that is present must be an integer: "0", 0.0
    // and null are unreadable. For code 1, a message wins even when empty, and a null message
    // gives way to reason. Amounts are written as floating point, so value 10 comes back as 10.0,
    // while newConcurrency stays an integer and rejects 2.5.
    const std::vector<Case> cases = {
        {"balance credit",
         body(R"({"code":0,"data":{"message":"ok","type":"balance","value":10,"newBalance":138.4}})"),
         R"({"message":"ok","type":"balance","value":10.0,"newBalance":138.4,"newConcurrency":null})"},
        {"no code, snake_case", body(R"({"data":{"value":1,"new_concurrency":3}})"),
         R"({"message":"","type":"","value":1.0,"newBalance":null,"newConcurrency":3})"},
        {"empty record", body(R"({"code":0,"data":{}})"),
         R"({"message":"","type":"","value":0.0,"newBalance":null,"newConcurrency":null})"},
        {"array form", body(R"({"code":0,"data":["m","subscription",2]})"),
         R"({"message":"m","type":"subscription","value":2.0,"newBalance":null,"newConcurrency":null})"},
        {"no data", body(R"({"code":0})"), "", missing},
        {"data null", body(R"({"code":0,"data":null})"), "", missing},
        {"failure with message", body(R"({"code":1,"message":"used","reason":"r"})"), "",
         Failure{"network_error", "used", true}},
        {"failure with reason", body(R"({"code":1,"message":null,"reason":"r"})"), "",
         Failure{"network_error", "r", true}},
        {"failure with empty message", body(R"({"code":1,"message":""})"), "",
         Failure{"network_error", "", true}},
        {"failure without texts", body(R"({"code":1})"), "",
         Failure{"network_error", "invalid response: redeem", true}},
        {"code as the text 0", body(R"({"code":"0","data":{}})"), "", unreadable},
        {"code 0.0", body(R"({"code":0.0,"data":{}})"), "", unreadable},
        {"code null", body(R"({"code":null,"data":{}})"), "", unreadable},
        {"value null", body(R"({"code":0,"data":{"value":null}})"), "", unreadable},
        {"fractional concurrency", body(R"({"code":0,"data":{"newConcurrency":2.5}})"), "", unreadable},
        {"code twice", body(R"({"code":0,"code":0,"data":{}})"), "", unreadable},
        {"not JSON", body("nope"), "", unreadable},
        {"trailing text", body(R"({"code":0,"data":{}} {})"), "", unreadable},
        {"404 with a message", FakeAnswer::json(404, {{"message", "not found"}}), "",
         Failure{"network_error", "HTTP 404 Not Found: not found", true}},
        {"500 empty", FakeAnswer::text(500, ""), "",
         Failure{"network_error", "request failed with HTTP 500 Internal Server Error", true}},
    };
    const PurchasesContext c = context();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Drops the previous case's answer, since all cases script the same method and path.
        relay.clear_scripts();
        relay.on("POST", "/api/v1/redeem", test.answer);
        base::Result<RedeemCodeResponse> redeemed = redeem_code(c, "CODE");
        EXPECT_EQ(failure_of(redeemed), test.failure);
        if (redeemed) {
            EXPECT_EQ(write_redeem_code_response(*redeemed).dump(), test.result);
        }
    }
}

// Covers the order of checks: trim, reject an empty code, then ask for the session, and send only
// after that.
TEST_F(RedeemTest, TrimsTheCodeAndChecksItBeforeTheSession) {
    const PurchasesContext c = context();
    relay.on("POST", "/api/v1/redeem", FakeAnswer::envelope({{"value", 1}}));
    // U+3000, the ideographic space, is trimmed like the ASCII spaces, so the body below carries
    // just ABC-1.
    ASSERT_TRUE(redeem_code(c, "  ABC-1\u3000"));
    auto sent = relay.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"code":"ABC-1"})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer desk+token/=");

    relay.clear_requests();
    // The context taken above notices this, because its callbacks read the fixture's session on
    // each call.
    session.reset();
    // With no session, a blank code still yields the input error, which shows that the code is
    // checked first. The valid code on the next call gets as far as the session error.
    EXPECT_EQ(failure_of(redeem_code(c, " \t\u3000")), (Failure{"invalidInput", "兑换码不能为空。", false}));
    EXPECT_EQ(failure_of(redeem_code(c, "ABC")),
              (Failure{"session_error", "The local session is unavailable.", false}));
    // The earlier request was cleared, so zero means that neither failing call reached the relay.
    EXPECT_EQ(relay.request_count(), 0u);
}

}  // namespace
}  // namespace varnel::purchases
