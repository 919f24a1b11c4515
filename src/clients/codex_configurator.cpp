#include "clients/codex_configurator.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "clients/install_search.hpp"
#include "clients/json_files.hpp"
#include "clients/toml_parse_error.hpp"
#include "clients/toml_text_edit.hpp"
#include "keys/directory_entries.hpp"
#include "keys/key_records.hpp"
#include "platform/known_folders.hpp"
#include "util/text.hpp"

namespace varnel::clients {
namespace {

constexpr const char* openai_provider_id = "openai";
constexpr const char* openai_default_base_url = "https://api.openai.com/v1";

std::optional<std::string> table_text(const toml::table& table, std::string_view key) {
    if (const toml::node* node = table.get(key)) {
        if (const auto* text = node->as_string()) return text->get();
    }
    return std::nullopt;
}

std::optional<std::string> read_model_provider(const toml::table& document) {
    return table_text(document, "model_provider");
}

base::Result<toml::table> read_model_providers(const toml::table& document) {
    const toml::node* node = document.get("model_providers");
    if (node == nullptr) return toml::table();
    if (const toml::table* table = node->as_table()) return *table;
    return base::configuration_error("model_providers must be a TOML table");
}

// The program's provider. The key travels as `experimental_bearer_token`; `env_key` and `auth`
// are left out because Codex refuses `auth = "api_key"` and, given `env_key`, demands that
// variable and sends it in place of the chosen key.
toml::table provider_entry(const ClientContext& context) {
    return toml::table{{"name", "Morvane"},
                       {"base_url", context.gateway_base},
                       {"wire_api", "responses"},
                       {"requires_openai_auth", false},
                       {"experimental_bearer_token", context.api_key},
                       {"supports_websockets", false}};
}

// `config.toml` as the user wrote it and as a document.
struct CodexConfig {
    std::string text;
    toml::table document;
};

base::Result<CodexConfig> read_codex_config(const std::filesystem::path& path) {
    base::Result<std::optional<std::string>> text = read_optional_text_file(path);
    if (!text) return std::move(text).error();
    CodexConfig config{text->value_or(""), toml::table()};
    if (util::is_blank(config.text)) return config;
    try {
        config.document = toml::parse(config.text);
    } catch (const toml::parse_error& error) {
        return base::configuration_error("Failed to read Codex config.toml: " +
                                         describe_toml_parse_error(path, config.text, error));
    }
    return config;
}

// The new text of `config.toml`: the user's text with only the edited lines changed, or, when that
// cannot be verified, the wanted document written anew and flagged.
base::Result<PlannedFileChange> config_change(const std::filesystem::path& path, const CodexConfig& config,
                                              const toml::table& wanted, const TomlTextEdits& edits,
                                              std::string summary) {
    base::Result<TomlRewrite> text = rewrite_toml_text(config.text, {edits}, wanted);
    if (!text) return std::move(text).error();
    PlannedFileChange change = make_planned_change(path, std::move(text->text), std::move(summary));
    change.full_rewrite = text->full_rewrite;
    return change;
}

bool catalog_contains_model(const nlohmann::json& models, const std::string& model) {
    for (const nlohmann::json& entry : models) {
        auto slug = entry.find("slug");
        if (slug != entry.end() && slug->is_string() && slug->get<std::string>() == model) return true;
    }
    return false;
}

bool names_catalog(const toml::table& document, const std::filesystem::path& catalog) {
    std::optional<std::string> named = table_text(document, "model_catalog_json");
    return named && std::filesystem::path(*named) == catalog;
}

class CodexDesktopConfigurator final : public DesktopConfigurator {
public:
    std::string id() const override { return std::string(client_id::codex_desktop); }
    std::filesystem::path config_location() const override { return codex_home_paths().config; }
    std::vector<std::filesystem::path> target_files() const override {
        CodexPaths paths = codex_home_paths();
        return {paths.config, paths.auth, paths.model_catalog};
    }

