/*
 * Sends requests to the relay and turns each answer into either the envelope's data or a network
 * failure with a text to show. The functions for the single HTTP methods build a RelayRequest and
 * hand it to send_relay_request, which joins the URL, sends, and turns any status outside 2xx into
 * an error before it reads an envelope. Code 0 yields the data; any other code yields a failure
 * worded from the envelope's reason or message. The envelope is parsed strictly or leniently,
 * depending on whether the caller gave a check for its data.
 */
#include "relay/api.hpp"

#include <limits>
#include <set>

#include "util/json_dump.hpp"
#include "util/json_nesting.hpp"
#include "util/text.hpp"

namespace varnel::relay {
namespace {

// Limits only the text that http_status_error takes from an error body; messages from an envelope
// pass through unwrap uncut.
constexpr std::size_t max_error_message_chars = 240;
// Says that the email or password is wrong. known_reason_text gives it in place of the relay's
// message, both for an envelope and for an HTTP error body.
constexpr std::string_view invalid_credentials_text = "邮箱或密码错误。";

// Gives null for a status not listed, such as 306 or 599, so a caller has to test the result
// before using it as text.
const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return nullptr;
    }
}

// The code as a signed 64-bit integer; null, texts, fractions and larger numbers do not count.
std::optional<std::int64_t> read_code(const nlohmann::json& value) {
    // is_number_integer is also true for unsigned numbers, and the parser stores numbers without a
    // minus sign as unsigned. A code of -1 is therefore read here, while 0 or 500 goes through the
    // branch below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    // Compared as unsigned before the cast, so that a number above the signed range is refused and
    // does not turn negative: 9223372036854775807 is still taken, 9223372036854775808 is not.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    return std::nullopt;
}

// A text member, absent when null; false when it is neither.
bool read_optional_text(const nlohmann::json& value, std::optional<std::string>& out) {
    // `out` is left untouched, so a null text looks the same to the caller as one that was not
    // sent.
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

// One member of the wrong type makes the whole envelope unreadable, while a missing one keeps the
// default of ApiEnvelope. Members with other names are ignored.
std::optional<ApiEnvelope> read_envelope(const nlohmann::json& root, const ApiDataCheck& data_fits) {
    if (!root.is_object()) return std::nullopt;
    ApiEnvelope envelope;
    if (auto code = root.find("code"); code != root.end()) {
        std::optional<std::int64_t> value = read_code(*code);
        // Null is refused here, unlike for the texts below: {"code": null} is no envelope,
        // {"message": null} is one without a message.
        if (!value) return std::nullopt;
        envelope.code = *value;
    }
    if (auto message = root.find("message"); message != root.end()) {
        if (!read_optional_text(*message, envelope.message)) return std::nullopt;
    }
    if (auto reason = root.find("reason"); reason != root.end()) {
        if (!read_optional_text(*reason, envelope.reason)) return std::nullopt;
    }
    // Null data counts as missing: the check does not run on it, and with code 0 unwrap then
    // reports that the data is missing.
    if (auto data = root.find("data"); data != root.end() && !data->is_null()) {
        // An empty check accepts any data, which is how parse_api_envelope_value uses it.
        if (data_fits && !data_fits(*data)) return std::nullopt;
        envelope.data = *data;
    }
    return envelope;
}

// Any JSON text whose top-level object names none of the envelope's members twice.
std::optional<nlohmann::json> parse_envelope_lenient(std::string_view body) {
    // The parsed object keeps one value per name, so a repeat can no longer be seen once parsing
    // is done. It has to be caught by watching the keys go by.
    std::set<std::string> seen;
    bool repeated = false;
    nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                  nlohmann::json& parsed) {
        // Depth 1 means the keys of the top-level object. {"code":0,"code":1} is marked as
        // repeated, but {"data":{"code":0,"code":1}} is not, as those keys are one level down, nor
        // is a repeated name that is not the envelope's.
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
            const auto& name = parsed.get_ref<const std::string&>();
            if (api_envelope_field_name(name) && !seen.insert(name).second) repeated = true;
        }
        // Returning false would drop the value from the result. The repeat is only noted, and
        // judged after the parse.
        return true;
    };
    // The data is copied and handed on whole, which recurses once per level.
    nlohmann::json root = util::parse_json_within_nesting_limit(body, watch);
    if (root.is_discarded() || repeated) return std::nullopt;
    return root;
}

// The program's own words for a reason code of the relay it knows, which the page then gives in
// its language; the relay's message is in one language only.
std::optional<std::string> known_reason_text(const std::optional<std::string>& reason) {
    // An exact match of the whole code; any other reason gives none, and the callers go on to
    // their next choice of text.
    if (reason && *reason == "INVALID_CREDENTIALS") return std::string(invalid_credentials_text);
    return std::nullopt;
}

