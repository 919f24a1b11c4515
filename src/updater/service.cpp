#include "updater/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "updater/minisign.hpp"
#include "updater/update_error.hpp"
#include "util/json_nesting.hpp"
#include "util/url.hpp"

namespace varnel::updater {

namespace {

constexpr std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
constexpr auto manifest_timeout = std::chrono::seconds(30);
constexpr auto connect_timeout = std::chrono::seconds(30);
constexpr auto idle_timeout = std::chrono::seconds(60);

}  // namespace

bool allowed_download_url(std::string_view url) {
    auto parsed = util::parse_url(url);
    if (!parsed || !parsed->host || parsed->has_credentials()) {
        return false;
    }
    if (parsed->scheme == "https") {
        return true;
    }
    return parsed->scheme == "http" &&
           (*parsed->host == "127.0.0.1" || *parsed->host == "localhost" || *parsed->host == "[::1]");
}

namespace {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) {
        text.remove_prefix(1);
    }
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        text = text.substr(0, plus);
    }
    std::string_view core = text;
    std::string_view pre;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
        if (pre.empty()) {
            return std::nullopt;
        }
    }
    SemVer version;
    std::uint64_t* parts[3] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        auto number = parse_number(core.substr(0, dot));
        if (!number) {
            return std::nullopt;
        }
        *parts[i] = *number;
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    while (!pre.empty()) {
        const auto dot = pre.find('.');
        const auto part = pre.substr(0, dot);
        if (part.empty()) {
            return std::nullopt;
        }
        version.pre.emplace_back(part);
        pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
    }
    return version;
}

int compare_identifiers(const std::string& left, const std::string& right) {
    auto left_number = parse_number(left);
    auto right_number = parse_number(right);
    if (left_number && right_number) {
        return *left_number < *right_number ? -1 : (*left_number > *right_number ? 1 : 0);
    }
    if (left_number || right_number) {
        return left_number ? -1 : 1;  // numeric identifiers sort first
    }
    return left < right ? -1 : (left > right ? 1 : 0);
}

}  // namespace

std::optional<int> compare_versions(std::string_view left_text, std::string_view right_text) {
    auto left = parse_semver(left_text);
    auto right = parse_semver(right_text);
    if (!left || !right) {
        return std::nullopt;
    }
    for (auto [a, b] : {std::pair{left->major, right->major}, std::pair{left->minor, right->minor},
                        std::pair{left->patch, right->patch}}) {
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (left->pre.empty() || right->pre.empty()) {
        // A release ranks above its pre-releases.
        return left->pre.empty() == right->pre.empty() ? 0 : (left->pre.empty() ? 1 : -1);
    }
    for (std::size_t i = 0; i < left->pre.size() && i < right->pre.size(); ++i) {
        if (int order = compare_identifiers(left->pre[i], right->pre[i]); order != 0) {
            return order;
        }
    }
    return left->pre.size() == right->pre.size() ? 0 : (left->pre.size() < right->pre.size() ? -1 : 1);
}

base::Result<std::optional<UpdateOffer>> check_for_update(const util::HttpClient& client,
                                                          const UpdaterConfig& config) {
    if (config.endpoint.empty() || !allowed_download_url(config.endpoint)) {
        return updater_error(fmt::format("the update feed address is not usable: {}", config.endpoint));
    }
    util::HttpRequest request;
    request.url = config.endpoint;
    request.headers.push_back({"Accept", "application/json"});
    request.options.total_timeout = manifest_timeout;
    request.options.max_body_bytes = 1024 * 1024;
    auto reply = client.send(request);
    if (!reply) {
        return updater_error(fmt::format("the update feed could not be read: {}", reply.error().detail));
    }
    if (reply.value().status < 200 || reply.value().status > 299) {
        return updater_error(fmt::format("the update feed answered HTTP {}", reply.value().status));
    }
    return read_update_feed(reply.value().body, config);
}

base::Result<std::optional<UpdateOffer>> read_update_feed(std::string_view body,
                                                          const UpdaterConfig& config) {
    auto manifest = util::parse_json_within_nesting_limit(body);
    if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
        return updater_error("the update feed's answer is not a release manifest");
    }
    UpdateOffer offer;
    offer.version = manifest["version"].get<std::string>();
    if (offer.version.size() > 1 && (offer.version[0] == 'v' || offer.version[0] == 'V')) {
        offer.version.erase(0, 1);
    }
    auto order = compare_versions(offer.version, config.current_version);
    if (!order) {
        return updater_error(fmt::format("the update feed names an invalid version: {}", offer.version));
    }
    if (*order <= 0) {
        return std::optional<UpdateOffer>();
    }
    if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string()) {
        offer.notes = notes->get<std::string>();
    }
    if (auto date = manifest.find("pub_date"); date != manifest.end() && date->is_string()) {
        offer.date = date->get<std::string>();
    }
    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(config.target)) {
        return updater_error(
            fmt::format("the platform `{}` was not found in the update feed", config.target));
    }
    const auto& platform = (*platforms)[config.target];
    if (!platform.is_object() || !platform.contains("url") || !platform["url"].is_string() ||
        !platform.contains("signature") || !platform["signature"].is_string()) {
        return updater_error(
            fmt::format("the update feed's entry for `{}` lacks its url or signature", config.target));
    }
    offer.url = platform["url"].get<std::string>();
    offer.signature = platform["signature"].get<std::string>();
    return std::optional<UpdateOffer>(std::move(offer));
}