    base::Result<std::vector<PlannedFileChange>> plan_apply(const ClientContext& context) const override {
        const CodexPaths paths = codex_home_paths();
        base::Result<CodexConfig> config = read_codex_config(paths.config);
        if (!config) return std::move(config).error();
        toml::table document = config->document;
        base::Result<toml::table> providers = read_model_providers(document);
        if (!providers) return std::move(providers).error();
        const toml::table provider = provider_entry(context);
        providers->insert_or_assign(codex_provider_id, provider);

        nlohmann::json catalog = build_codex_model_catalog(context.models, context.model);
        if (catalog["models"].empty())
            return base::configuration_error("Codex model catalog requires at least one model");
        if (!catalog_contains_model(catalog["models"], context.model)) {
            return base::configuration_error("所选模型未在当前 Key 的 Codex Responses 目录中确认可用。");
        }

        TomlTextEdits edits;
        edits.table = TomlTableEdit{{"model_providers", codex_provider_id}, provider};
        auto set = [&](const char* key, std::optional<std::string> value) {
            if (value) {
                document.insert_or_assign(key, *value);
            } else {
                document.erase(key);
            }
            edits.root.push_back(TomlRootEdit{key, std::move(value)});
        };
        document.insert_or_assign("model_providers", std::move(providers).value());
        set("model_provider", codex_provider_id);
        if (!util::is_blank(context.model)) {
            set("model", context.model);
            set("review_model", context.model);
            set("model_reasoning_effort", "medium");
        }
        set("cli_auth_credentials_store", "file");
        // Codex exits at start on a catalogue it cannot load; without the key it falls back to
        // its own model metadata.
        if (codex_can_load_catalog(catalog)) {
            set("model_catalog_json", path_text(paths.model_catalog));
        } else if (names_catalog(document, paths.model_catalog)) {
            set("model_catalog_json", std::nullopt);
        }
        base::Result<PlannedFileChange> config_file =
            config_change(paths.config, *config, document, edits,
                          "client=codex-desktop provider=Morvane websockets=disabled "
                          "credential=******** endpoint=Morvane");
        if (!config_file) return std::move(config_file).error();
        // The provider entry holds the key.
        config_file->holds_secret = true;

        base::Result<nlohmann::json> auth = read_json_object_file(paths.auth);
        if (!auth) return std::move(auth).error();
        (*auth)["OPENAI_API_KEY"] = context.api_key;
        (*auth)["auth_mode"] = "apikey";
        (*auth)["cli_auth_credentials_store"] = "file";
        (*auth)["custom"] = true;

        const std::size_t model_count = catalog["models"].size();
        std::vector<PlannedFileChange> plan;
        plan.push_back(std::move(config_file).value());
        plan.push_back(make_secret_change(paths.auth, to_pretty_json(*auth), "Codex auth"));
        plan.push_back(make_planned_change(
            paths.model_catalog, to_pretty_json(catalog),
            "modelCatalog=" + path_text(paths.model_catalog) + " models=" + std::to_string(model_count)));
        return plan;
    }

