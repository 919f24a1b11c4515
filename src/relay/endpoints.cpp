#include "relay/endpoints.hpp"
#include "relay/endpoint_sources.hpp"

#include <cstdlib>

#include "platform/known_folders.hpp"
#include "relay/api.hpp"
#include "relay/build_config.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_dump.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::relay {

namespace {

constexpr const char* config_folder_name = "drossmere";
constexpr const char* endpoints_file_name = "endpoints.json";
constexpr const char* no_config_folder = "找不到配置目录";
constexpr const char* save_failed_prefix = "保存服务端端点失败：";

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

Endpoints default_endpoints() {
    Endpoints e;
    e.api_base = std::string(build_config::api_base);
    e.api_base_fallback = std::string(build_config::api_base);
    e.gateway_base = std::string(build_config::gateway_base);
    e.claude_base = std::string(build_config::gateway_base);
    e.site_base = std::string(build_config::site_base);
    e.desktop_auth_url = std::string(build_config::desktop_auth_url);
    e.purchase_url = std::string(build_config::purchase_url);
    e.payment_result_url = std::string(build_config::payment_result_url);
    e.update_endpoint = std::string(build_config::update_endpoint);
    e.desktop_manifest_url = std::nullopt;
    e.hosts.assign(3, std::string(build_config::relay_host));
    return e;
}

base::Result<std::filesystem::path> endpoints_path() {
    std::optional<std::filesystem::path> config = platform::config_home();
    if (!config) return base::tool_failure(no_config_folder);
    return *config / config_folder_name / endpoints_file_name;
}

void normalize_endpoints(Endpoints& e) {
    for (std::string* url : {&e.api_base, &e.api_base_fallback, &e.gateway_base, &e.claude_base, &e.site_base,
                             &e.desktop_auth_url, &e.payment_result_url})
        *url = migrate_legacy_base_url(*url);

    std::vector<std::string> kept;
    for (std::string& host : e.hosts)
        if (!is_legacy_relay_host(util::trim(host))) kept.push_back(std::move(host));
    e.hosts = std::move(kept);
    bool has_builtin = false;
    for (const std::string& host : e.hosts)
        if (host == build_config::relay_host) has_builtin = true;
    if (!has_builtin) e.hosts.emplace_back(build_config::relay_host);

    e.gateway_base = with_single_v1_suffix(e.gateway_base);
    e.claude_base = with_single_v1_suffix(e.claude_base);
    e.update_endpoint = std::string(build_config::update_endpoint);
}

base::Result<Endpoints> read_endpoints(const util::JsonNode& node) {
    util::RecordReader r(node, "Endpoints",
                         {{"api_base", "apiBase"},
                          {"api_base_fallback", "apiBaseFallback"},
                          {"gateway_base", "gatewayBase"},
                          {"claude_base", "claudeBase"},
                          {"site_base", "siteBase"},
                          {"desktop_auth_url", "desktopAuthUrl"},
                          {"purchase_url", "purchaseUrl"},
                          {"payment_result_url", "paymentResultUrl"},
                          {"update_endpoint", "updateEndpoint"},
                          {"desktop_manifest_url", "desktopManifestUrl"},
                          {"hosts"}});
    Endpoints e = default_endpoints();
    r.optional("api_base", e.api_base);
    r.optional("api_base_fallback", e.api_base_fallback);
    r.optional("gateway_base", e.gateway_base);
    r.optional("claude_base", e.claude_base);
    r.optional("site_base", e.site_base);
    r.optional("desktop_auth_url", e.desktop_auth_url);
    r.optional("purchase_url", e.purchase_url);
    r.optional("payment_result_url", e.payment_result_url);
    // Missing: the built-in feed; null: absent.
    if (r.node("update_endpoint")) r.optional("update_endpoint", e.update_endpoint);
    r.optional("desktop_manifest_url", e.desktop_manifest_url);
    r.optional("hosts", e.hosts);
    if (!r.ok()) return r.error();
    return e;
}

base::Result<Endpoints> read_endpoints_text(std::string_view text) {
    base::Result<util::JsonDocument> document = util::parse_json_document(text);
    if (!document) return std::move(document).error();
    return read_endpoints(document->root());
}

nlohmann::ordered_json endpoints_to_json(const Endpoints& e) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["api_base"] = e.api_base;
    out["api_base_fallback"] = e.api_base_fallback;
    out["gateway_base"] = e.gateway_base;
    out["claude_base"] = e.claude_base;
    out["site_base"] = e.site_base;
    out["desktop_auth_url"] = e.desktop_auth_url;
    out["purchase_url"] = e.purchase_url;
    out["payment_result_url"] = e.payment_result_url;
    out["update_endpoint"] = util::json_or_null(e.update_endpoint);
    out["desktop_manifest_url"] = util::json_or_null(e.desktop_manifest_url);
    out["hosts"] = e.hosts;
    return out;
}

