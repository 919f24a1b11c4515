#include "auth/public_settings.hpp"

#include "relay/api.hpp"
#include "relay/endpoints.hpp"
#include "util/json_record.hpp"

namespace varnel::auth {

base::Result<AgreementDocument> read_agreement_document(const util::JsonNode& node) {
    util::RecordReader r(node, "AgreementDocument", {{"title"}, {"contentMd", "content_md"}, {"slug"}},
                         util::ArrayForm::accepted);
    AgreementDocument document;
    r.optional("title", document.title);
    r.optional("contentMd", document.content_md);
    r.optional("slug", document.slug);
    if (!r.ok()) return r.error();
    return document;
}

base::Result<PublicSettings> read_public_settings(const util::JsonNode& node) {
    util::RecordReader r(node, "PublicSettings",
                         {{"siteName", "site_name"},
                          {"apiBaseUrl", "api_base_url"},
                          {"loginAgreementEnabled", "login_agreement_enabled"},
                          {"loginAgreementMode", "login_agreement_mode"},
                          {"loginAgreementRevision", "login_agreement_revision"},
                          {"loginAgreementUpdatedAt", "login_agreement_updated_at"},
                          {"loginAgreementDocuments", "login_agreement_documents"}},
                         util::ArrayForm::accepted);
    PublicSettings settings;
    r.optional("siteName", settings.site_name);
    r.optional("apiBaseUrl", settings.api_base_url);
    r.optional("loginAgreementEnabled", settings.login_agreement_enabled);
    r.optional("loginAgreementMode", settings.login_agreement_mode);
    r.optional("loginAgreementRevision", settings.login_agreement_revision);
    r.optional("loginAgreementUpdatedAt", settings.login_agreement_updated_at);
    r.optional_list("loginAgreementDocuments", settings.login_agreement_documents, read_agreement_document);
    if (!r.ok()) return r.error();
    return settings;
}

nlohmann::ordered_json serialize_public_settings(const PublicSettings& settings) {
    nlohmann::ordered_json documents = nlohmann::ordered_json::array();
    for (const AgreementDocument& document : settings.login_agreement_documents) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["title"] = document.title;
        item["contentMd"] = document.content_md;
        item["slug"] = util::json_or_null(document.slug);
        documents.push_back(std::move(item));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["siteName"] = settings.site_name;
    out["apiBaseUrl"] = settings.api_base_url;
    out["loginAgreementEnabled"] = settings.login_agreement_enabled;
    out["loginAgreementMode"] = settings.login_agreement_mode;
    out["loginAgreementRevision"] = settings.login_agreement_revision;
    out["loginAgreementUpdatedAt"] = settings.login_agreement_updated_at;
    out["loginAgreementDocuments"] = std::move(documents);
    return out;
}

base::Result<nlohmann::ordered_json> load_public_settings(const AuthContext& context) {
    relay::RelayRequest request;
    request.path = "settings/public";
    base::Result<PublicSettings> settings = relay::send_relay_request_as<PublicSettings>(
        *context.api_client, context.endpoints->api_base, request, read_public_settings);
    if (!settings) {
        return std::move(settings).error();
    }
    return serialize_public_settings(*settings);
}

}  // namespace varnel::auth
