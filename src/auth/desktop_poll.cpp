#include "auth/desktop_poll.hpp"

#include <limits>
#include <memory>
#include <mutex>

#include "auth/desktop_login.hpp"
#include "auth/relay_body.hpp"
#include "auth/session_records.hpp"
#include "auth/session_store.hpp"
#include "relay/api.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace varnel::auth {

namespace {

constexpr std::int64_t slow_down_step = 5;

struct PollReply {
    std::string status;
    std::optional<Session> session;
    std::optional<std::string> message;
    std::optional<std::int64_t> poll_interval;
    bool retryable = false;

    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["status"] = status;
        if (session) out["session"] = serialize_session(*session);
        if (message) out["message"] = *message;
        if (poll_interval) out["pollInterval"] = *poll_interval;
        out["retryable"] = retryable;
        return out;
    }
};

PollReply final_reply(std::string status, std::optional<std::string> message = std::nullopt) {
    return PollReply{std::move(status), std::nullopt, std::move(message), std::nullopt, false};
}

PollReply waiting_reply(std::string status, std::int64_t interval,
                        std::optional<std::string> message = std::nullopt) {
    return PollReply{std::move(status), std::nullopt, std::move(message), interval, true};
}

// The flow this poll copied: later steps act on the pending flow only while it is still that one.
struct FlowCopy {
    std::string flow_id;
    std::string code_verifier;
    std::string device_name;
    std::int64_t poll_interval = 0;
    UtcTime expires_at{};
    std::shared_ptr<std::atomic<bool>> cancel_flag;
};

bool is_same_flow(const std::optional<PendingDesktopFlow>& pending, const FlowCopy& flow) {
    return pending && pending->cancel_flag == flow.cancel_flag && pending->flow_id == flow.flow_id;
}

void remove_flow(const AuthContext& context, const FlowCopy& flow) {
    std::lock_guard lock(context.desktop_login.lock);
    if (is_same_flow(context.desktop_login.flow, flow)) {
        context.desktop_login.flow.reset();
    }
}

std::int64_t saturating_add(std::int64_t value, std::int64_t step) {
    return value > std::numeric_limits<std::int64_t>::max() - step ? std::numeric_limits<std::int64_t>::max()
                                                                   : value + step;
}

base::Result<nlohmann::ordered_json> sign_in(const AuthContext& context, const FlowCopy& flow,
                                             DesktopPollResponse data, std::uint64_t generation) {
    TokenBundle tokens;
    UserSummary user;
    if (data.token && data.user) {
        tokens = std::move(*data.token);
        user = std::move(*data.user);
    } else {
        auto exchanged = exchange_desktop_flow(*context.endpoints, *context.api_client, flow.flow_id,
                                               flow.code_verifier, flow.device_name);
        if (!exchanged) {
            return std::move(exchanged).error();
        }
        tokens = std::move(exchanged->first);
        user = std::move(exchanged->second);
    }
    // A flow cancelled or replaced while the relay answered must not sign in.
    if (flow.cancel_flag->load()) {
        return final_reply("DESKTOP_FLOW_CANCELLED").to_json();
    }
    base::Result<Session> session =
        persist_built_session(context, session_from_tokens(std::move(tokens), std::move(user)), generation);
    if (!session) {
        return std::move(session).error();
    }
    remove_flow(context, flow);
    PollReply reply = final_reply("authenticated");
    reply.session = std::move(session).value();
    return reply.to_json();
}

}  // namespace

base::Result<DesktopPollResponse> read_desktop_poll_response(const util::JsonNode& node) {
    util::RecordReader r(
        node, "DesktopPollResponse",
        {{"status"}, {"token", "tokens"}, {"user"}, {"reason"}, {"pollInterval", "poll_interval"}},
        util::ArrayForm::accepted);
    DesktopPollResponse response;
    r.optional("status", response.status);
    r.optional("token", response.token, read_token_bundle);
    r.optional("user", response.user, read_user_summary);
    r.optional("reason", response.reason);
    r.optional("pollInterval", response.poll_interval);
    if (!r.ok()) return r.error();
    return response;
}

