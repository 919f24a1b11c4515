#pragma once

// Recharge orders and the payment relay call they share with the checkout information.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "purchases/context.hpp"
#include "relay/api.hpp"
#include "util/json_record.hpp"

namespace varnel::purchases {

struct CreateRechargeOrderRequest {
    double amount = 0;
    std::string payment_type;
};

struct OrderData {
    std::string order_id;
    std::string pay_url;
    std::string qr_code;
    std::string payment_mode;
    std::optional<std::string> expires_at;
};

struct OrderStatusData {
    std::string order_id;
    std::string status;
    std::optional<std::string> pay_url;
};

// Object or array form; snake_case spellings accepted; values taken as received.
base::Result<CreateRechargeOrderRequest> read_create_recharge_order_request(const util::JsonNode& node);
base::Result<OrderData> read_order_data(const util::JsonNode& node);
base::Result<OrderStatusData> read_order_status_data(const util::JsonNode& node);

// Every field in declaration order under its camelCase name, absent values as null.
nlohmann::ordered_json write_order_data(const OrderData& order);
nlohmann::ordered_json write_order_status_data(const OrderStatusData& status);

// The reply's envelope (nullopt: unreadable) unwrapped: a code other than 0 fails retryable with
// the message, else the reason, else "invalid response: {path}"; code 0 without data fails with
// "response data is missing".
base::Result<nlohmann::json> unwrap_reply(std::optional<relay::ApiEnvelope> envelope, std::string_view path);

// One signed request to the payment API whose data is read by `read`; data the reader refuses
// makes the reply unreadable, as does a key given twice anywhere in the reply.
template <typename T>
base::Result<T> send_payment_request(const PurchasesContext& context, const std::string& access_token,
                                     std::string method, std::string path,
                                     const std::optional<nlohmann::ordered_json>& body,
                                     base::Result<T> (*read)(const util::JsonNode&));

base::Result<OrderData> create_recharge_order(const PurchasesContext& context,
                                              const CreateRechargeOrderRequest& request);
base::Result<OrderStatusData> get_recharge_order_status(const PurchasesContext& context,
                                                        const std::string& order_id);
base::Result<OrderStatusData> cancel_recharge_order(const PurchasesContext& context,
                                                    const std::string& order_id);

// ---- template definitions ----------------------------------------------------------------

base::Result<std::string> fetch_payment_text(const PurchasesContext& context, const std::string& access_token,
                                             const std::string& method, const std::string& path,
                                             const std::optional<nlohmann::ordered_json>& body);

template <typename T>
base::Result<T> send_payment_request(const PurchasesContext& context, const std::string& access_token,
                                     std::string method, std::string path,
                                     const std::optional<nlohmann::ordered_json>& body,
                                     base::Result<T> (*read)(const util::JsonNode&)) {
    base::Result<std::string> text = fetch_payment_text(context, access_token, method, path, body);
    if (!text) return std::move(text).error();
    std::optional<T> value;
    relay::ApiDataCheck fits = [&](const nlohmann::json& data) {
        base::Result<T> record = read(util::JsonNode(data));
        if (!record) return false;
        value = std::move(record).value();
        return true;
    };
    base::Result<nlohmann::json> data = unwrap_reply(relay::parse_api_envelope(*text, fits), path);
    if (!data) return std::move(data).error();
    return std::move(*value);
}

}  // namespace varnel::purchases
