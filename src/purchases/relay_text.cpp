/*
 * Carries a relay call from address to body text, leaving callers to read the content. signed_call
 * prepares the request, and fetch_relay_text sends it and turns address, transport and status
 * failures into errors. unreadable_reply is the shared error for text that callers cannot parse.
 */
#include "purchases/relay_text.hpp"

#include "util/text.hpp"

namespace varnel::purchases {

base::Result<std::string> fetch_relay_text(const util::HttpClient& client, std::string_view api_base,
                                           const relay::RelayRequest& call) {
    base::Result<std::string> joined = relay::api_url(api_base, call.path);
    if (!joined) return std::move(joined).error();

    util::HttpRequest http;
    http.method = call.method;
    // If the query cannot be added, the request still goes out, to the plain joined address.
    http.url = relay::url_with_query(*joined, call.query).value_or(*joined);
    if (call.bearer_token) http.headers.push_back(relay::bearer_header(*call.bearer_token));
    if (call.json_body) {
        http.headers.push_back({"Content-Type", "application/json"});
        http.body = *call.json_body;
    }
    http.options = call.options;

    util::HttpResult sent = relay::send_http(client, http);
    if (!sent) return relay::network_error_from_transport(sent.error());
    const util::HttpResponse& response = sent.value();
    // Converted ahead of the status check, since the error for a bad status is built from this
    // text too.
    std::string text = util::utf8_lossy(response.body);
    if (response.status < 200 || response.status > 299)
        return relay::http_status_error(response.status, text);
    return text;
}

base::CommandError unreadable_reply() {
    return base::network_failure("network response could not be read", false);
}

// Leaves query, json_body and options at their defaults; callers set them afterwards as needed.
relay::RelayRequest signed_call(std::string method, std::string path, const std::string& access_token) {
    relay::RelayRequest call;
    call.method = std::move(method);
    call.path = std::move(path);
    call.bearer_token = access_token;
    return call;
}

}  // namespace varnel::purchases
