/*
 * Fetches the payment checkout information from the relay, reads it into typed records and writes
 * such records back out as JSON. load_payment_checkout runs the whole path: access token, request,
 * a scan of the raw text for fields given twice, envelope parsing, then the record readers. The
 * scan works on the text because a parsed nlohmann::json object holds one value per key and no
 * longer shows a repeat. Its table of spellings and the lists in the readers describe the same
 * records and have to change together.
 */
#include "purchases/checkout.hpp"

#include <optional>
#include <set>

#include "purchases/payment.hpp"
#include "purchases/relay_text.hpp"
#include "relay/api.hpp"

namespace varnel::purchases {
namespace {

constexpr const char* checkout_path = "payment/checkout-info";

// One open object or array of the reply while it is scanned.
struct Frame {
    bool object = false;
    std::vector<std::string> path;  // member names, "#<index>" for array elements
    std::string key;                // the member being read
    std::size_t index = 0;          // the element being read
    std::set<std::string> seen;     // field names, a camelCase and a snake_case spelling as one
};

// The field names of CheckoutData and MethodConfig, both spellings mapped to one.
std::string field_of(const std::string& key) {
    static const std::map<std::string, std::string, std::less<>> aliases = {
        {"global_min", "globalMin"},
        {"global_max", "globalMax"},
        {"balance_disabled", "balanceDisabled"},
        {"return_url", "returnUrl"},
        {"order_type", "orderType"},
        {"is_mobile", "isMobile"},
        {"payment_source", "paymentSource"},
        {"single_min", "singleMin"},
        {"single_max", "singleMax"},
        {"exchange_rate", "exchangeRate"}};
    // A name without an alias stands for itself: minAmount is compared as written, while
    // return_url and returnUrl both become returnUrl and collide.
    auto found = aliases.find(key);
    return found == aliases.end() ? key : found->second;
}

// The checkout record is the reply's "data"; its methods are the members of data.methods (or of
// the first element when data is given as an array).
bool is_record_object(const std::vector<std::string>& path) {
    // The reply's root has an empty path. A method called card sits at data, methods, card and is
    // checked; the first package sits at data, packages, #0 and is not, though its path is as
    // long.
    if (path.size() == 1) return path[0] == "data";
    return path.size() == 3 && path[0] == "data" && (path[1] == "methods" || path[1] == "#0");
}

// Follows the parser's events with a stack of the open containers, the innermost on top. In
// {"data":{"return_url":"a","returnUrl":"b"}} the second key is already in the set once mapped, so
// repeated becomes true. The flag is never cleared, and the scan goes on after a repeat.
class RepeatedFieldScan final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool repeated = false;

    bool null() override { return element(); }
    bool boolean(bool) override { return element(); }
    bool number_integer(number_integer_t) override { return element(); }
    bool number_unsigned(number_unsigned_t) override { return element(); }
    bool number_float(number_float_t, const string_t&) override { return element(); }
    bool string(string_t&) override { return element(); }
    bool binary(binary_t&) override { return element(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        Frame& top = stack_.back();
        top.key = name;
        // The path test comes first, so names are collected in record objects alone. Each opened
        // object starts with an empty set, so two methods may share their field names.
        if (is_record_object(top.path) && !top.seen.insert(field_of(name)).second) repeated = true;
        return true;
    }
    // Returning false ends the parse; repeated keeps what was found before the error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool element() {
        // The index moves on once an element is finished. In [1, {"a": 2}] the number raises it to
        // 1, so the object is named #1, and closing the object raises it to 2.
        if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
        return true;
    }
    bool open(bool object) {
        Frame frame;
        frame.object = object;
        if (!stack_.empty()) {
            // The path is copied out before push_back, which may move the stack's storage and
            // leave this reference dangling.
            const Frame& parent = stack_.back();
            frame.path = parent.path;
            frame.path.push_back(parent.object ? parent.key : "#" + std::to_string(parent.index));
        }
        stack_.push_back(std::move(frame));
        return true;
    }
    bool close() {
        // The frame goes first, so that element() counts the closed container in its parent; after
        // the root closes there is no parent and nothing is counted.
        stack_.pop_back();
        return element();
    }

    std::vector<Frame> stack_;
};

// Stops at the first method that cannot be read and returns its error without the methods read so
// far.
base::Result<std::map<std::string, MethodConfig>> read_methods(const util::JsonNode& node) {
    if (!node.value().is_object()) return util::json_invalid_type(node, "a map");
    std::map<std::string, MethodConfig> methods;
    for (auto it = node.value().begin(); it != node.value().end(); ++it) {
        base::Result<MethodConfig> method = read_method_config(util::JsonNode(it.value()));
        if (!method) return std::move(method).error();
        methods[it.key()] = *method;
    }
    return methods;
}

base::Result<std::vector<nlohmann::json>> read_packages(const util::JsonNode& node) {
    if (!node.value().is_array()) return util::json_invalid_type(node, "a sequence");
    return std::vector<nlohmann::json>(node.value().begin(), node.value().end());
}

}  // namespace

// Each inner list holds the accepted spellings of one field, and the first is the name used to ask
// for it below. A field the reader does not set keeps the default of MethodConfig. Errors are
// checked once, after the last read.
base::Result<MethodConfig> read_method_config(const util::JsonNode& node) {
    util::RecordReader r(node, "MethodConfig",
                         {{"available"},
                          {"singleMin", "single_min"},
                          {"singleMax", "single_max"},
                          {"exchangeRate", "exchange_rate"}},
                         util::ArrayForm::accepted);
    MethodConfig method;
    r.optional("available", method.available);
    r.optional("singleMin", method.single_min);
    r.optional("singleMax", method.single_max);
    r.optional("exchangeRate", method.exchange_rate);
    if (!r.ok()) return r.error();
    return method;
}

