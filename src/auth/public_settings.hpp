#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "base/errors.hpp"
#include "util/json_record.hpp"

namespace varnel::auth {

struct AgreementDocument {
    std::string title;
    std::string content_md;
    std::optional<std::string> slug;
};

// The relay's public site settings, answered as read.
struct PublicSettings {
    std::string site_name;
    std::string api_base_url;
    bool login_agreement_enabled = false;
    std::string login_agreement_mode;
    std::int64_t login_agreement_revision = 0;
    std::string login_agreement_updated_at;
    std::vector<AgreementDocument> login_agreement_documents;
};

base::Result<AgreementDocument> read_agreement_document(const util::JsonNode& node);
base::Result<PublicSettings> read_public_settings(const util::JsonNode& node);
nlohmann::ordered_json serialize_public_settings(const PublicSettings& settings);

// Command body: GET settings/public without a token.
base::Result<nlohmann::ordered_json> load_public_settings(const AuthContext& context);

}  // namespace varnel::auth
