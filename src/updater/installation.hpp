#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "updater/context.hpp"
#include "updater/service.hpp"

namespace varnel::updater {

// What kind of package this build installs. On Linux it replaces its own executable ("binary").
struct UpdateTarget {
    std::string platform;
    std::string arch;
    std::string target;
    std::string bundle_type;
    bool supported = false;
    std::string message;
};

void to_json(nlohmann::ordered_json& out, const UpdateTarget& target);

// The update feed's platform key of this machine: "linux-x86_64", "linux-aarch64", ...
std::string update_target_key();

// "linux", the machine's architecture ("x86_64", "aarch64", ...), and whether this installation
// can update itself: the build names a usable update feed and a signing key, and the executable's
// folder is writable. The page reads `supported` to offer no check where none can lead anywhere.
UpdateTarget update_target_info(const UpdaterConfig& config);

// Fails with "application_update_target" "unknown {url}" unless the URL's host is one of the
// trusted hosts or a subdomain of one.
base::Status check_trusted_update_url(const std::vector<std::string>& trusted_hosts, std::string_view url);

struct InstallApplicationUpdateRequest {
    std::string version;
    std::string url;
    std::string signature;
    std::string filename;
};

// The argument's reader: version, url and signature required texts, filename optional (missing
// or null means empty); other members ignored. The error's message is the refusal detail.
base::Result<InstallApplicationUpdateRequest> read_install_request(const nlohmann::json& value);

// The request's file name: `filename` unless blank, else the last "/" part of the url before "?".
std::string update_file_name(const InstallApplicationUpdateRequest& request);

// The install_application_update body. `restart` is asked for once the new program is in place;
// the answer goes out before the process ends.
base::Result<nlohmann::ordered_json> install_application_update(
    const UpdaterContext& context, const std::optional<InstallApplicationUpdateRequest>& request,
    const UpdaterConfig& config, const std::function<void()>& restart);

}  // namespace varnel::updater
