// Recharge orders and checkout information against the fake relay.
#include <gtest/gtest.h>

#include "purchases/checkout.hpp"
#include "purchases/payment.hpp"
#include "purchases_fixture.hpp"

namespace varnel::purchases {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

struct ReplyCase {
    std::string name;
    FakeAnswer answer;
    std::string result;  // the written record, when the call succeeds
    std::optional<Failure> failure = std::nullopt;
};

FakeAnswer body(std::string text) {
    return FakeAnswer::text(200, std::move(text), "application/json");
}

Failure unreadable() {
    return {"network_error", "network response could not be read", false};
}

class PaymentTest : public PurchasesTest {};

// The envelope and record rules of the status reply; the same reading serves create and cancel.
TEST_F(PaymentTest, OrderStatusReplies) {
    const std::vector<ReplyCase> cases = {
        {"envelope", body(R"({"code":0,"data":{"orderId":"42","status":"paid","pay_url":"u"}})"),
         R"({"orderId":"42","status":"paid","payUrl":"u"})"},
        {"no code counts as 0", body(R"({"data":{"status":"open"}})"),
         R"({"orderId":"","status":"open","payUrl":null})"},
        {"array form", body(R"({"code":0,"data":["42","paid"]})"),
         R"({"orderId":"42","status":"paid","payUrl":null})"},
        {"code as the text 0", body(R"({"code":"0","data":{}})"), "", unreadable()},
        {"code 0.0", body(R"({"code":0.0,"data":{}})"), "", unreadable()},
        {"code null", body(R"({"code":null,"data":{}})"), "", unreadable()},
        {"order id as a number", body(R"({"code":0,"data":{"orderId":42}})"), "", unreadable()},
        {"both spellings", body(R"({"code":0,"data":{"orderId":"1","order_id":"1"}})"), "", unreadable()},
        {"status null", body(R"({"code":0,"data":{"status":null}})"), "", unreadable()},
        {"code twice", body(R"({"code":0,"code":0,"data":{}})"), "", unreadable()},
        {"not JSON", body("<html>"), "", unreadable()},
        {"value and more", body(R"({"code":0,"data":{}} x)"), "", unreadable()},
        {"no data", body(R"({"code":0})"), "", Failure{"network_error", "response data is missing", false}},
        {"data null", body(R"({"code":0,"data":null})"), "",
         Failure{"network_error", "response data is missing", false}},
        {"failure with empty message", body(R"({"code":7,"message":"","reason":"r"})"), "",
         Failure{"network_error", "", true}},
        {"failure with reason", body(R"({"code":7,"message":null,"reason":"r"})"), "",
         Failure{"network_error", "r", true}},
        {"failure without texts", body(R"({"code":7})"), "",
         Failure{"network_error", "invalid response: payment/orders/42", true}},
        {"status 500 with an envelope", FakeAnswer::json(500, {{"code", 0}, {"data", json::object()}}), "",
         Failure{"network_error", "request failed with HTTP 500 Internal Server Error", true}},
        {"status 404 with a message", FakeAnswer::json(404, {{"message", "not found"}}), "",
         Failure{"network_error", "HTTP 404 Not Found: not found", true}},
        {"connection dropped", FakeAnswer::dropped(), "",
         Failure{"network_error", "network request failed", true}},
    };
    const PurchasesContext c = context();
    for (const ReplyCase& test : cases) {
        SCOPED_TRACE(test.name);
        relay.clear_scripts();
        relay.on("GET", "/api/v1/payment/orders/42", test.answer);
        base::Result<OrderStatusData> status = get_recharge_order_status(c, "42");
        EXPECT_EQ(failure_of(status), test.failure);
        if (status) {
            EXPECT_EQ(write_order_status_data(*status).dump(), test.result);
        }
    }
}

TEST_F(PaymentTest, CreateOrderSendsTheAmountAsADoubleAndChecksTheQrCode) {
    const PurchasesContext c = context();
    struct Case {
        std::string name;
        double amount;
        std::string qr_code;
        std::optional<Failure> failure = std::nullopt;
    };
    const Failure too_long{"invalidInput", "The payment QR code is too long to display.", false};
    const std::string cjk = "\xe4\xb8\xad";  // three bytes
    std::string cjk_2000;
    for (int i = 0; i < 2000; ++i) cjk_2000 += cjk;
    const std::vector<Case> cases = {
        {"4096 bytes", 10, std::string(4096, 'q'), std::nullopt},
        {"4097 bytes", 10, std::string(4097, 'q'), too_long},
        {"6000 bytes in 2000 characters", 10, cjk_2000, too_long},
        {"a cent", 0.01, "q", std::nullopt},
        {"zero", 0, "q", Failure{"invalidInput", "A recharge amount is required.", false}},
        {"negative", -5, "q", Failure{"invalidInput", "A recharge amount is required.", false}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        relay.clear_scripts();
        relay.clear_requests();
        relay.on("POST", "/api/v1/payment/orders",
                 FakeAnswer::envelope({{"orderId", "o1"}, {"qrCode", test.qr_code}, {"expires_at", "soon"}}));
        base::Result<OrderData> order = create_recharge_order(c, {test.amount, ""});
        EXPECT_EQ(failure_of(order), test.failure);
        if (order) {
            EXPECT_EQ(order->expires_at, "soon");
        }
        // The local check sends nothing; the length check comes after the order exists.
        EXPECT_EQ(relay.request_count(), test.amount > 0 ? 1u : 0u);
    }

    relay.clear_requests();
    relay.on("POST", "/api/v1/payment/orders", FakeAnswer::envelope(json::object()));
    base::Result<OrderData> order = create_recharge_order(c, {10, ""});
    ASSERT_TRUE(order);
    EXPECT_EQ(write_order_data(*order).dump(),
              R"({"orderId":"","payUrl":"","qrCode":"","paymentMode":"","expiresAt":null})");
    const auto sent = relay.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"amount":10.0,"paymentType":""})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer desk+token/=");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(PaymentTest, CreateOrderRequestReader) {
    struct Case {
        std::string name;
        json value;
        std::optional<std::string> payment_type;  // none: refused
    };
    const std::vector<Case> cases = {
        {"camelCase", {{"amount", 1}, {"paymentType", "wx"}}, "wx"},
        {"snake_case", {{"amount", 1}, {"payment_type", "wx"}}, "wx"},
        {"array", json::array({1.5, "wx"}), "wx"},
        {"both spellings", {{"amount", 1}, {"paymentType", "a"}, {"payment_type", "b"}}, std::nullopt},
        {"amount as text", {{"amount", "1"}, {"paymentType", "wx"}}, std::nullopt},
        {"short array", json::array({1}), std::nullopt},
        {"long array", json::array({1, "wx", 3}), std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto request = read_create_recharge_order_request(util::JsonNode(test.value));
        ASSERT_EQ(request.ok(), test.payment_type.has_value());
        if (request) {
            EXPECT_EQ(request->payment_type, *test.payment_type);
        }
    }
}

TEST_F(PaymentTest, OrderIdChecksPathsAndBodies) {
    PurchasesContext c = context();
    relay.on_prefix("*", "/api/v1/payment/orders/", FakeAnswer::envelope({{"status", "cancelled"}}));

    EXPECT_EQ(failure_of(get_recharge_order_status(c, " \u3000")),
              (Failure{"invalidInput", "The payment order is invalid.", false}));
    session.reset();
    EXPECT_EQ(failure_of(cancel_recharge_order(c, "  ")),
              (Failure{"invalidInput", "The payment order is invalid.", false}));
    EXPECT_EQ(failure_of(cancel_recharge_order(c, "42")),
              (Failure{"session_error", "The local session is unavailable.", false}));
    EXPECT_EQ(relay.request_count(), 0u);
    session = desktop_session();

    ASSERT_TRUE(cancel_recharge_order(c, "42"));
    ASSERT_TRUE(get_recharge_order_status(c, "a/b"));
    const auto sent = relay.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/api/v1/payment/orders/42/cancel");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[1].path, "/api/v1/payment/orders/a/b");
    EXPECT_EQ(sent[1].body, "");
    EXPECT_EQ(sent[1].header("Content-Type"), std::nullopt);
}

TEST_F(PaymentTest, CheckoutReplies) {
    const std::string defaults =
        R"({"methods":{},"globalMin":0.0,"globalMax":0.0,"balanceDisabled":false,"minAmount":0.0,"maxAmount":0.0,)"
        R"("exchangeRate":0.0,"paymentUrl":"","qrCode":"","bonus":0.0,"packages":[],"returnUrl":"","orderType":"",)"
        R"("isMobile":false,"paymentSource":""})";
    auto with = [&](const std::string& member, const std::string& value) {
        nlohmann::ordered_json record = nlohmann::ordered_json::parse(defaults);
        record[member] = nlohmann::ordered_json::parse(value);
        return record.dump();
    };
    const std::string long_qr(5000, 'q');
    const std::vector<ReplyCase> cases = {
        {"empty record", body(R"({"code":0,"data":{}})"), defaults},
        {"snake_case limit", body(R"({"code":0,"data":{"global_min":5,"min_amount":7}})"),
         with("globalMin", "5.0")},
        {"method with its defaults", body(R"({"code":0,"data":{"methods":{"card":{"available":true}}}})"),
         with("methods",
              R"({"card":{"available":true,"singleMin":0.0,"singleMax":0.0,"exchangeRate":0.0}})")},
        {"method as an array", body(R"({"code":0,"data":{"methods":{"card":[true,1,2]}}})"),
         with("methods",
              R"({"card":{"available":true,"singleMin":1.0,"singleMax":2.0,"exchangeRate":0.0}})")},
        {"method name twice keeps the last",
         body(R"({"code":0,"data":{"methods":{"card":{"available":true},"card":{"single_max":3}}}})"),
         with("methods",
              R"({"card":{"available":false,"singleMin":0.0,"singleMax":3.0,"exchangeRate":0.0}})")},
        {"long QR code passes", body(R"({"code":0,"data":{"qrCode":")" + long_qr + R"("}})"),
         with("qrCode", "\"" + long_qr + "\"")},
        {"packages null", body(R"({"code":0,"data":{"packages":null}})"), "", unreadable()},
        {"methods null", body(R"({"code":0,"data":{"methods":null}})"), "", unreadable()},
        {"bonus null", body(R"({"code":0,"data":{"bonus":null}})"), "", unreadable()},
        {"flag as a number", body(R"({"code":0,"data":{"isMobile":1}})"), "", unreadable()},
        {"amount as text", body(R"({"code":0,"data":{"minAmount":"1"}})"), "", unreadable()},
        {"field twice", body(R"({"code":0,"data":{"bonus":1,"bonus":2}})"), "", unreadable()},
        {"field under both names", body(R"({"code":0,"data":{"globalMin":1,"global_min":2}})"), "",
         unreadable()},
        {"method field twice",
         body(R"({"code":0,"data":{"methods":{"card":{"available":true,"available":false}}}})"), "",
         unreadable()},
        {"code as the text 0", body(R"({"code":"0","data":{}})"), "", unreadable()},
        {"no data", body(R"({"code":0})"), "", Failure{"network_error", "response data is missing", false}},
        {"failure without texts", body(R"({"code":3})"), "",
         Failure{"network_error", "invalid response: payment/checkout-info", true}},
        {"status 502", FakeAnswer::text(502, ""), "",
         Failure{"network_error", "request failed with HTTP 502 Bad Gateway", true}},
    };
    const PurchasesContext c = context();
    for (const ReplyCase& test : cases) {
        SCOPED_TRACE(test.name);
        relay.clear_scripts();
        relay.on("GET", "/api/v1/payment/checkout-info", test.answer);
        base::Result<CheckoutData> checkout = load_payment_checkout(c);
        EXPECT_EQ(failure_of(checkout), test.failure);
        if (checkout) {
            EXPECT_EQ(write_checkout_data(*checkout).dump(), test.result);
        }
    }
}

TEST_F(PaymentTest, CheckoutPackagesKeepTheirValues) {
    relay.on("GET", "/api/v1/payment/checkout-info",
             body(R"({"code":0,"data":{"packages":[{"b":1,"a":2.5,"a":3},10,"x"],"bonus":10}})"));
    base::Result<CheckoutData> checkout = load_payment_checkout(context());
    ASSERT_TRUE(checkout) << checkout.error().message;
    const nlohmann::ordered_json written = write_checkout_data(*checkout);
    EXPECT_EQ(written["packages"].dump(), R"([{"a":3,"b":1},10,"x"])");
    EXPECT_EQ(written["bonus"].dump(), "10.0");
}

}  // namespace
}  // namespace varnel::purchases