base::Result<std::string> download_update(const util::HttpClient& client, const UpdaterConfig& config,
                                          const UpdateOffer& offer, const DownloadProgress& progress) {
    if (config.public_key.empty()) {
        return updater_error("no update signing key is configured");
    }
    auto key = parse_minisign_public_key(config.public_key);
    if (!key) {
        return key.error();
    }
    if (!allowed_download_url(offer.url)) {
        return updater_error(fmt::format("the update package address is not usable: {}", offer.url));
    }
    util::HttpRequest request;
    request.url = offer.url;
    request.options.connect_timeout = connect_timeout;
    request.options.idle_timeout = idle_timeout;
    request.options.total_timeout = std::chrono::milliseconds(0);
    std::string package;
    std::optional<std::uint64_t> total;
    int status = 0;
    bool too_large = false;
    auto result = client.stream(
        request,
        [&](const util::HttpResponseHead& head) {
            status = head.status;
            if (status < 200 || status > 299) {
                return util::StreamControl::stop;
            }
            if (auto length = util::find_header(head.headers, "Content-Length")) {
                std::uint64_t value = 0;
                if (std::from_chars(length->data(), length->data() + length->size(), value).ec ==
                    std::errc()) {
                    total = value;
                }
            }
            return util::StreamControl::proceed;
        },
        [&](std::string_view chunk) {
            if (package.size() + chunk.size() > max_package_bytes) {
                too_large = true;
                return util::StreamControl::stop;
            }
            package.append(chunk);
            if (progress) {
                progress(chunk.size(), total);
            }
            return util::StreamControl::proceed;
        });
    if (status != 0 && (status < 200 || status > 299)) {
        return updater_error(fmt::format("Download request failed with status: {}", status));
    }
    if (too_large) {
        return updater_error("the update package is larger than allowed");
    }
    if (!result.completed()) {
        return updater_error(fmt::format("failed to download the update: {}",
                                         result.error ? result.error->detail : std::string("interrupted")));
    }
    auto verified = check_minisign(package, offer.signature, *key);
    if (!verified) {
        return verified.error();
    }
    return package;
}

base::Status install_update(std::string_view package, const std::filesystem::path& executable) {
    if (base::TextStatus possible = check_self_update(executable); !possible) {
        return updater_error(possible.error());
    }
    const auto dir = executable.parent_path();
    std::string temp = (dir / ".varnelai-update-XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return updater_error(fmt::format("failed to create the new program file: {}", std::strerror(errno)));
    }
    bool ok = true;
    std::string_view rest = package;
    while (ok && !rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        ok = written > 0;
        if (ok) {
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    ok = ok && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    const int error = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), executable.c_str()) != 0) {
        const int failure = ok ? errno : error;
        ::unlink(temp.c_str());
        return updater_error(fmt::format("failed to install the update: {}", std::strerror(failure)));
    }
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

base::TextStatus check_self_update(const std::filesystem::path& executable) {
    if (executable.empty()) {
        return std::string("the program's own file is unknown");
    }
    struct stat info {};
    if (::stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fmt::format("{} is not a regular file", executable.string());
    }
    if (::access(executable.parent_path().c_str(), W_OK) != 0) {
        return fmt::format("{} is not writable", executable.parent_path().string());
    }
    return {};
}

}  // namespace varnel::updater