void to_json(nlohmann::ordered_json& out, const Endpoints& endpoints) {
    out = endpoints_to_json(endpoints);
}

std::string write_endpoints_json(const Endpoints& endpoints) {
    return util::dump_json_lossy(endpoints_to_json(endpoints));
}

std::string write_endpoints_pretty(const Endpoints& endpoints) {
    return util::dump_json_lossy(endpoints_to_json(endpoints), 2);
}

base::Status save_endpoints_to(const std::filesystem::path& path, const Endpoints& endpoints) {
    if (base::Status made = util::create_private_dir(path.parent_path()); !made) return made;
    // Replaced atomically, so a failed write never leaves a half-written file behind.
    return util::atomic_write(path, write_endpoints_pretty(endpoints));
}

base::Status save_endpoints(const Endpoints& endpoints) {
    base::Result<std::filesystem::path> path = endpoints_path();
    if (!path) return std::move(path).error();
    return save_endpoints_to(*path, endpoints);
}

EndpointOverrides endpoint_overrides_from_environment() {
    auto usable = [](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = environment_text(name);
        if (!value || !util::is_valid_utf8(*value) || util::is_blank(*value)) return std::nullopt;
        return value;
    };
    return EndpointOverrides{usable("DROSSMERE_API_BASE"), usable("DROSSMERE_GATEWAY_BASE"),
                             usable("DROSSMERE_SITE_BASE")};
}

Endpoints load_endpoints(const base::Result<std::filesystem::path>& path,
                         const EndpointOverrides& overrides) {
    Endpoints endpoints = default_endpoints();
    bool file_read = false;
    bool regular_file = false;
    if (path.ok()) {
        // One that is no file is set aside first, and a fresh one written in its place below.
        base::Result<std::optional<std::string>> text = util::read_own_record(*path);
        std::error_code error;
        regular_file = std::filesystem::is_regular_file(*path, error);
        if (text && text->has_value()) {
            if (base::Result<Endpoints> record = read_endpoints_text(**text)) {
                endpoints = std::move(record).value();
                file_read = true;
            }
        }
    }

    if (overrides.api_base) endpoints.api_base = *overrides.api_base;
    if (overrides.gateway_base) endpoints.gateway_base = *overrides.gateway_base;
    if (overrides.site_base) endpoints.site_base = *overrides.site_base;

    Endpoints before = endpoints;
    normalize_endpoints(endpoints);

    // Write-back failures are dropped: start-up goes on with the record in memory.
    if (file_read && endpoints != before) (void)save_endpoints_to(*path, endpoints);
    if (!path.ok() || !regular_file) {
        Endpoints fresh = default_endpoints();
        normalize_endpoints(fresh);
        if (path.ok()) (void)save_endpoints_to(*path, fresh);
    }
    return endpoints;
}

Endpoints load_endpoints_at_startup() {
    return load_endpoints(endpoints_path(), endpoint_overrides_from_environment());
}

nlohmann::ordered_json get_endpoints(const Endpoints& in_force) {
    return endpoints_to_json(in_force);
}

nlohmann::ordered_json get_endpoints_with_sources(const Endpoints& in_force,
                                                  const EndpointOverrides& overrides,
                                                  const base::Result<std::filesystem::path>& path) {
    nlohmann::ordered_json out = endpoints_to_json(in_force);
    nlohmann::ordered_json environment = nlohmann::ordered_json::object();
    if (overrides.api_base) environment["api_base"] = "DROSSMERE_API_BASE";
    if (overrides.gateway_base) environment["gateway_base"] = "DROSSMERE_GATEWAY_BASE";
    if (overrides.site_base) environment["site_base"] = "DROSSMERE_SITE_BASE";
    out["environment"] = std::move(environment);

    out["saved"] = nullptr;
    if (!path.ok()) return out;
    base::Result<std::string> text = util::read_file(*path);
    if (!text) return out;
    base::Result<Endpoints> saved = read_endpoints_text(*text);
    if (!saved) return out;
    normalize_endpoints(*saved);
    out["saved"] = endpoints_to_json(*saved);
    return out;
}

base::Result<Endpoints> set_endpoints_at(const base::Result<std::filesystem::path>& path,
                                         Endpoints endpoints) {
    normalize_endpoints(endpoints);
    endpoints.update_endpoint = std::string(build_config::update_endpoint);
    base::Status saved = path.ok() ? save_endpoints_to(*path, endpoints) : base::Status(path.error());
    if (!saved)
        return base::new_command_error(base::ErrorCode::invalid_input,
                                       save_failed_prefix + saved.error().message);
    return endpoints;
}

base::Result<Endpoints> set_endpoints(Endpoints endpoints) {
    return set_endpoints_at(endpoints_path(), std::move(endpoints));
}

}  // namespace varnel::relay