base::Result<std::pair<TokenBundle, UserSummary>> exchange_desktop_flow(const relay::Endpoints& endpoints,
                                                                        const util::HttpClient& client,
                                                                        const std::string& flow_id,
                                                                        const std::string& code_verifier,
                                                                        const std::string& device_name) {
    relay::RelayRequest request;
    request.method = "POST";
    request.path = "auth/desktop/flows/exchange";
    request.json_body = json_body_text(nlohmann::ordered_json{
        {"flow_id", flow_id}, {"code_verifier", code_verifier}, {"device_name", device_name}});
    base::Result<ExchangeResponse> data = relay::send_relay_request_as<ExchangeResponse>(
        client, endpoints.api_base, request, read_exchange_response);
    if (!data) {
        return std::move(data).error();
    }
    std::optional<TokenBundle> tokens = data->token ? std::move(data->token) : std::move(data->tokens);
    if (!tokens) {
        return base::new_command_error(base::ErrorCode::network, "desktop login exchange failed");
    }
    if (!data->user) {
        return base::new_command_error(base::ErrorCode::network, "authentication response omitted the user");
    }
    return std::make_pair(std::move(*tokens), std::move(*data->user));
}

base::Result<nlohmann::ordered_json> poll_desktop_login(const AuthContext& context) {
    const std::uint64_t generation = session_generation(context.session);
    FlowCopy flow;
    {
        std::lock_guard lock(context.desktop_login.lock);
        if (!context.desktop_login.flow) {
            return final_reply("DESKTOP_FLOW_EXPIRED", "desktop login flow ID is invalid").to_json();
        }
        const PendingDesktopFlow& pending = *context.desktop_login.flow;
        flow = FlowCopy{pending.flow_id,       pending.code_verifier, pending.device_name,
                        pending.poll_interval, pending.expires_at,    pending.cancel_flag};
    }
    if (flow.cancel_flag->load()) {
        return final_reply("DESKTOP_FLOW_CANCELLED").to_json();
    }
    if (util::utc_now() >= flow.expires_at) {
        return final_reply("DESKTOP_FLOW_EXPIRED").to_json();
    }

    // The relay's id goes into the path as one segment, whatever it holds.
    relay::RelayRequest request;
    request.path = std::string("auth/desktop/flows/") + util::percent_encode_path_segment(flow.flow_id);
    base::Result<DesktopPollResponse> data = relay::send_relay_request_as<DesktopPollResponse>(
        *context.api_client, context.endpoints->api_base, request, read_desktop_poll_response);
    if (!data) {
        const base::CommandError& error = data.error();
        if (is_desktop_login_unavailable(error)) {
            remove_flow(context, flow);
            return final_reply("unavailable", desktop_unavailable_message).to_json();
        }
        const char* status = error.code == base::ErrorCode::network ? "network_error" : "credential_error";
        return waiting_reply(status, flow.poll_interval, error.message).to_json();
    }

    const std::string status = data->status.empty() ? "pending" : data->status;
    if (status == "pending") {
        return waiting_reply("pending", flow.poll_interval).to_json();
    }
    if (status == "slow_down") {
        const std::int64_t interval =
            saturating_add(data->poll_interval.value_or(flow.poll_interval), slow_down_step);
        {
            std::lock_guard lock(context.desktop_login.lock);
            if (is_same_flow(context.desktop_login.flow, flow)) {
                context.desktop_login.flow->poll_interval = interval;
            }
        }
        return waiting_reply("slow_down", interval).to_json();
    }
    if (status == "authenticated") {
        return sign_in(context, flow, std::move(data).value(), generation);
    }
    if (status == "DESKTOP_FLOW_EXPIRED" || status == "DESKTOP_FLOW_CANCELLED") {
        remove_flow(context, flow);
        return final_reply(status).to_json();
    }
    return final_reply("failed", data->reason.value_or("failed")).to_json();
}

}  // namespace varnel::auth
