#include "keys/claude_model_id.hpp"

#include <chrono>

namespace varnel::keys {
namespace {

constexpr std::string_view claude_prefix = "claude-";
constexpr std::uint32_t earliest_date = 20000101;
constexpr std::uint32_t latest_date = 20991231;

bool is_family(std::string_view text) {
    return text == "sonnet" || text == "opus" || text == "haiku" || text == "fable";
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::uint32_t to_number(std::string_view digits) {
    std::uint32_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    return value;
}

bool is_calendar_date(std::uint32_t value) {
    if (value < earliest_date || value > latest_date) return false;
    const std::chrono::year_month_day day{std::chrono::year{static_cast<int>(value / 10000)},
                                          std::chrono::month{(value / 100) % 100},
                                          std::chrono::day{value % 100}};
    return day.ok();
}

std::vector<std::string_view> split_parts(std::string_view rest) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '-' || rest[i] == '.') {
            parts.push_back(rest.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Strictly greater: version numbers in order, then the date.
bool is_newer(const ClaudeModelId& candidate, const ClaudeModelId& best) {
    if (candidate.version != best.version) return candidate.version > best.version;
    return candidate.date > best.date;
}

}  // namespace

std::optional<ClaudeModelId> parse_claude_model_id(std::string_view id) {
    if (!id.starts_with(claude_prefix)) return std::nullopt;
    const std::string_view after_prefix = id.substr(claude_prefix.size());
    const std::size_t dash = after_prefix.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view family = after_prefix.substr(0, dash);
    if (!is_family(family)) return std::nullopt;

    const std::vector<std::string_view> parts = split_parts(after_prefix.substr(dash + 1));
    ClaudeModelId parsed;
    parsed.family = std::string(family);
    std::size_t version_count = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (!all_digits(part)) return std::nullopt;
        if (part.size() == 8) {
            const bool first = i == 0;
            const bool last = i + 1 == parts.size();
            if (first || !last || !is_calendar_date(to_number(part))) return std::nullopt;
            parsed.date = to_number(part);
            continue;
        }
        if (part.size() > 3) return std::nullopt;
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        if (version_count == parsed.version.size()) return std::nullopt;
        parsed.version[version_count++] = to_number(part);
    }
    if (version_count == 0) return std::nullopt;
    return parsed;
}

std::string pick_newest_family_model(const std::string& reference,
                                     const std::vector<std::string>& candidates) {
    const std::optional<ClaudeModelId> reference_id = parse_claude_model_id(reference);
    if (!reference_id) return reference;
    const std::string* best_text = &reference;
    ClaudeModelId best = *reference_id;
    for (const std::string& candidate : candidates) {
        std::optional<ClaudeModelId> parsed = parse_claude_model_id(candidate);
        if (!parsed || parsed->family != best.family) continue;
        if (is_newer(*parsed, best)) {
            best = std::move(*parsed);
            best_text = &candidate;
        }
    }
    return *best_text;
}

}  // namespace varnel::keys
