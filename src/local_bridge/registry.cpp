/*
 * Turns the route registry into JSON text and back, keeps it on disk, and decides which upstream
 * addresses are accepted. Loading goes from a look at the path and a size-limited read through the
 * JSON parser to one reader per record, and ends with checks of version, port and route count.
 * Saving builds the whole text in memory before it touches the disk. The readers and the writers
 * repeat the same member names by hand, so a new field has to be added on both sides. The upstream
 * check stands apart from both paths.
 */
#include "local_bridge/registry.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "local_bridge/claude_slots.hpp"
#include "relay/local_store.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/url.hpp"

namespace varnel::bridge {
namespace {

constexpr const char* registry_file_name = "local-bridge-routes.json";

constexpr const char* too_large_message = "本地链路登记文件超过限制。";
constexpr const char* damaged_message = "本地链路登记文件损坏，请重新配置。";
constexpr const char* invalid_content_message = "本地链路登记文件版本或内容无效。";
constexpr const char* upstream_not_url_message = "本地链路的上游地址无效。";
constexpr const char* upstream_refused_message = "本地链路仅允许访问Varnel Corvane 的 HTTPS /v1 接口。";

// The registry file keeps the slot set as an object only.
base::Result<ClaudeDesktopModels> read_desktop(const util::JsonNode& node) {
    return read_claude_desktop_models(node, util::ArrayForm::refused);
}

base::Result<std::map<std::string, std::uint32_t>> read_token_limits(const util::JsonNode& node) {
    if (!node.value().is_object()) return util::json_invalid_type(node, "a map");
    std::map<std::string, std::uint32_t> limits;
    for (const auto& [name, value] : node.value().items()) {
        // The name comes from this same object, so the lookup finds its member and can be
        // dereferenced.
        auto limit = util::read_u32(*node.member(name));
        // The first limit that cannot be read ends the whole map with its error; a partly filled
        // map is not returned.
        if (!limit) return limit.error();
        limits[name] = *limit;
    }
    return limits;
}

base::Result<RouteRecord> read_route_record(const util::JsonNode& node) {
    // These names have to match the ones passed to the reads below and the ones set in
    // write_route_record.
    util::RecordReader r(node, "RouteRecord",
                         {{"id"},
                          {"keyId"},
                          {"clientId"},
                          {"upstreamBase"},
                          {"models"},
                          {"modelAliases"},
                          {"defaultModel"},
                          {"desktop"},
                          {"protocol"},
                          {"maxOutputTokens"},
                          {"modelMaxOutputTokens"},
                          {"supportsThinking"}});
    RouteRecord route;
    r.required("id", route.id);
    r.required("keyId", route.key_id);
    r.required("clientId", route.client_id);
    r.required("upstreamBase", route.upstream_base);
    r.required("models", route.models);
    r.optional("modelAliases", route.model_aliases, &util::read_string_map);
    r.required("defaultModel", route.default_model);
    r.optional("desktop", route.desktop, &read_desktop);
    r.optional("protocol", route.protocol);
    r.optional("maxOutputTokens", route.max_output_tokens);
    r.optional("modelMaxOutputTokens", route.model_max_output_tokens, &read_token_limits);
    r.optional("supportsThinking", route.supports_thinking);
    // The single reads above are not checked one by one. The reader is asked once here, so until
    // this point the route may be half filled.
    if (!r.ok()) return r.error();
    return route;
}

base::Result<Registry> read_registry(const util::JsonNode& node) {
    util::RecordReader r(node, "Registry", {{"version"}, {"port"}, {"routes"}});
    Registry registry;
    r.required("version", registry.version);
    r.required("port", registry.port);
    r.list("routes", registry.routes, &read_route_record);
    if (!r.ok()) return r.error();
    return registry;
}

nlohmann::ordered_json write_route_record(const RouteRecord& route) {
    // The ordered variant keeps insertion order, so the order of these assignments is the order of
    // members in the file.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = route.id;
    out["keyId"] = route.key_id;
    out["clientId"] = route.client_id;
    out["upstreamBase"] = route.upstream_base;
    out["models"] = route.models;
    // Set before the loop so that an empty map is still written as {}; the loop alone would leave
    // the member out.
    out["modelAliases"] = nlohmann::ordered_json::object();
    for (const auto& [name, target] : route.model_aliases) out["modelAliases"][name] = target;
    out["defaultModel"] = route.default_model;
    // A route without a slot set is written as null, not left out, so reading the file back has to
    // cope with null here.
    out["desktop"] = route.desktop ? write_claude_desktop_models(*route.desktop) : nlohmann::ordered_json();
    out["protocol"] = route.protocol;
    out["maxOutputTokens"] = route.max_output_tokens;
    out["modelMaxOutputTokens"] = nlohmann::ordered_json::object();
    for (const auto& [model, limit] : route.model_max_output_tokens)
        out["modelMaxOutputTokens"][model] = limit;
    out["supportsThinking"] = route.supports_thinking;
    return out;
}

}  // namespace

std::filesystem::path bridge_registry_path() {
    return relay::app_data_dir() / registry_file_name;
}

std::string write_registry_text(const Registry& registry) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = registry.version;
    out["port"] = registry.port;
    out["routes"] = nlohmann::ordered_json::array();
    for (const RouteRecord& route : registry.routes) out["routes"].push_back(write_route_record(route));
    // dump throws when a string is not valid UTF-8. save_bridge_registry_to catches that; a direct
    // caller of this function has to do so itself.
    return out.dump(2);
}

