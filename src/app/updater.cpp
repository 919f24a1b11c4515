#include "app/updater.hpp"

#include <sys/utsname.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/api.hpp"
#include "app/commands.hpp"
#include "app/endpoints.hpp"
#include "app/state.hpp"

namespace varnel::app {

namespace {

CommandError updater_error(const std::string& message) {
    return new_command_error(error_code::application_update_target, message);
}

std::string machine_arch() {
    utsname name{};
    if (::uname(&name) != 0) {
        return "unknown";
    }
    return name.machine;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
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

UpdateTarget update_target_info(const std::filesystem::path& executable, std::string_view public_key) {
    UpdateTarget target;
    target.platform = "linux";
    target.arch = machine_arch();
    target.target = target.platform + "-" + target.arch;
    target.bundle_type = "binary";
    std::optional<std::string> obstacle;
    if (public_key.empty()) {
        obstacle = "no update signing key is configured";
    } else {
        obstacle = self_update_obstacle(executable);
    }
    target.supported = !obstacle.has_value();
    target.message = obstacle ? "updates are not supported for this installation: " + *obstacle
                              : std::string("updates are supported on this platform");
    return target;
}

Status ensure_trusted_update_url(const std::vector<std::string>& trusted_hosts, std::string_view url) {
    if (is_trusted_service_url(trusted_hosts, url)) {
        return {};
    }
    return updater_error(fmt::format("unknown {}", url));
}

Result<InstallApplicationUpdateRequest> read_install_request(const nlohmann::json& value) {
    if (!value.is_object()) {
        return updater_error(invalid_type_detail(value, "struct InstallApplicationUpdateRequest"));
    }
    InstallApplicationUpdateRequest request;
    struct Field {
        const char* name;
        std::string* target;
        bool required;
    };
    const Field fields[] = {{"version", &request.version, true},
                            {"url", &request.url, true},
                            {"signature", &request.signature, true},
                            {"filename", &request.filename, false}};
    for (const auto& field : fields) {
        auto found = value.find(field.name);
        if (found == value.end() || (!field.required && found->is_null())) {
            if (field.required) {
                return updater_error(fmt::format("missing field `{}`", field.name));
            }
            continue;
        }
        if (!found->is_string()) {
            return updater_error(invalid_type_detail(*found, "a string"));
        }
        *field.target = found->get<std::string>();
    }
    return request;
}

std::string update_file_name(const InstallApplicationUpdateRequest& request) {
    if (!is_blank(request.filename)) {
        return request.filename;
    }
    std::string_view url = request.url;
    url = url.substr(0, url.find('?'));
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

Result<nlohmann::ordered_json> install_application_update(
    const AppState& state, const std::optional<InstallApplicationUpdateRequest>& request,
    const UpdaterConfig& config, const std::function<void()>& restart) {
    const UpdateTarget target = update_target_info(config.executable, config.public_key);
    if (request) {
        const std::string file_name = lower_ascii(update_file_name(*request));
        if (file_name.size() >= 4 && file_name.compare(file_name.size() - 4, 4, ".dmg") == 0) {
            return updater_error("DMG application updates are only supported on macOS.");
        }
        auto trusted = ensure_trusted_update_url(state.endpoints->hosts, request->url);
        if (!trusted) {
            return trusted.error();
        }
    }
    auto offer = check_for_update(*state.api_client, config);
    if (!offer) {
        return offer.error();
    }
    if (!offer->has_value()) {
        return nlohmann::ordered_json{{"message", "No update is available."}, {"status", "up-to-date"}};
    }
    auto package = download_update(*state.api_client, config, **offer, {});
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

}  // namespace varnel::app
