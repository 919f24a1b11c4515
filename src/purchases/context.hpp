#pragma once

// What the purchases, studio and embedded-page commands need of the application, filled in by
// src/command_table.cpp for each call: a copy of the endpoints, the shared relay client, the
// account services and the child-view host.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "base/errors.hpp"
#include "platform/embedded_view_host.hpp"
#include "relay/endpoints.hpp"
#include "util/http_client.hpp"

namespace varnel::purchases {

struct PkceCodes {
    std::string verifier;
    std::string challenge;
};

// The two members of a desktop flow that a page sign-in uses.
struct DesktopFlowIds {
    std::string flow_id;
    std::string user_code;
};

// The account and session services, each one call of the account subsystem.
struct AccountAccess {
    // A copy of the session's access token, or "session_error" "The local session is unavailable.".
    std::function<base::Result<std::string>()> access_token;
    // A copy of the current session, if any.
    std::function<std::optional<auth::Session>()> current_session;
    // Renews the desktop session as the session user's refresh does (the stored refresh token after
    // the one in memory was refused) and makes the new one current (stored).
    std::function<base::Result<auth::Session>()> renew_session;
    std::function<base::Result<PkceCodes>()> new_pkce_pair;
    // The data of a flow-creation reply, read as the account subsystem reads it.
    std::function<base::Result<DesktopFlowIds>(const nlohmann::json& data)> read_desktop_flow;
    // The token set and user of an authorised flow.
    std::function<base::Result<auth::Session>(const std::string& flow_id, const std::string& code_verifier,
                                              const std::string& device_name)>
        exchange_desktop_flow;
};

struct PurchasesContext {
    relay::Endpoints endpoints;
    std::shared_ptr<util::HttpClient> client;
    AccountAccess account;
    std::shared_ptr<platform::EmbeddedViewHost> views;
    // Where embedded-webview.log goes (the "logs" folder of the application-data folder).
    std::filesystem::path log_dir;
    // The pause between two attempts to create a view.
    std::function<void(std::chrono::milliseconds)> pause;
};

}  // namespace varnel::purchases