    base::Result<std::vector<PlannedFileChange>> plan_removal(const ClientContext&) const override {
        const CodexPaths paths = codex_home_paths();
        std::error_code missing;
        if (!std::filesystem::exists(paths.config, missing)) return std::vector<PlannedFileChange>();
        base::Result<CodexConfig> config = read_codex_config(paths.config);
        if (!config) return std::move(config).error();
        toml::table document = config->document;
        const std::optional<std::string> provider = read_model_provider(document);
        base::Result<toml::table> providers = read_model_providers(document);
        if (!providers) return std::move(providers).error();

        TomlTextEdits edits;
        bool removed = false;
        std::string removed_key;
        if (const toml::node* ours = providers->get(codex_provider_id)) {
            removed = true;
            if (const toml::table* entry = ours->as_table()) {
                removed_key = table_text(*entry, "experimental_bearer_token").value_or("");
            }
            providers->erase(codex_provider_id);
            edits.table = TomlTableEdit{{"model_providers", codex_provider_id}, std::nullopt};
        }
        if (providers->empty()) {
            document.erase("model_providers");
        } else {
            document.insert_or_assign("model_providers", std::move(providers).value());
        }
        if (provider == codex_provider_id) {
            document.insert_or_assign("model_provider", "openai");
            edits.root.push_back(TomlRootEdit{"model_provider", "openai"});
            for (const char* key : {"model", "review_model", "model_reasoning_effort"}) {
                if (document.erase(key) > 0) {
                    removed = true;
                    edits.root.push_back(TomlRootEdit{key, std::nullopt});
                }
            }
        }
        if (names_catalog(document, paths.model_catalog)) {
            document.erase("model_catalog_json");
            edits.root.push_back(TomlRootEdit{"model_catalog_json", std::nullopt});
            removed = true;
        }
        if (!removed) return std::vector<PlannedFileChange>();

        base::Result<PlannedFileChange> config_file =
            config_change(paths.config, *config, document, edits, "remove drossmere model catalog");
        if (!config_file) return std::move(config_file).error();
        std::vector<PlannedFileChange> plan;
        plan.push_back(std::move(config_file).value());
        if (!removed_key.empty() && std::filesystem::exists(paths.auth, missing)) {
            base::Result<nlohmann::json> auth = read_json_object_file(paths.auth);
            if (!auth) return std::move(auth).error();
            if (clean_codex_auth_json(*auth, removed_key)) {
                // Codex keeps its sign-in here too: the file stays the user's alone.
                plan.push_back(
                    make_secret_change(paths.auth, to_pretty_json(*auth),
                                       "remove matching Varnel API key while preserving other auth state"));
            }
        }
        return plan;
    }