base::Result<nlohmann::json> unwrap(ApiEnvelope envelope, std::string_view path) {
    if (envelope.code == 0) {
        // Success without data is a failure too, so a caller that gets a value from here never
        // gets the null of a missing member.
        if (!envelope.data) return base::network_failure("response data is missing", false);
        return std::move(*envelope.data);
    }
    // The order decides which text is shown: the program's own words for a known reason, then the
    // relay's message, then the bare reason code, and last a text naming the path. A reason of
    // INVALID_CREDENTIALS thus wins over any message beside it, while an unknown reason gives way
    // to the message.
    if (std::optional<std::string> known = known_reason_text(envelope.reason))
        return base::network_failure(std::move(*known), true);
    if (envelope.message) return base::network_failure(std::move(*envelope.message), true);
    if (envelope.reason) return base::network_failure(std::move(*envelope.reason), true);
    return base::network_failure("invalid response: " + std::string(path), true);
}

}  // namespace

// Each call makes a client of its own; code that is to share one has to pass the pointer on.
std::shared_ptr<util::HttpClient> build_relay_http_client() {
    util::HttpClientOptions options;
    options.user_agent = relay_user_agent;
    options.total_timeout = relay_total_timeout;
    return std::make_shared<util::HttpClient>(options);
}

util::HttpHeader bearer_header(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
}

std::string status_with_reason(int status) {
    const char* phrase = reason_phrase(status);
    // 404 gives "404 Not Found"; a status without a phrase, such as 599, gives "599 <unknown
    // status code>".
    return std::to_string(status) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

// Only the kind of the error chooses the text. An answer with a 2xx status that broke off also
// ends up here, since send_http leaves it as an error.
base::CommandError network_error_from_transport(const util::HttpError& error) {
    switch (error.kind) {
        case util::HttpErrorKind::timeout:
            return base::network_failure("request timed out", true);
        case util::HttpErrorKind::connect:
            return base::network_failure("could not connect to Morvane", true);
        default:
            return base::network_failure("network request failed", true);
    }
}

base::CommandError http_status_error(int status, std::string_view body) {
    std::optional<std::string> taken;
    // Parses without exceptions: an empty body or an HTML page gives a discarded value, and the
    // message is then made from the status alone.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        const auto reason = parsed.find("reason");
        if (reason != parsed.end() && reason->is_string()) {
            // Returns at once, so a known reason is shown without the prefix that 404 and 405 get
            // below.
            if (std::optional<std::string> known = known_reason_text(reason->get<std::string>()))
                return base::network_failure(std::move(*known), true);
        }
        auto member = parsed.find("message");
        // `error` is tried only when there is no `message` member at all. A message that is blank
        // or not a text leads to the text made from the status.
        if (member == parsed.end()) member = parsed.find("error");
        if (member != parsed.end() && member->is_string()) {
            std::string_view text = util::trim(member->get_ref<const std::string&>());
            // `text` is a view into `parsed`, so the part that is kept is copied into a string of
            // its own.
            if (!text.empty()) taken = std::string(util::take_chars(text, max_error_message_chars));
        }
    }
    std::string message = taken ? *taken : "request failed with HTTP " + status_with_reason(status);
    // These two keep their status in front even when the body has a message: a 404 with "no such
    // user" becomes "HTTP 404 Not Found: no such user". For other statuses the body's message
    // stands alone.
    if (status == 404 || status == 405) message = "HTTP " + status_with_reason(status) + ": " + message;
    return base::network_failure(std::move(message), true);
}

// Turns a failed transfer that had already brought an error status into a response with that
// status and an empty body. A 502 that broke off is thus reported as "request failed with HTTP 502
// Bad Gateway" and not as a general network failure.
util::HttpResult send_http(const util::HttpClient& client, const util::HttpRequest& request) {
    util::HttpResult sent = client.send(request);
    if (sent) return sent;
    const int status = sent.error().status;
    // With status 0 there is no status to report, and a 2xx answer is of no use without its whole
    // body, so both stay errors.
    if (status == 0 || (status >= 200 && status <= 299)) return sent;
    util::HttpResponse cut_off;
    cut_off.status = status;
    return cut_off;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    return util::utf8_lossy(bytes);
}

// Has to name the same members that read_envelope looks up. One added only there could be sent
// twice without the lenient parser noticing.
bool api_envelope_field_name(std::string_view name) {
    return name == "code" || name == "message" || name == "data" || name == "reason";
}

