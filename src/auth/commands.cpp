#include "auth/commands.hpp"

#include "app/state.hpp"
#include "auth/desktop_login.hpp"
#include "auth/desktop_poll.hpp"
#include "auth/logout.hpp"
#include "auth/password_login.hpp"
#include "auth/public_settings.hpp"
#include "auth/secure_storage.hpp"
#include "auth/session_records.hpp"
#include "auth/session_refresh.hpp"
#include "auth/session_store.hpp"

namespace varnel::auth {

using app::Invocation;
using app::Reply;
using app::Runs;

void register_auth_commands(app::CommandRegistry& registry) {
    registry.add("restore_session", Runs::task,
                 [](const Invocation& call) { return app::reply_from(restore_session(call.state())); });
    registry.add("refresh_session_user", Runs::task,
                 [](const Invocation& call) { return app::reply_from(refresh_session_user(call.state())); });
    registry.add("current_session", Runs::task, [](const Invocation& call) {
        const std::optional<Session> session = current_session(call.state());
        return Reply::resolve(session ? serialize_session(*session) : nlohmann::ordered_json());
    });
    registry.add("password_login", Runs::task, [](const Invocation& call) {
        auto email = call.args().text("email");
        if (!email) return email.reply();
        auto password = call.args().text("password");
        if (!password) return password.reply();
        return app::reply_from(password_login(call.state(), *email, *password));
    });
    registry.add("password_login_2fa", Runs::task, [](const Invocation& call) {
        auto temp_token = call.args().text("tempToken");
        if (!temp_token) return temp_token.reply();
        auto totp_code = call.args().text("totpCode");
        if (!totp_code) return totp_code.reply();
        return app::reply_from(password_login_2fa(call.state(), *temp_token, *totp_code));
    });
    registry.add("logout", Runs::task, [](const Invocation& call) {
        logout(call.state());
        return Reply::resolve(nlohmann::ordered_json());
    });
    registry.add("start_desktop_login", Runs::task,
                 [](const Invocation& call) { return app::reply_from(start_desktop_login(call.state())); });
    registry.add("cancel_desktop_login", Runs::task, [](const Invocation& call) {
        return Reply::resolve(nlohmann::ordered_json(cancel_desktop_login(call.state())));
    });
    registry.add("poll_desktop_login", Runs::task,
                 [](const Invocation& call) { return app::reply_from(poll_desktop_login(call.state())); });
    registry.add("load_public_settings", Runs::task,
                 [](const Invocation& call) { return app::reply_from(load_public_settings(call.state())); });
    registry.add("load_secure_storage_settings", Runs::task, [](const Invocation& call) {
        return Reply::resolve(load_secure_storage_settings(call.state()));
    });
    registry.add("update_secure_storage_mode", Runs::task, [](const Invocation& call) {
        auto mode = call.args().text("mode");
        if (!mode) return mode.reply();
        return app::reply_from(update_secure_storage_mode(call.state(), *mode));
    });
}

}  // namespace varnel::auth
