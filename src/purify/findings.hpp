#pragma once

// What the purify scan reports: one finding per piece of another tool's configuration that can
// take a client over, with the places each scan looks at.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::purify {

inline constexpr std::string_view category_cc_switch = "cc-switch";
inline constexpr std::string_view category_claude_desktop = "claude-desktop";
inline constexpr std::string_view category_codex = "codex";

inline constexpr std::string_view claude_entry_prefix = "claude-desktop:entry:";
inline constexpr std::string_view claude_orphan_prefix = "claude-desktop:orphan:";
inline constexpr std::string_view codex_provider_prefix = "codex:provider:";
inline constexpr std::string_view cc_switch_provider_prefix = "cc-switch:provider:";
inline constexpr std::string_view cc_switch_library_entry_id = "cc-switch:config-library-entry";

// What the clean-up of a CC Switch provider does. With others beside it, it takes only what is the
// provider's own and leaves the gateway token they share, unless every one of them is chosen.
inline constexpr std::string_view cc_switch_sole_provider_action =
    "删除该 provider 记录、对应 endpoint 与网关令牌，并清除当前指针";
inline constexpr std::string_view cc_switch_one_of_providers_action =
    "删除该 provider 记录及其 endpoint 与健康检查记录，当前指针指向它时一并清除；网关令牌由各 provider "
    "共用，仅在全部 Claude Desktop provider 一并删除时才删除";

struct PurifyFinding {
    std::string id;
    std::string category;
    std::string severity;
    std::string title;
    std::string detail;
    std::string target;
    std::string action;
    bool selected = true;
    // Removing it cannot keep the file's layout: the whole file is written anew, its comments lost.
    bool rewrites_whole_file = false;
};

// Kinds of the places a scan could not read.
inline constexpr std::string_view warning_library_meta_unreadable = "library-meta-unreadable";
inline constexpr std::string_view warning_applied_id_missing = "applied-id-missing";
inline constexpr std::string_view warning_codex_config_unreadable = "codex-config-unreadable";
inline constexpr std::string_view warning_codex_config_unparsable = "codex-config-unparsable";
inline constexpr std::string_view warning_cc_switch_unreadable = "cc-switch-unreadable";
// CC Switch's settings.json is there but cannot be read: the pointer it may hold was not checked.
inline constexpr std::string_view warning_cc_switch_settings_unreadable = "cc-switch-settings-unreadable";
// CC Switch's database stayed busy (another program writing it) for as long as the scan waited.
inline constexpr std::string_view warning_cc_switch_busy = "cc-switch-busy";

// A warning's detail that a page words itself: a TOML 1.1 form in config.toml, with the parts
// "construct" (clients::toml_* names), "written" and "replacement".
inline constexpr std::string_view warning_detail_toml_1_1_form = "toml-1.1-form";

// A warning as parts, so that a page says it in its own language: the kind, the file it concerns,
// the line the reader stopped at (0 when none) and the reader's own words (or the missing id). When
// the detail is a sentence of the program's own, `detail_kind` says which and `detail_parts` holds
// what varies in it; an empty kind means the detail is the reader's words, shown as they are.
struct ScanWarning {
    std::string kind;
    std::string file;
    std::size_t line = 0;
    std::string detail;
    std::string detail_kind = {};
    std::map<std::string, std::string> detail_parts = {};
};

struct PurifyScan {
    std::vector<PurifyFinding> findings;
    // Each warning as a sentence, and the same warnings as parts, in the same order.
    std::vector<std::string> warnings;
    std::vector<ScanWarning> warning_details;
    // Why CC Switch's database could not be read for being busy, naming who holds it; empty when it
    // was read. What it holds is then unknown, so nothing there may be taken as clean.
    std::string cc_switch_busy;
    std::string scanned_at;
    std::string gateway_base;
};

nlohmann::ordered_json write_purify_scan(const PurifyScan& scan);

// Claude Desktop's configuration library, when it is a folder.
std::optional<std::filesystem::path> purify_config_library_dir();

// ~/.cc-switch (not checked to exist); none when the home folder is unknown.
std::optional<std::filesystem::path> cc_switch_dir();

// An id from the library's `_meta.json` names the file "<id>.json" in the library only when it is
// a plain file name: no separator, not "." or "..", no NUL. Anything else would reach outside.
bool is_plain_file_name(std::string_view id);

}  // namespace varnel::purify