base::Result<Registry> read_registry_text(std::string_view text) {
    auto document = util::parse_json_document(text);
    if (!document) return base::new_command_error(base::ErrorCode::configuration, damaged_message);
    auto registry = read_registry(document->root());
    if (!registry) return base::new_command_error(base::ErrorCode::configuration, damaged_message);
    // Runs after the shape is known to be right, hence the different message. Ports 8000 and 8999
    // pass, 7999 and 9000 do not; 128 routes pass, 129 do not. A Registry still holding its
    // default port 0 can be written but is refused here.
    if (registry->version != 1 || registry->port < min_registry_port || registry->port > max_registry_port ||
        registry->routes.size() > max_registry_routes) {
        return base::new_command_error(base::ErrorCode::configuration, invalid_content_message);
    }
    return std::move(registry).value();
}

base::Result<std::optional<Registry>> load_bridge_registry_from(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows links, so a link to a missing target ends here as no registry.
    if (::stat(path.c_str(), &info) != 0) return std::optional<Registry>();
    // A registry that is no file (a FIFO, a link into /dev) is set aside and counts as none.
    if (base::Status set_aside = util::set_aside_unless_file(path); !set_aside) return set_aside.error();
    // Looked up again because the step above may have moved the entry away; the read would
    // otherwise meet a missing file instead of the load giving none.
    if (::stat(path.c_str(), &info) != 0) return std::optional<Registry>();
    auto text = util::read_file_limited(path, max_registry_bytes);
    if (!text) return text.error();
    // Two layers: the result above carries a read error, while an empty optional inside it means
    // the file is over the limit.
    if (!*text) return base::new_command_error(base::ErrorCode::configuration, too_large_message);
    auto registry = read_registry_text(**text);
    if (!registry) return registry.error();
    return std::optional<Registry>(std::move(registry).value());
}

base::Result<std::optional<Registry>> load_bridge_registry() {
    return load_bridge_registry_from(bridge_registry_path());
}

base::Status save_bridge_registry_to(const std::filesystem::path& path, const Registry& registry) {
    std::string text;
    // The text is made first, so a registry that cannot be written as JSON leaves the folder and
    // the old file untouched.
    try {
        text = write_registry_text(registry);
    } catch (const nlohmann::json::exception& error) {
        return base::command_error_from_json(error);
    }
    if (auto made = util::create_private_dir(path.parent_path()); !made) return made;
    // Mode 0600 lets only the owner read and write the file.
    return util::atomic_write(path, text, 0600);
}

base::Status save_bridge_registry(const Registry& registry) {
    return save_bridge_registry_to(bridge_registry_path(), registry);
}

void remove_registry_route(std::vector<RouteRecord>& routes, const std::vector<std::string>& ids) {
    // Works on the list in memory; the caller has to save it. Ids that match no route are ignored,
    // and an empty id list removes nothing.
    std::erase_if(routes, [&](const RouteRecord& route) {
        return std::find(ids.begin(), ids.end(), route.id) != ids.end();
    });
}

base::Status check_bridge_upstream_base(std::string_view url) {
    return check_bridge_upstream_base(url, UpstreamRule{});
}

base::Status check_bridge_upstream_base(std::string_view url, const UpstreamRule& rule) {
    std::optional<util::Url> parsed = util::parse_url(url);
    if (!parsed) return base::new_command_error(base::ErrorCode::configuration, upstream_not_url_message);
    // An address without a port gets its scheme's default, so leaving the port out and spelling
    // out that default compare alike. With neither, the empty optional equals no port number and
    // the address is refused.
    std::optional<std::uint16_t> port = parsed->port ? parsed->port : util::default_port(parsed->scheme);
    // The path must match exactly: "/v1/" and "/v1/messages" are both refused.
    bool accepted = parsed->scheme == rule.scheme && parsed->host == rule.host && port == rule.port &&
                    parsed->path == "/v1" && !parsed->has_credentials() && !parsed->query &&
                    !parsed->fragment;
    if (!accepted) return base::new_command_error(base::ErrorCode::configuration, upstream_refused_message);
    return {};
}

std::string default_route_protocol(const std::optional<std::string>& protocol) {
    // Only a missing protocol is replaced; an empty string is returned as it stands.
    return protocol ? *protocol : "openai_responses";
}

}  // namespace varnel::bridge
