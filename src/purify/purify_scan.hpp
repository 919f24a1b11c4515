#pragma once

// The purify scan: reads Claude Desktop's configuration library, Codex's config.toml and CC
// Switch's database, and lists every piece of foreign configuration. Reads only, never fails:
// what cannot be read is skipped or becomes a warning.

#include <filesystem>
#include <string>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "purify/findings.hpp"
#include "relay/endpoints.hpp"

namespace varnel::purify {

PurifyScan scan_purify_targets(const relay::Endpoints& endpoints);

// `_meta.json` of the library parsed, or an empty object when it is missing, not UTF-8 or not
// JSON. One that is there but cannot be read (a folder, a FIFO, a link into /dev, larger than
// 16 MiB, no access) fails with util::read_client_file's error, which names it: what the library
// registers is then unknown.
base::Result<nlohmann::json> read_library_meta(const std::filesystem::path& library);

// The library files "<stem>.json" that no registered entry owns (stems starting with "_" and the
// program's own profile are never foreign).
std::vector<std::filesystem::path> unregistered_library_files(const std::filesystem::path& library,
                                                              const std::vector<std::string>& registered_ids);

// Whether a Codex provider's base_url is neither ours nor the official API.
bool is_foreign_codex_base_url(const std::string& base_url, const std::vector<std::string>& hosts);

struct ForeignCodexProvider {
    std::string key;
    std::string base_url;
};

// The providers of config.toml (tables with a non-empty base_url, ours aside) that are neither ours
// nor the official API, in key order.
std::vector<ForeignCodexProvider> foreign_codex_providers(const toml::table& root,
                                                          const std::vector<std::string>& hosts);

}  // namespace varnel::purify