std::optional<ApiEnvelope> parse_api_envelope(std::string_view body, const ApiDataCheck& data_fits) {
    // Without a check the lenient parser is used, which looks for repeats only among the
    // envelope's own names. With one, the whole text has to pass parse_json_strict before the
    // check sees the data.
    if (!data_fits) return parse_api_envelope_value(body);
    base::Result<nlohmann::json> root = util::parse_json_strict(body);
    if (!root) return std::nullopt;
    return read_envelope(*root, data_fits);
}

std::optional<ApiEnvelope> parse_api_envelope_value(std::string_view body) {
    std::optional<nlohmann::json> root = parse_envelope_lenient(body);
    if (!root) return std::nullopt;
    return read_envelope(*root, {});
}

base::Result<nlohmann::json> unwrap_api_envelope(ApiEnvelope envelope, std::string_view path) {
    return unwrap(std::move(envelope), path);
}

base::Result<nlohmann::json> send_relay_request(const util::HttpClient& client, std::string_view api_base,
                                                const RelayRequest& request) {
    // A base and path that cannot be joined end the call before anything is sent.
    base::Result<std::string> joined = api_url(api_base, request.path);
    if (!joined) return std::move(joined).error();

    util::HttpRequest http;
    http.method = request.method;
    // If url_with_query gives no result, the request goes out to the joined URL without the query.
    http.url = url_with_query(*joined, request.query).value_or(*joined);
    if (request.bearer_token) http.headers.push_back(bearer_header(*request.bearer_token));
    if (request.json_body) {
        http.headers.push_back({"Content-Type", "application/json"});
        http.body = *request.json_body;
    }
    http.options = request.options;

    util::HttpResult sent = send_http(client, http);
    if (!sent) return network_error_from_transport(sent.error());
    const util::HttpResponse& response = sent.value();
    // Done before either parser sees the text: the JSON parser refuses malformed UTF-8, so a
    // single bad byte in a message would otherwise make the whole answer unreadable.
    std::string text = util::utf8_lossy(response.body);
    // Comes before the envelope is parsed, because an error body need not be one. A redirect
    // status that the client hands back counts as an error here as well.
    if (response.status < 200 || response.status > 299) return http_status_error(response.status, text);

    std::optional<ApiEnvelope> envelope = parse_api_envelope(text, request.data_fits);
    if (!envelope) return base::network_failure("network response could not be read", false);
    return unwrap(std::move(*envelope), request.path);
}

namespace {

RelayRequest relay_request(std::string method, std::string_view path, std::string_view bearer_token,
                           const ApiDataCheck& data_fits) {
    RelayRequest request;
    request.method = std::move(method);
    request.path = std::string(path);
    // An empty token means a request without an Authorization header, not one with an empty bearer
    // value.
    if (!bearer_token.empty()) request.bearer_token = std::string(bearer_token);
    request.data_fits = data_fits;
    return request;
}

base::Result<nlohmann::json> send_with_body(std::string method, const util::HttpClient& client,
                                            std::string_view api_base, std::string_view path,
                                            const nlohmann::json& body, std::string_view bearer_token,
                                            const ApiDataCheck& data_fits) {
    RelayRequest request = relay_request(std::move(method), path, bearer_token, data_fits);
    // Set whatever the body holds, so a Content-Type header is sent even when the body is a JSON
    // null.
    request.json_body = util::dump_json_lossy(body);
    return send_relay_request(client, api_base, request);
}

}  // namespace

base::Result<nlohmann::json> relay_get(const util::HttpClient& client, std::string_view api_base,
                                       std::string_view path, const util::QueryPairs& query,
                                       std::string_view bearer_token, const ApiDataCheck& data_fits) {
    RelayRequest request = relay_request("GET", path, bearer_token, data_fits);
    request.query = query;
    return send_relay_request(client, api_base, request);
}

base::Result<nlohmann::json> relay_post(const util::HttpClient& client, std::string_view api_base,
                                        std::string_view path, const nlohmann::json& body,
                                        std::string_view bearer_token, const ApiDataCheck& data_fits) {
    return send_with_body("POST", client, api_base, path, body, bearer_token, data_fits);
}

base::Result<nlohmann::json> relay_put(const util::HttpClient& client, std::string_view api_base,
                                       std::string_view path, const nlohmann::json& body,
                                       std::string_view bearer_token, const ApiDataCheck& data_fits) {
    return send_with_body("PUT", client, api_base, path, body, bearer_token, data_fits);
}

base::Result<nlohmann::json> relay_delete(const util::HttpClient& client, std::string_view api_base,
                                          std::string_view path, std::string_view bearer_token,
                                          const ApiDataCheck& data_fits) {
    // Neither a query nor a body is set, so the request carries no Content-Type, and all it tells
    // the relay is in the path and the token.
    RelayRequest request = relay_request("DELETE", path, bearer_token, data_fits);
    return send_relay_request(client, api_base, request);
}

}  // namespace varnel::relay
