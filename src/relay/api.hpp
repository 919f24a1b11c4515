#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "util/http_client.hpp"
#include "util/json_record.hpp"
#include "util/url.hpp"

namespace varnel::relay {

// ---- The shared relay client -------------------------------------------------------------

inline constexpr const char* relay_user_agent = "drossmere/2.0.0";
inline constexpr std::chrono::seconds relay_total_timeout{30};

// The one client of the application state: the relay user agent and a 30 s total time-out,
// everything else at the client's defaults. Never fails.
std::shared_ptr<util::HttpClient> build_relay_http_client();

// ---- URL rules ---------------------------------------------------------------------------

// Base without trailing "/" (moved off a legacy host), "/", path without leading "/".
std::string join_api_path(std::string_view base, std::string_view path);

// join_api_path() when it gives an absolute URL, else "invalidInput" "invalid API endpoint: {url}".
base::Result<std::string> api_url(std::string_view api_base, std::string_view path);

// The URL of a model-gateway call: the base with exactly one "/v1", then the path without any
// leading "/" and "v1/" prefixes. Never fails.
std::string gateway_url(std::string_view gateway_base, std::string_view path);

// The same URL on the built-in relay host when it is an https URL on a legacy relay host (no
// credentials, no explicit port); any other input unchanged.
std::string migrate_legacy_base_url(std::string_view url);

// The URL whose path ends in exactly one "/v1", without a trailing "/".
std::string with_single_v1_suffix(std::string_view url);

// One of the two legacy relay host names, ASCII case ignored; the text is not trimmed.
bool is_legacy_relay_host(std::string_view host);

// The URL's host is one of the (trimmed) trusted hosts or a subdomain of one; blank entries trust
// nothing. Host only: callers that need https check the scheme themselves.
bool is_trusted_service_url(const std::vector<std::string>& trusted_hosts, std::string_view url);

// The URL text with the pairs appended to its query, form-encoded; nullopt when it does not parse.
std::optional<std::string> url_with_query(std::string_view url, const util::QueryPairs& pairs);

// ---- Request pieces ----------------------------------------------------------------------

// Authorization: "Bearer " followed by the token.
util::HttpHeader bearer_header(std::string_view token);

// "404 Not Found"; "599 <unknown status code>" for a status without a standard reason phrase.
std::string status_with_reason(int status);

// "network_error", retryable: "request timed out", "could not connect to Morvane" or
// "network request failed". The client's own error text is never added.
base::CommandError network_error_from_transport(const util::HttpError& error);

// "network_error", retryable, with the body's message or error member (trimmed, at most 240
// characters) or "request failed with HTTP {status}"; "HTTP {status}: " in front for 404 and 405.
base::CommandError http_status_error(int status, std::string_view body);

// Sends one request by the relay's reading rule: a failing status (outside 200 to 299) whose body
// broke off is an answer of that status with an empty body; every other failure stays a transport
// failure.
util::HttpResult send_http(const util::HttpClient& client, const util::HttpRequest& request);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// ---- The response envelope ---------------------------------------------------------------

struct ApiEnvelope {
    std::int64_t code = 0;               // a missing code counts as 0
    std::optional<std::string> message;  // absent when missing or null
    std::optional<nlohmann::json> data;  // absent when missing or null
    std::optional<std::string> reason;   // absent when missing or null
};

// Tells whether `data` fits the call's data type; unset means any JSON value fits.
// It is asked only about data that is present and not null.
using ApiDataCheck = std::function<bool(const nlohmann::json& data)>;

// The member names of the envelope, matched exactly.
bool api_envelope_field_name(std::string_view name);

// The envelope of a reply body, or nullopt when the reply is unreadable: not a JSON object, a
// member of the envelope given twice, a code that is not a 64-bit integer, a message or reason
// that is neither a text nor null, or data the check refuses. With a check (typed data), a key
// given twice anywhere in the text refuses it, as the record readers do; without one (any JSON
// data), only the envelope's own members are checked.
std::optional<ApiEnvelope> parse_api_envelope(std::string_view body, const ApiDataCheck& data_fits);
std::optional<ApiEnvelope> parse_api_envelope_value(std::string_view body);

// The data of a successful envelope, or the CommandError the envelope stands for. `path` is the
// relative path of the call, named in "invalid response: {path}".
base::Result<nlohmann::json> unwrap_api_envelope(ApiEnvelope envelope, std::string_view path);

// ---- Relay calls -------------------------------------------------------------------------

struct RelayRequest {
    std::string method = "GET";
    std::string path;                         // relative to the API base, e.g. "auth/me" or "keys/12"
    util::QueryPairs query;                   // appended form-encoded, in order
    std::optional<std::string> json_body;     // compact JSON text, sent as application/json
    std::optional<std::string> bearer_token;  // the access token, when the call is signed in
    ApiDataCheck data_fits;                   // the call's data type; unset: any JSON value
    util::HttpRequestOptions options;         // a time-out of the call's own, if any
};

// One relay call: URL, send, status, envelope, data. The result is the envelope's data (never null).
base::Result<nlohmann::json> send_relay_request(const util::HttpClient& client, std::string_view api_base,
                                                const RelayRequest& request);

// send_relay_request() with the data read into the call's record by `read` (a record reader of
// util/json_record); data the reader refuses makes the reply unreadable.
template <typename T>
base::Result<T> send_relay_request_as(const util::HttpClient& client, std::string_view api_base,
                                      RelayRequest request, base::Result<T> (*read)(const util::JsonNode&)) {
    std::optional<T> value;
    request.data_fits = [&](const nlohmann::json& data) {
        base::Result<T> record = read(util::JsonNode(data));
        if (!record) return false;
        value = std::move(record).value();
        return true;
    };
    base::Result<nlohmann::json> data = send_relay_request(client, api_base, request);
    if (!data) return std::move(data).error();
    return std::move(*value);
}

// Shorthands for send_relay_request. An empty token sends no Authorization header.
base::Result<nlohmann::json> relay_get(const util::HttpClient& client, std::string_view api_base,
                                       std::string_view path, const util::QueryPairs& query = {},
                                       std::string_view bearer_token = {},
                                       const ApiDataCheck& data_fits = {});
base::Result<nlohmann::json> relay_post(const util::HttpClient& client, std::string_view api_base,
                                        std::string_view path, const nlohmann::json& body,
                                        std::string_view bearer_token = {},
                                        const ApiDataCheck& data_fits = {});
base::Result<nlohmann::json> relay_put(const util::HttpClient& client, std::string_view api_base,
                                       std::string_view path, const nlohmann::json& body,
                                       std::string_view bearer_token = {},
                                       const ApiDataCheck& data_fits = {});
base::Result<nlohmann::json> relay_delete(const util::HttpClient& client, std::string_view api_base,
                                          std::string_view path, std::string_view bearer_token = {},
                                          const ApiDataCheck& data_fits = {});

}  // namespace varnel::relay