    std::optional<std::string> current_key() const override {
        const CodexPaths paths = codex_home_paths();
        base::Result<toml::table> document = read_codex_config_toml(paths.config);
        if (document) {
            if (std::optional<std::string> provider = read_model_provider(*document)) {
                const toml::table* providers = document->get_as<toml::table>("model_providers");
                const toml::table* entry = providers ? providers->get_as<toml::table>(*provider) : nullptr;
                if (entry) {
                    std::optional<std::string> token = table_text(*entry, "experimental_bearer_token");
                    if (token && !util::is_blank(*token)) return keys::mask_api_key(*token);
                }
            }
        }
        base::Result<std::optional<nlohmann::json>> auth = read_optional_json_file(paths.auth);
        if (auth && auth->has_value() && (*auth)->is_object()) {
            auto key = (*auth)->find("OPENAI_API_KEY");
            if (key != (*auth)->end() && key->is_string() && !util::is_blank(key->get<std::string>())) {
                return keys::mask_api_key(key->get<std::string>());
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> current_model() const override {
        base::Result<toml::table> document = read_codex_config_toml(codex_home_paths().config);
        if (!document) return std::nullopt;
        std::optional<std::string> model = table_text(*document, "model");
        if (!model || util::is_blank(*model)) return std::nullopt;
        return model;
    }

    std::optional<std::string> current_base_url() const override {
        base::Result<toml::table> document = read_codex_config_toml(codex_home_paths().config);
        if (!document) return std::nullopt;
        const std::string provider = read_model_provider(*document).value_or(openai_provider_id);
        // Codex refuses a configuration that redefines its own provider: that one goes where
        // `openai_base_url` says, else to OpenAI's API.
        if (provider == openai_provider_id) {
            std::optional<std::string> url = table_text(*document, "openai_base_url");
            if (url && !util::is_blank(*url)) return url;
            return std::string(openai_default_base_url);
        }
        const toml::table* providers = document->get_as<toml::table>("model_providers");
        const toml::table* entry = providers ? providers->get_as<toml::table>(provider) : nullptr;
        if (entry == nullptr) return std::nullopt;
        std::optional<std::string> url = table_text(*entry, "base_url");
        if (!url || util::is_blank(*url)) return std::nullopt;
        return url;
    }

    std::optional<bool> endpoint_is_managed(const relay::Endpoints& endpoints) const override {
        base::Result<toml::table> document = read_codex_config_toml(codex_home_paths().config);
        if (!document) return std::nullopt;
        std::optional<std::string> provider = read_model_provider(*document);
        if (!provider) return std::nullopt;
        if (*provider == codex_provider_id) return true;
        if (*provider == "openai") return false;
        std::string base_url;
        if (const toml::table* providers = document->get_as<toml::table>("model_providers")) {
            if (const toml::table* entry = providers->get_as<toml::table>(*provider)) {
                base_url = table_text(*entry, "base_url").value_or("");
            }
        }
        return is_managed_endpoint_url(base_url, endpoints.hosts);
    }

    std::optional<std::filesystem::path> detect_install() const override {
        return detect_codex_desktop_install();
    }
};

}  // namespace

std::filesystem::path user_profile_dir() {
    return platform::home_dir().value_or(".");
}

CodexPaths codex_home_paths() {
    CodexPaths paths;
    const char* variable = std::getenv("CODEX_HOME");
    if (variable != nullptr && util::is_valid_utf8(variable) && !util::is_blank(variable)) {
        paths.home = variable;
    } else {
        paths.home = user_profile_dir() / ".codex";
    }
    paths.config = paths.home / "config.toml";
    paths.auth = paths.home / "auth.json";
    paths.model_catalog = paths.home / "model-catalog.json";
    return paths;
}

base::Result<toml::table> read_codex_config_toml(const std::filesystem::path& path) {
    base::Result<CodexConfig> config = read_codex_config(path);
    if (!config) return std::move(config).error();
    return std::move(config->document);
}

nlohmann::json build_codex_model_catalog(const std::vector<keys::AgentModelDirectoryItem>& models,
                                         const std::string& model) {
    nlohmann::json entries = nlohmann::json::array();
    for (const keys::AgentModelDirectoryItem& item : models) {
        const bool selected =
            keys::model_supports_client(client_id::codex_cli, item) ||
            (item.model_id == model && keys::is_key_visible_fallback_model(client_id::codex_cli, item));
        if (!selected) continue;
        // Written in key order, which is also the order the members are listed in.
        nlohmann::json entry;
        entry["description"] = item.model_id;
        entry["display_name"] = util::is_blank(item.display_name) ? item.model_id : item.display_name;
        if (item.max_output_tokens > 0) entry["max_output_tokens"] = item.max_output_tokens;
        entry["slug"] = item.model_id;
        entry["supported_in_api"] = true;
        entries.push_back(std::move(entry));
    }
    return nlohmann::json{{"models", std::move(entries)}};
}

bool codex_can_load_catalog(const nlohmann::json& catalog) {
    static const char* const required[] = {"slug",
                                           "display_name",
                                           "supported_reasoning_levels",
                                           "shell_type",
                                           "visibility",
                                           "priority",
                                           "support_verbosity",
                                           "truncation_policy",
                                           "experimental_supported_tools"};
    auto models = catalog.find("models");
    if (models == catalog.end() || !models->is_array() || models->empty()) return false;
    for (const nlohmann::json& entry : *models) {
        if (!entry.is_object()) return false;
        for (const char* member : required) {
            if (!entry.contains(member)) return false;
        }
        const bool has_instructions =
            entry.contains("base_instructions") ||
            (entry.contains("model_messages") && entry["model_messages"].is_object() &&
             entry["model_messages"].contains("instructions_template"));
        if (!has_instructions) return false;
    }
    return true;
}

bool clean_codex_auth_json(nlohmann::json& auth, const std::string& key) {
    auto text_is = [&](const char* member, const std::string& value) {
        auto found = auth.find(member);
        return found != auth.end() && found->is_string() && found->get<std::string>() == value;
    };
    auto custom = auth.find("custom");
    if (!text_is("OPENAI_API_KEY", key) || !text_is("auth_mode", "apikey") || custom == auth.end() ||
        !custom->is_boolean() || !custom->get<bool>()) {
        return false;
    }
    auth.erase("OPENAI_API_KEY");
    auth.erase("auth_mode");
    auth.erase("custom");
    if (text_is("cli_auth_credentials_store", "file")) auth.erase("cli_auth_credentials_store");
    return true;
}

const DesktopConfigurator& codex_desktop_configurator() {
    static const CodexDesktopConfigurator configurator;
    return configurator;
}

}  // namespace varnel::clients