// Works like read_method_config, with readers of their own for methods and packages. The place of
// methods at the head of the list matters for a record given as an array: is_record_object takes
// #0 for it.
base::Result<CheckoutData> read_checkout_data(const util::JsonNode& node) {
    util::RecordReader r(node, "CheckoutData",
                         {{"methods"},
                          {"globalMin", "global_min"},
                          {"globalMax", "global_max"},
                          {"balanceDisabled", "balance_disabled"},
                          {"minAmount"},
                          {"maxAmount"},
                          {"exchangeRate"},
                          {"paymentUrl"},
                          {"qrCode"},
                          {"bonus"},
                          {"packages"},
                          {"returnUrl", "return_url"},
                          {"orderType", "order_type"},
                          {"isMobile", "is_mobile"},
                          {"paymentSource", "payment_source"}},
                         util::ArrayForm::accepted);
    CheckoutData checkout;
    r.optional("methods", checkout.methods, read_methods);
    r.optional("globalMin", checkout.global_min);
    r.optional("globalMax", checkout.global_max);
    r.optional("balanceDisabled", checkout.balance_disabled);
    r.optional("minAmount", checkout.min_amount);
    r.optional("maxAmount", checkout.max_amount);
    r.optional("exchangeRate", checkout.exchange_rate);
    r.optional("paymentUrl", checkout.payment_url);
    r.optional("qrCode", checkout.qr_code);
    r.optional("bonus", checkout.bonus);
    r.optional("packages", checkout.packages, read_packages);
    r.optional("returnUrl", checkout.return_url);
    r.optional("orderType", checkout.order_type);
    r.optional("isMobile", checkout.is_mobile);
    r.optional("paymentSource", checkout.payment_source);
    if (!r.ok()) return r.error();
    return checkout;
}

nlohmann::ordered_json write_checkout_data(const CheckoutData& checkout) {
    // Started as an object, and packages below as an array, so that empty ones come out as {} and
    // [] rather than null.
    nlohmann::ordered_json methods = nlohmann::ordered_json::object();
    for (const auto& [name, method] : checkout.methods) {
        nlohmann::ordered_json entry;
        entry["available"] = method.available;
        entry["singleMin"] = method.single_min;
        entry["singleMax"] = method.single_max;
        entry["exchangeRate"] = method.exchange_rate;
        methods[name] = std::move(entry);
    }
    nlohmann::ordered_json packages = nlohmann::ordered_json::array();
    for (const nlohmann::json& package : checkout.packages)
        packages.push_back(nlohmann::ordered_json(package));

    nlohmann::ordered_json out;
    out["methods"] = std::move(methods);
    out["globalMin"] = checkout.global_min;
    out["globalMax"] = checkout.global_max;
    out["balanceDisabled"] = checkout.balance_disabled;
    out["minAmount"] = checkout.min_amount;
    out["maxAmount"] = checkout.max_amount;
    out["exchangeRate"] = checkout.exchange_rate;
    out["paymentUrl"] = checkout.payment_url;
    out["qrCode"] = checkout.qr_code;
    out["bonus"] = checkout.bonus;
    out["packages"] = std::move(packages);
    out["returnUrl"] = checkout.return_url;
    out["orderType"] = checkout.order_type;
    out["isMobile"] = checkout.is_mobile;
    out["paymentSource"] = checkout.payment_source;
    return out;
}

bool has_repeated_checkout_field(std::string_view reply) {
    RepeatedFieldScan scan;
    // A reply that does not parse is refused by the envelope reader.
    nlohmann::json::sax_parse(reply, &scan, nlohmann::json::input_format_t::json, false);
    return scan.repeated;
}

// A failed token or request is passed on with its own error, while a repeated field, a broken
// envelope and a record that does not fit all become the same unreadable_reply error.
base::Result<CheckoutData> load_payment_checkout(const PurchasesContext& context) {
    base::Result<std::string> token = context.account.access_token();
    if (!token) return std::move(token).error();
    base::Result<std::string> text = fetch_payment_text(context, *token, "GET", checkout_path, std::nullopt);
    if (!text) return std::move(text).error();

    // Repeated keys inside the packages and repeated method names keep their last value, so the
    // reply is parsed leniently and only the record's own fields are checked for repeats.
    if (has_repeated_checkout_field(*text)) return unreadable_reply();
    std::optional<relay::ApiEnvelope> envelope = relay::parse_api_envelope_value(*text);
    if (!envelope) return unreadable_reply();
    std::optional<CheckoutData> checkout;
    // The record is read before unwrap_reply because the envelope is moved away there; a malformed
    // record is therefore reported before the envelope's own outcome is looked at.
    if (envelope->data) {
        base::Result<CheckoutData> read = read_checkout_data(util::JsonNode(*envelope->data));
        if (!read) return unreadable_reply();
        checkout = std::move(read).value();
    }
    // Called for its error alone; the result is the typed record read above.
    base::Result<nlohmann::json> data = unwrap_reply(std::move(envelope), checkout_path);
    if (!data) return std::move(data).error();
    return std::move(*checkout);
}

}  // namespace varnel::purchases
