// Where a configured desktop client really sends its requests, as detection reports it, on real
// files under a temporary HOME; for ChatGPT Desktop checked against the Codex CLI itself.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client_config/config_fixture.hpp"
#include "clients/claude_configurator.hpp"
#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/detection.hpp"

namespace varnel::clients::testing {
namespace {

using nlohmann::json;

class DetectionTest : public ClientFilesTest {
protected:
    DetectionTest() {
        // The gateway in use is not on the relay's host list, as when an address is overridden.
        endpoints.gateway_base = "http://127.0.0.1:18080";
        endpoints.claude_base = "http://127.0.0.1:18080";
        endpoints.hosts = {"api.relay.test"};
    }

    ClientContext relay_context() const {
        ClientContext made = context();
        const ClientContext ours = build_client_context(endpoints, "", "", {});
        made.gateway_base = ours.gateway_base;
        made.claude_base = ours.claude_base;
        made.allowed_hosts = ours.allowed_hosts;
        return made;
    }

    json detect(const char* client) const {
        const ClientContext empty = build_client_context(endpoints, "", "", {});
        std::optional<DetectedClient> found = detect_client(empty, endpoints, client);
        EXPECT_TRUE(found.has_value());
        return found ? json::parse(found->record.dump()) : json();
    }

    relay::Endpoints endpoints;
    CodexPaths paths = codex_home_paths();
};

// What the Codex CLI itself reports it sends inference requests to, from its own diagnosis in a
// network namespace of its own (so nothing leaves the machine): the address up to the first part
// it hides; none when Codex cannot load the configuration.
std::optional<std::string> codex_inference_address(const std::filesystem::path& codex_home,
                                                   const std::filesystem::path& output) {
    const std::string command =
        "CODEX_HOME='" + codex_home.string() + "' timeout 120 unshare -n '" + std::string(VARNEL_CODEX_CLI) +
        "' doctor --json --network-only < /dev/null > '" + output.string() + "' 2> /dev/null";
    // Codex ends in failure whenever a check fails, as an unreachable address does here.
    [[maybe_unused]] const int status = std::system(command.c_str());
    const json report = json::parse(read_text(output), nullptr, false);
    if (!report.is_object()) return std::nullopt;
    const json details =
        report.value(json::json_pointer("/checks/network.provider_reachability/details"), json());
    if (!details.is_object()) return std::nullopt;
    for (const auto& [name, value] : details.items()) {
        if (!name.ends_with("API inference URL") || !value.is_string()) continue;
        // "<address>/<redacted> <what happened>": the endpoint, and any part that looks like a
        // secret together with what follows it, are hidden.
        const std::string text = value.get<std::string>();
        const std::size_t hidden = text.find("<redacted>");
        if (hidden != std::string::npos) return text.substr(0, hidden);
    }
    return std::nullopt;
}

bool can_isolate_network() {
    return std::system("unshare -n true > /dev/null 2>&1") == 0;
}

struct CodexCase {
    const char* name;
    std::string config;  // empty: no config.toml
    std::string auth;    // empty: no auth.json
    bool configured;
    std::optional<std::string> address;
    bool for_relay;
    bool codex_loads;
};

TEST_F(DetectionTest, ChatGptDesktopTellsOurRelayFromAnotherProviderByTheAddressItUses) {
    const std::string key = R"({"OPENAI_API_KEY":"sk-elsewhere-0123456789","auth_mode":"apikey"})";
    const std::string route = "http://127.0.0.1:8267/r/0b6f5c1e-8f1a-4c1e-9d7e-2b1f3c4d5e6f/v1";
    const std::vector<CodexCase> cases = {
        {"another provider, its key in auth.json",
         "model_provider = \"elsewhere\"\n[model_providers.elsewhere]\nname = \"Elsewhere\"\n"
         "base_url = \"https://api.elsewhere.example/v1\"\nwire_api = \"responses\"\n",
         key, true, "https://api.elsewhere.example/v1", false, true},
        {"OpenAI's own service with an API key", "", key, true, "https://api.openai.com/v1", false, true},
        {"OpenAI's provider sent to the relay's host", "openai_base_url = \"https://api.relay.test/v1\"\n",
         key, true, "https://api.relay.test/v1", true, true},
        {"OpenAI's provider sent to another host", "openai_base_url = \"http://127.0.0.1:9/v1\"\n", key, true,
         "http://127.0.0.1:9/v1", false, true},
        {"a provider on the loopback bridge",
         "model_provider = \"bridge\"\n[model_providers.bridge]\nname = \"Bridge\"\nbase_url = \"" + route +
             "\"\nwire_api = \"responses\"\n",
         key, true, route, true, true},
        {"the gateway in use, with a trailing slash",
         "model_provider = \"mine\"\n[model_providers.mine]\nname = \"Mine\"\n"
         "base_url = \"http://127.0.0.1:18080/v1/\"\nwire_api = \"responses\"\n",
         key, true, "http://127.0.0.1:18080/v1/", true, true},
        {"another port of the gateway's host",
         "model_provider = \"near\"\n[model_providers.near]\nname = \"Near\"\n"
         "base_url = \"http://127.0.0.1:18081/v1\"\nwire_api = \"responses\"\n",
         key, true, "http://127.0.0.1:18081/v1", false, true},
        {"a provider the file does not define", "model_provider = \"ghost\"\n", key, true, std::nullopt,
         false, false},
        {"no key anywhere",
         "model_provider = \"elsewhere\"\n[model_providers.elsewhere]\nname = \"Elsewhere\"\n"
         "base_url = \"https://api.elsewhere.example/v1\"\n",
         "", false, std::nullopt, false, true},
    };
    ASSERT_TRUE(std::filesystem::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
    const bool isolated = can_isolate_network();
    for (const CodexCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(paths.home);
        std::filesystem::create_directories(paths.home);
        if (!c.config.empty()) write_text(paths.config, c.config);
        if (!c.auth.empty()) write_text(paths.auth, c.auth);

        const json record = detect("codex-desktop");
        EXPECT_EQ(record["configured"], c.configured);
        if (!c.configured) {
            EXPECT_FALSE(record.contains("configuredBaseUrl"));
            EXPECT_FALSE(record.contains("configuredForRelay"));
            continue;
        }
        EXPECT_EQ(record["configuredForRelay"], c.for_relay);
        if (c.address) {
            EXPECT_EQ(record.value("configuredBaseUrl", ""), *c.address);
        } else {
            EXPECT_FALSE(record.contains("configuredBaseUrl"));
        }
        // The address is the one Codex goes to, not one of our own reckoning.
        if (!isolated) continue;
        const std::optional<std::string> used =
            codex_inference_address(paths.home, home.root() / "doctor.json");
        if (!c.codex_loads) {
            EXPECT_EQ(used, std::nullopt);
        } else if (c.address) {
            ASSERT_TRUE(used.has_value()) << "Codex loads this configuration";
            std::string address = *c.address;
            while (address.ends_with('/')) address.pop_back();
            EXPECT_TRUE((address + "/").starts_with(*used)) << *used;
            EXPECT_TRUE(used->starts_with(address.substr(0, address.find('/', address.find("://") + 3) + 1)))
                << "Codex names at least the same scheme, host and port: " << *used;
        }
    }
    // Told as a skip, so that a run without a network namespace (not root) says what it left out.
    if (!isolated)
        GTEST_SKIP() << "no network namespace here: the addresses were not checked with Codex itself";
}

TEST_F(DetectionTest, OurOwnConfigurationIsForTheRelayUntilItsAddressIsChanged) {
    ASSERT_TRUE(apply({preview_of(codex_desktop_configurator(), relay_context())}).ok());
    json codex = detect("codex-desktop");
    EXPECT_EQ(codex["configuredForRelay"], true);
    EXPECT_EQ(codex["configuredBaseUrl"], "http://127.0.0.1:18080/v1");
    // What the wire has always said stays as it was.
    EXPECT_EQ(codex["configured"], true);
    EXPECT_EQ(codex["loginState"], "thirdParty");

    std::string config = read_text(paths.config);
    const std::string ours = "http://127.0.0.1:18080/v1";
    config.replace(config.find(ours), ours.size(), "https://api.elsewhere.example/v1");
    write_text(paths.config, config);
    codex = detect("codex-desktop");
    EXPECT_EQ(codex["configuredForRelay"], false);
    EXPECT_EQ(codex["configuredBaseUrl"], "https://api.elsewhere.example/v1");

    ASSERT_TRUE(apply({preview_of(claude_desktop_configurator(), relay_context())}).ok());
    json claude = detect("claude-desktop");
    EXPECT_EQ(claude["configuredForRelay"], true);
    EXPECT_EQ(claude["configuredBaseUrl"], normalize_gateway_base_url("http://127.0.0.1:18080/v1"));

    json profile = read_json(managed_profile_path());
    profile["inferenceGatewayBaseUrl"] = "https://gateway.elsewhere.example";
    write_text(managed_profile_path(), profile.dump(2));
    claude = detect("claude-desktop");
    EXPECT_EQ(claude["configuredForRelay"], false);
    EXPECT_EQ(claude["configuredBaseUrl"], "https://gateway.elsewhere.example");
}

}  // namespace
}  // namespace varnel::clients::testing
