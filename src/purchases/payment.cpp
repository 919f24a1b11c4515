/*
 * Creates recharge orders at the relay, asks for their status and cancels them. Each operation
 * checks its input first, then obtains the access token, sends the request and has the reply read
 * into a record. The readers take JSON from outside, and the writers produce the camelCase form of
 * the same records. unwrap_reply also serves the sign-in flow of the site pages, so a change to it
 * reaches beyond payments.
 */
#include "purchases/payment.hpp"

#include "purchases/relay_text.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::purchases {
namespace {

// The payment QR code is shown as text on the page; longer ones cannot be displayed.
constexpr std::size_t max_qr_code_bytes = 4096;

std::string order_path(const std::string& order_id) {
    // The id goes in as received: the relay's ids are plain, and the path is its to define.
    return "payment/orders/" + order_id;
}

// Shared by the status query and the cancellation, whose replies have the same shape. The callers
// build the path before the id is tested, but a blank id returns here before a token is fetched or
// anything is sent.
base::Result<OrderStatusData> order_status_call(const PurchasesContext& context, const std::string& order_id,
                                                std::string method, std::string path,
                                                const std::optional<nlohmann::ordered_json>& body) {
    if (util::is_blank(order_id)) return base::invalid_input_error("The payment order is invalid.");
    base::Result<std::string> token = context.account.access_token();
    if (!token) return std::move(token).error();
    return send_payment_request<OrderStatusData>(context, *token, std::move(method), std::move(path), body,
                                                 read_order_status_data);
}

}  // namespace

// Both fields must be present, and paymentType may also be spelled payment_type. This reads the
// shape only; whether the amount is above zero is tested in create_recharge_order.
base::Result<CreateRechargeOrderRequest> read_create_recharge_order_request(const util::JsonNode& node) {
    util::RecordReader r(node, "CreateRechargeOrderRequest", {{"amount"}, {"paymentType", "payment_type"}},
                         util::ArrayForm::accepted);
    CreateRechargeOrderRequest request;
    r.required("amount", request.amount);
    r.required("paymentType", request.payment_type);
    // One test after all the reads is enough, because the reader remembers a failure; the partly
    // filled request is dropped.
    if (!r.ok()) return r.error();
    return request;
}

// No field is required, so a reply without a QR code, for instance, is not refused for lacking it.
// Callers must be ready for fields that were never filled.
base::Result<OrderData> read_order_data(const util::JsonNode& node) {
    util::RecordReader r(node, "OrderData",
                         {{"orderId", "order_id"},
                          {"payUrl", "pay_url"},
                          {"qrCode", "qr_code"},
                          {"paymentMode", "payment_mode"},
                          {"expiresAt", "expires_at"}},
                         util::ArrayForm::accepted);
    OrderData order;
    r.optional("orderId", order.order_id);
    r.optional("payUrl", order.pay_url);
    r.optional("qrCode", order.qr_code);
    r.optional("paymentMode", order.payment_mode);
    r.optional("expiresAt", order.expires_at);
    if (!r.ok()) return r.error();
    return order;
}

// All three fields are optional here as well, so a successful read does not prove that the relay
// sent a status.
base::Result<OrderStatusData> read_order_status_data(const util::JsonNode& node) {
    util::RecordReader r(node, "OrderStatusData",
                         {{"orderId", "order_id"}, {"status"}, {"payUrl", "pay_url"}},
                         util::ArrayForm::accepted);
    OrderStatusData status;
    r.optional("orderId", status.order_id);
    r.optional("status", status.status);
    r.optional("payUrl", status.pay_url);
    if (!r.ok()) return r.error();
    return status;
}

// The keys are camelCase whichever spelling was read, and they keep the order of these
// assignments. A missing expiry is still written, as null, so the key is present in every result.
nlohmann::ordered_json write_order_data(const OrderData& order) {
    nlohmann::ordered_json out;
    out["orderId"] = order.order_id;
    out["payUrl"] = order.pay_url;
    out["qrCode"] = order.qr_code;
    out["paymentMode"] = order.payment_mode;
    out["expiresAt"] = util::json_or_null(order.expires_at);
    return out;
}

nlohmann::ordered_json write_order_status_data(const OrderStatusData& status) {
    nlohmann::ordered_json out;
    out["orderId"] = status.order_id;
    out["status"] = status.status;
    // Nullable here, unlike in write_order_data, where payUrl is written directly.
    out["payUrl"] = util::json_or_null(status.pay_url);
    return out;
}

// Takes the envelope by value and moves it on, so the caller's copy is spent. The path goes along
// to the unwrapping, while a nullopt envelope gets the unreadable-reply error without it.
base::Result<nlohmann::json> unwrap_reply(std::optional<relay::ApiEnvelope> envelope, std::string_view path) {
    if (!envelope) return unreadable_reply();
    return relay::unwrap_api_envelope(std::move(*envelope), path);
}

base::Result<std::string> fetch_payment_text(const PurchasesContext& context, const std::string& access_token,
                                             const std::string& method, const std::string& path,
                                             const std::optional<nlohmann::ordered_json>& body) {
    relay::RelayRequest call = signed_call(method, path, access_token);
    // Without a body the call keeps what signed_call set. An empty object is still a body and goes
    // out as "{}", which is what a cancellation sends.
    if (body) call.json_body = body->dump();
    return fetch_relay_text(*context.client, context.endpoints.api_base, call);
}

base::Result<OrderData> create_recharge_order(const PurchasesContext& context,
                                              const CreateRechargeOrderRequest& request) {
    // Written as a negated "greater than" so that NaN is refused together with 0 and negative
    // amounts; "amount <= 0" would be false for NaN and let it through. The test precedes the
    // token lookup, so bad input needs no login to be reported.
    if (!(request.amount > 0)) return base::invalid_input_error("A recharge amount is required.");
    base::Result<std::string> token = context.account.access_token();
    if (!token) return std::move(token).error();

    nlohmann::ordered_json body;
    body["amount"] = request.amount;  // a double: 10 goes out as 10.0
    body["paymentType"] = request.payment_type;
    base::Result<OrderData> order =
        send_payment_request<OrderData>(context, *token, "POST", "payment/orders", body, read_order_data);
    if (!order) return order;
    // The limit counts bytes, not characters: 4096 pass and 4097 are refused. An order without a
    // QR code passes, its text being empty.
    if (order->qr_code.size() > max_qr_code_bytes) {
        return base::invalid_input_error("The payment QR code is too long to display.");
    }
    return order;
}

base::Result<OrderStatusData> get_recharge_order_status(const PurchasesContext& context,
                                                        const std::string& order_id) {
    // A plain GET without a body; for the id "A1" the path is "payment/orders/A1".
    return order_status_call(context, order_id, "GET", order_path(order_id), std::nullopt);
}

base::Result<OrderStatusData> cancel_recharge_order(const PurchasesContext& context,
                                                    const std::string& order_id) {
    // For the id "A1" this posts to "payment/orders/A1/cancel", and the reply is read as an order
    // status, so the caller gets the state the relay reports after the request.
    return order_status_call(context, order_id, "POST", order_path(order_id) + "/cancel",
                             nlohmann::ordered_json::object());
}

}  // namespace varnel::purchases
