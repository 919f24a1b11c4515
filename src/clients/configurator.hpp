#pragma once

// The configurator interface every supported desktop client implements, the context a plan is
// made from and the planned file changes, with the helpers the configurators share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "keys/directory_records.hpp"
#include "relay/endpoints.hpp"

namespace varnel::clients {

// The input of a plan, built per operation. `api_key` is a secret held only in memory.
struct ClientContext {
    std::string api_key;
    std::string model;
    std::vector<keys::AgentModelDirectoryItem> models;
    keys::ClaudeDesktopModels claude_desktop_models;
    std::string gateway_base;
    std::string claude_base;
    std::vector<std::string> allowed_hosts;
    bool sync_claude_vs_code = false;
};

// One line of a change as the user sees it.
struct ChangePreview {
    std::string label;
    std::string current_value_preview;
    std::string expected_value_preview;
};

// One file of a plan: its complete new content and a one-line summary. A file that holds a secret
// is written private to the user (0600), whatever mode it had. `full_rewrite` says that the
// user's layout could not be kept and the file is written anew.
struct PlannedFileChange {
    std::filesystem::path path;
    std::string content;
    std::string summary;
    bool holds_secret = false;
    bool full_rewrite = false;
};

PlannedFileChange make_planned_change(std::filesystem::path path, std::string content, std::string summary);
PlannedFileChange make_secret_change(std::filesystem::path path, std::string content, std::string summary);

// One supported desktop client. Implementations hold no state; paths are computed from the
// environment at each call. The read-only operations never fail: what cannot be read counts as
// not configured.
class DesktopConfigurator {
public:
    virtual ~DesktopConfigurator() = default;
    virtual std::string id() const = 0;
    virtual std::filesystem::path config_location() const = 0;
    // Every file the configurator may write, in a fixed order; every planned path is one of them.
    virtual std::vector<std::filesystem::path> target_files() const = 0;
    virtual base::Result<std::vector<PlannedFileChange>> plan_apply(const ClientContext& context) const = 0;
    // Takes out only the program's own entries; may be empty.
    virtual base::Result<std::vector<PlannedFileChange>> plan_removal(const ClientContext& context) const = 0;
    virtual std::optional<std::string> current_key() const = 0;  // masked
    virtual std::optional<std::string> current_model() const = 0;
    // The address the client sends its model requests to, as its configuration names it; none
    // when the configuration names none the client would use.
    virtual std::optional<std::string> current_base_url() const = 0;
    virtual std::optional<bool> endpoint_is_managed(const relay::Endpoints& endpoints) const = 0;
    virtual std::optional<std::filesystem::path> detect_install() const = 0;
};

// The loopback route form (http://127.0.0.1:8000-8999/r/{uuid}[/v1]) or a host that is one of
// the allowed hosts or below one.
bool is_managed_endpoint_url(std::string_view url, const std::vector<std::string>& allowed_hosts);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace varnel::clients
