#include "local_bridge/credentials.hpp"

#include "platform/secret_service.hpp"

namespace varnel::bridge {
namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

bool is_simple(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!is_hex(c)) return false;
    }
    return true;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return is_hyphenated(text.substr(1, 36));
    if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn) {
        return is_hyphenated(text.substr(urn.size()));
    }
    return is_hyphenated(text) || is_simple(text);
}

bool BridgeCredential::set(const std::string& secret) const {
    return platform::write_secret(credential_service, account_, secret).ok();
}

std::optional<std::string> BridgeCredential::read() const {
    platform::SecretOutcome outcome = platform::read_secret(credential_service, account_);
    if (!outcome.ok() || outcome.secret.empty()) return std::nullopt;
    return std::move(outcome.secret);
}

bool BridgeCredential::remove() const {
    return platform::delete_secret(credential_service, account_).status !=
           platform::SecretOutcome::Status::failed;
}

base::Result<BridgeCredential> bridge_credential_entry(std::string_view link_id, std::string_view kind) {
    if (!is_uuid_text(link_id)) {
        return base::new_command_error(base::ErrorCode::configuration, "本地链路标识无效。");
    }
    return BridgeCredential("local-bridge/" + std::string(link_id) + "/" + std::string(kind));
}

void delete_bridge_credentials(std::string_view link_id) {
    for (const char* kind : {token_kind, upstream_kind}) {
        auto entry = bridge_credential_entry(link_id, kind);
        if (entry) (void)entry->remove();
    }
}

}  // namespace varnel::bridge
