#pragma once

// The service addresses the back end works with, kept in endpoints.json in the "drossmere" folder
// of the user's configuration folder. Read once at start-up (then overridden from the
// environment and normalised); set_endpoints only writes the file, so a change applies after a
// restart.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "util/json_record.hpp"

namespace varnel::relay {

struct Endpoints {
    std::string api_base;
    std::string api_base_fallback;
    std::string gateway_base;
    std::string claude_base;
    std::string site_base;
    std::string desktop_auth_url;
    std::string purchase_url;
    std::string payment_result_url;
    std::optional<std::string> update_endpoint;
    std::optional<std::string> desktop_manifest_url;
    std::vector<std::string> hosts;

    bool operator==(const Endpoints&) const = default;
};

// The built-in record (app/build_config.hpp).
Endpoints default_endpoints();

// $XDG_CONFIG_HOME/drossmere/endpoints.json (~/.config when the variable is unset or not an
// absolute path). Fails with an input/output error "找不到配置目录" when neither gives a folder.
base::Result<std::filesystem::path> endpoints_path();

// Legacy hosts moved to the built-in host, the built-in host among `hosts`, one "/v1" on the
// gateway bases, the built-in update feed.
void normalize_endpoints(Endpoints& endpoints);

// Reads a record: the snake_case members (camelCase spellings accepted as the same fields), a
// missing member taking its built-in value, null allowed only for the two optional URLs.
base::Result<Endpoints> read_endpoints(const util::JsonNode& node);
// The file's text as a record; the reader's texts name line and column.
base::Result<Endpoints> read_endpoints_text(std::string_view text);

// All 11 members in declaration order, absent optional fields as null.
nlohmann::ordered_json endpoints_to_json(const Endpoints& endpoints);
void to_json(nlohmann::ordered_json& out, const Endpoints& endpoints);
// Compact text: the answer form of both commands.
std::string write_endpoints_json(const Endpoints& endpoints);
// Pretty text with two-space indentation and no final newline: the file form.
std::string write_endpoints_pretty(const Endpoints& endpoints);

// Writes the record to endpoints_path() (folders created 0700; the file replaced atomically).
// Failures carry the input/output error's text.
base::Status save_endpoints(const Endpoints& endpoints);
base::Status save_endpoints_to(const std::filesystem::path& path, const Endpoints& endpoints);

// The three environment overrides, each only when set, valid UTF-8 and not blank.
struct EndpointOverrides {
    std::optional<std::string> api_base;      // DROSSMERE_API_BASE
    std::optional<std::string> gateway_base;  // DROSSMERE_GATEWAY_BASE
    std::optional<std::string> site_base;     // DROSSMERE_SITE_BASE
};
EndpointOverrides endpoint_overrides_from_environment();

// Start-up: file (or built-in values), overrides, normalisation, and the file written back when
// normalisation changed it or created when missing. Never fails; failures keep the values in memory.
// A file there that is not a regular file (a FIFO, a link into /dev) is set aside and counts as missing.
Endpoints load_endpoints(const base::Result<std::filesystem::path>& path, const EndpointOverrides& overrides);
Endpoints load_endpoints_at_startup();

// Command bodies. get_endpoints answers the record in force; set_endpoints normalises and saves
// the given record and answers it as saved, or "invalidInput" "保存服务端端点失败：{cause}".
nlohmann::ordered_json get_endpoints(const Endpoints& in_force);
base::Result<Endpoints> set_endpoints(Endpoints endpoints);
base::Result<Endpoints> set_endpoints_at(const base::Result<std::filesystem::path>& path,
                                         Endpoints endpoints);

}  // namespace varnel::relay
