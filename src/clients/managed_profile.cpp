#include "clients/managed_profile.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "clients/answering_client_files.hpp"
#include "clients/claude_paths.hpp"
#include "util/file_io.hpp"
#include "util/json_nesting.hpp"
#include "util/json_record.hpp"

namespace varnel::clients {
namespace {

constexpr std::array<std::string_view, 4> family_names = {"sonnet", "opus", "haiku", "fable"};

// The profile's JSON value; none when it cannot be read, is too large or does not parse.
std::optional<nlohmann::json> read_profile(const std::filesystem::path& path) {
    base::Result<std::optional<std::string>> text = util::read_optional_client_file(path);
    if (!text || !text->has_value() || (*text)->size() > max_managed_profile_bytes) return std::nullopt;
    nlohmann::json value = util::parse_json_within_nesting_limit(**text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string* family_slot(keys::ClaudeDesktopModels& slots, std::string_view family) {
    if (family == "sonnet") return &slots.sonnet;
    if (family == "opus") return &slots.opus;
    if (family == "haiku") return &slots.haiku;
    if (family == "fable") return &slots.fable;
    return nullptr;
}

// One `inferenceModels` entry. Its family is the tier it names, or else the first family whose
// "-family-" appears in its model name (then a label, when set, is what the slot shows); a later
// entry of the same family replaces an earlier one.
void take_inference_entry(const nlohmann::json& entry, keys::ClaudeDesktopModels& slots) {
    std::string model = string_member(entry, "name").value_or("");
    std::string family;
    if (std::optional<std::string> tier = string_member(entry, "anthropicFamilyTier")) {
        family = std::move(*tier);
    } else {
        for (std::string_view name : family_names) {
            if (model.find("-" + std::string(name) + "-") != std::string::npos) {
                family = name;
                break;
            }
        }
        if (family.empty()) return;
        std::optional<std::string> label = string_member(entry, "labelOverride");
        if (label && !label->empty()) model = std::move(*label);
    }
    if (std::string* slot = family_slot(slots, family)) *slot = std::move(model);
}

}  // namespace

std::optional<keys::ClaudeDesktopModels> read_managed_profile_models() {
    // Read by the key and bridge commands too: a folder that does not answer is not waited for.
    if (first_file_not_answering({managed_profile_path()})) return std::nullopt;
    const std::optional<nlohmann::json> profile = read_profile(managed_profile_path());
    if (!profile || !profile->is_object()) return std::nullopt;

    auto inference = profile->find("inferenceModels");
    if (inference != profile->end() && inference->is_array()) {
        keys::ClaudeDesktopModels slots;
        for (const nlohmann::json& entry : *inference) {
            if (entry.is_object()) take_inference_entry(entry, slots);
        }
        return slots;
    }

    auto legacy = profile->find("models");
    if (legacy == profile->end()) return std::nullopt;
    base::Result<keys::ClaudeDesktopModels> slots =
        keys::read_directory_claude_desktop_models(util::JsonNode(*legacy));
    if (!slots) return std::nullopt;
    return std::move(slots).value();
}

}  // namespace varnel::clients
