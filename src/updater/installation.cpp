#include "updater/installation.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "relay/api.hpp"
#include "relay/endpoints.hpp"
#include "updater/update_error.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::updater {

namespace {

std::string machine_arch() {
    utsname name{};
    if (::uname(&name) != 0) {
        return "unknown";
    }
    return name.machine;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const UpdateTarget& target) {
    out = nlohmann::ordered_json::object();
    out["platform"] = target.platform;
    out["arch"] = target.arch;
    out["target"] = target.target;
    out["bundleType"] = target.bundle_type;
    out["supported"] = target.supported;
    out["message"] = target.message;
}

std::string update_target_key() {
    return "linux-" + machine_arch();
}

namespace {

base::TextStatus can_update_itself(const UpdaterConfig& config) {
    if (config.endpoint.empty() || !allowed_download_url(config.endpoint)) {
        return std::string("no update feed is configured");
    }
    if (config.public_key.empty()) {
        return std::string("no update signing key is configured");
    }
    return check_self_update(config.executable);
}

}  // namespace

UpdateTarget update_target_info(const UpdaterConfig& config) {
    UpdateTarget target;
    target.platform = "linux";
    target.arch = machine_arch();
    target.target = target.platform + "-" + target.arch;
    target.bundle_type = "binary";
    base::TextStatus possible = can_update_itself(config);
    target.supported = possible.ok();
    target.message = possible ? std::string("updates are supported on this platform")
                              : "updates are not supported for this installation: " + possible.error();
    return target;
}

base::Status check_trusted_update_url(const std::vector<std::string>& trusted_hosts, std::string_view url) {
    if (relay::is_trusted_service_url(trusted_hosts, url)) {
        return {};
    }
    return updater_error(fmt::format("unknown {}", url));
}

base::Result<InstallApplicationUpdateRequest> read_install_request(const nlohmann::json& value) {
    const util::JsonNode node(value);
    util::RecordReader reader(node, "InstallApplicationUpdateRequest",
                              {{"version"}, {"url"}, {"signature"}, {"filename"}});
    InstallApplicationUpdateRequest request;
    std::optional<std::string> filename;
    reader.required("version", request.version);
    reader.required("url", request.url);
    reader.required("signature", request.signature);
    reader.optional("filename", filename);
    if (!reader.ok()) {
        return reader.error();
    }
    request.filename = filename.value_or("");
    return request;
}

std::string update_file_name(const InstallApplicationUpdateRequest& request) {
    if (!util::is_blank(request.filename)) {
        return request.filename;
    }
    std::string_view url = request.url;
    url = url.substr(0, url.find('?'));
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

base::Result<nlohmann::ordered_json> install_application_update(
    const UpdaterContext& context, const std::optional<InstallApplicationUpdateRequest>& request,
    const UpdaterConfig& config, const std::function<void()>& restart) {
    const UpdateTarget target = update_target_info(config);
    if (request) {
        const std::string file_name = util::ascii_lower(update_file_name(*request));
        if (file_name.size() >= 4 && file_name.compare(file_name.size() - 4, 4, ".dmg") == 0) {
            return updater_error("DMG application updates are only supported on macOS.");
        }
        auto trusted = check_trusted_update_url(context.trusted_hosts, request->url);
        if (!trusted) {
            return trusted.error();
        }
    }
    auto offer = check_for_update(*context.client, config);
    if (!offer) {
        return offer.error();
    }
    if (!offer->has_value()) {
        return nlohmann::ordered_json{{"message", "No update is available."}, {"status", "up-to-date"}};
    }
    auto package = download_update(*context.client, config, **offer, {});
    if (!package) {
        return package.error();
    }
    auto installed = install_update(*package, config.executable);
    if (!installed) {
        return installed.error();
    }
    if (restart) {
        restart();
    }
    return nlohmann::ordered_json{{"arch", target.arch},
                                  {"platform", target.platform},
                                  {"status", "installed"},
                                  {"version", (*offer)->version}};
}

}  // namespace varnel::updater
