#pragma once

// The updater service: the update feed, the download with its signature check, and the
// installation, which replaces the running executable.
//
// The feed is a JSON manifest:
//   {"version": "2.1.36", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "util/http_client.hpp"

namespace varnel::updater {

struct UpdaterConfig {
    std::string endpoint;         // the manifest's address
    std::string public_key;       // minisign public key, base64 of the key file
    std::string current_version;  // "2.1.35"
    std::string target;           // the manifest's platform key, "linux-x86_64"
    std::filesystem::path executable;
};

// A newer release the feed offers.
struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;
};

// Packages and the feed come over https; plain http only from this machine (a local mirror).
bool allowed_download_url(std::string_view url);

// Semantic-version order; none when either text is no version ("v" in front is allowed).
std::optional<int> compare_versions(std::string_view left, std::string_view right);

// Asks the feed. None when it offers nothing newer than the running version for this target.
base::Result<std::optional<UpdateOffer>> check_for_update(const util::HttpClient& client,
                                                          const UpdaterConfig& config);

// The feed's answer: the offer when it names a newer version for the configured target.
base::Result<std::optional<UpdateOffer>> read_update_feed(std::string_view body, const UpdaterConfig& config);

// Each received piece's size, and the whole size when the server announced it.
using DownloadProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// Downloads the offered package and checks its signature against the configured key; the bytes
// only when the signature holds.
base::Result<std::string> download_update(const util::HttpClient& client, const UpdaterConfig& config,
                                          const UpdateOffer& offer, const DownloadProgress& progress);

// Puts the package in place of the executable: a new file beside it, flushed, then renamed over
// it, so the old program stays whole until the new one is complete.
base::Status install_update(std::string_view package, const std::filesystem::path& executable);

// Whether this installation can replace its own executable; fails with the reason when it cannot.
base::TextStatus check_self_update(const std::filesystem::path& executable);

}  // namespace varnel::updater
