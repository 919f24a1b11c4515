#include "relay/endpoints.hpp"
#include "relay/endpoint_sources.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <fstream>

#include "relay/build_config.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::relay {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string host() {
    return std::string(relay::build_config::relay_host);
}
std::string legacy_host() {
    return std::string(relay::build_config::legacy_relay_hosts[0]);
}
std::string feed() {
    return std::string(relay::build_config::update_endpoint);
}

using ::varnel::testing::read_text;
using ::varnel::testing::write_text;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

fs::path endpoints_file(const testing::TempHome& home) {
    return home.config_home() / "drossmere" / "endpoints.json";
}

// The record as it would be in the file after a load, given its JSON members.
relay::Endpoints from_json(const json& members) {
    auto record = relay::read_endpoints(members);
    EXPECT_TRUE(record) << record.error().message;
    return record ? *record : relay::default_endpoints();
}

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(EndpointsTest, BuiltInRecordIsWrittenOnFirstStart) {
    testing::TempHome home;
    relay::Endpoints loaded = relay::load_endpoints(relay::endpoints_path(), {});
    EXPECT_EQ(loaded, relay::default_endpoints());

    fs::path file = endpoints_file(home);
    std::string expected =
        "{\n"
        "  \"api_base\": \"https://" +
        host() +
        "/api/v1/\",\n"
        "  \"api_base_fallback\": \"https://" +
        host() +
        "/api/v1/\",\n"
        "  \"gateway_base\": \"https://" +
        host() +
        "/v1\",\n"
        "  \"claude_base\": \"https://" +
        host() +
        "/v1\",\n"
        "  \"site_base\": \"https://" +
        host() +
        "\",\n"
        "  \"desktop_auth_url\": \"https://" +
        host() +
        "/desktop-auth\",\n"
        "  \"purchase_url\": \"" +
        std::string(relay::build_config::purchase_url) +
        "\",\n"
        "  \"payment_result_url\": \"https://" +
        host() +
        "/payment/result\",\n"
        "  \"update_endpoint\": \"https://" +
        host() +
        "/download/latest.json\",\n"
        "  \"desktop_manifest_url\": null,\n"
        "  \"hosts\": [\n"
        "    \"" +
        host() +
        "\",\n"
        "    \"" +
        host() +
        "\",\n"
        "    \"" +
        host() +
        "\"\n"
        "  ]\n"
        "}";
    EXPECT_EQ(read_text(file), expected);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(EndpointsTest, FirstStartSavesTheBuiltInRecordWithoutOverrides) {
    testing::TempHome home;
    relay::EndpointOverrides overrides;
    overrides.api_base = "http://127.0.0.1:9/api/";
    relay::Endpoints loaded = relay::load_endpoints(relay::endpoints_path(), overrides);
    EXPECT_EQ(loaded.api_base, "http://127.0.0.1:9/api/");
    EXPECT_EQ(from_json(json::parse(read_text(endpoints_file(home)))), relay::default_endpoints());
}

TEST(EndpointsTest, OverridesReachTheFileOnlyWhenNormalisationChangesIt) {
    testing::TempHome home;
    fs::path file = endpoints_file(home);
    relay::EndpointOverrides overrides;
    overrides.api_base = "https://override.example/api/";

    // An already normalised file keeps its own api_base and is not rewritten.
    ASSERT_TRUE(relay::save_endpoints_to(file, relay::default_endpoints()));
    std::string before = read_text(file);
    struct stat first {};
    ::stat(file.c_str(), &first);
    relay::Endpoints loaded = relay::load_endpoints(relay::endpoints_path(), overrides);
    EXPECT_EQ(loaded.api_base, "https://override.example/api/");
    EXPECT_EQ(read_text(file), before);
    struct stat second {};
    ::stat(file.c_str(), &second);
    EXPECT_EQ(first.st_ino, second.st_ino);

    // A file whose update_endpoint points elsewhere is rewritten, override included.
    relay::Endpoints elsewhere = relay::default_endpoints();
    elsewhere.update_endpoint = "https://elsewhere.example/latest.json";
    ASSERT_TRUE(relay::save_endpoints_to(file, elsewhere));
    loaded = relay::load_endpoints(relay::endpoints_path(), overrides);
    relay::Endpoints saved = from_json(json::parse(read_text(file)));
    EXPECT_EQ(saved.update_endpoint, feed());
    EXPECT_EQ(saved.api_base, "https://override.example/api/");
    EXPECT_EQ(saved, loaded);
}

TEST(EndpointsTest, StartUpNormalisesTheFile) {
    struct Case {
        const char* what;
        json file;
        relay::Endpoints expected;
    };
    relay::Endpoints hosts_case = relay::default_endpoints();
    hosts_case.hosts = {"other.example", host()};
    relay::Endpoints v1_case = relay::default_endpoints();
    v1_case.gateway_base = "https://gw.example/v1";
    v1_case.claude_base = "https://gw.example/x/v1";
    relay::Endpoints legacy_case = relay::default_endpoints();
    legacy_case.api_base = "https://" + host() + "/api/v1/";
    legacy_case.site_base = "https://" + host();
    legacy_case.purchase_url = "https://" + legacy_host() + "/shop";
    relay::Endpoints null_case = relay::default_endpoints();
    null_case.desktop_manifest_url = "https://m.example/manifest.json";

    const Case cases[] = {
        {"legacy host in capitals and blanks, then another host",
         {{"hosts",
           {"  " + upper(std::string(relay::build_config::legacy_relay_hosts[1])) + " ", "other.example"}}},
         hosts_case},
        {"doubled v1 with a trailing slash",
         {{"gateway_base", "https://gw.example/v1/v1/"}, {"claude_base", "https://gw.example/x"}},
         v1_case},
        {"bases on a legacy host move, the shop page stays",
         {{"api_base", "https://" + legacy_host() + "/api/v1/"},
          {"site_base", "https://" + legacy_host()},
          {"purchase_url", "https://" + legacy_host() + "/shop"}},
         legacy_case},
        {"null feed and a manifest URL",
         {{"update_endpoint", nullptr}, {"desktop_manifest_url", "https://m.example/manifest.json"}},
         null_case},
    };
    for (const Case& c : cases) {
        testing::TempHome home;
        fs::path file = endpoints_file(home);
        json members = c.file;
        write_text(file, members.dump(2));
        relay::Endpoints loaded = relay::load_endpoints(relay::endpoints_path(), {});
        EXPECT_EQ(loaded, c.expected) << c.what;
        EXPECT_EQ(read_text(file), relay::write_endpoints_pretty(c.expected)) << c.what;
    }
}

TEST(EndpointsTest, UnreadableFileIsLeftAlone) {
    const char* contents[] = {"not json",
                              "{\"hosts\": [1]}",
                              "{\"api_base\": null}",
                              "{\"hosts\": [], \"hosts\": []}",
                              "{\"api_base\": \"a\", \"apiBase\": \"b\"}",
                              ""};
    for (const char* content : contents) {
        testing::TempHome home;
        fs::path file = endpoints_file(home);
        write_text(file, content);
        relay::EndpointOverrides overrides;
        overrides.site_base = "https://site.example";
        relay::Endpoints loaded = relay::load_endpoints(relay::endpoints_path(), overrides);
        relay::Endpoints expected = relay::default_endpoints();
        expected.site_base = "https://site.example";
        EXPECT_EQ(loaded, expected) << content;
        EXPECT_EQ(read_text(file), content);
    }
}

TEST(EndpointsTest, EnvironmentOverridesNeedAUsableText) {
    struct Case {
        const char* value;
        std::optional<std::string> taken;
    };
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\xE3\x80\x80", std::nullopt},  // an ideographic space is blank too
        {"\xFF", std::nullopt},          // not valid UTF-8
        {" https://x.example ", " https://x.example "},
    };
    for (const Case& c : cases) {
        EnvVar api("DROSSMERE_API_BASE", c.value);
        EnvVar gateway("DROSSMERE_GATEWAY_BASE", c.value);
        EnvVar site("DROSSMERE_SITE_BASE", c.value);
        relay::EndpointOverrides overrides = relay::endpoint_overrides_from_environment();
        EXPECT_EQ(overrides.api_base, c.taken);
        EXPECT_EQ(overrides.gateway_base, c.taken);
        EXPECT_EQ(overrides.site_base, c.taken);
    }
    testing::TempHome home;
    EnvVar gateway("DROSSMERE_GATEWAY_BASE", "https://gw.example/");
    EXPECT_EQ(relay::load_endpoints_at_startup().gateway_base, "https://gw.example/v1");
}

TEST(EndpointsTest, PathFollowsTheConfigFolder) {
    testing::TempHome home;
    EXPECT_EQ(*relay::endpoints_path(), home.config_home() / "drossmere" / "endpoints.json");
    {
        EnvVar relative("XDG_CONFIG_HOME", "relative/dir");
        EXPECT_EQ(*relay::endpoints_path(), home.root() / ".config" / "drossmere" / "endpoints.json");
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", nullptr);
        EnvVar no_home("HOME", nullptr);
        auto path = relay::endpoints_path();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().message, "找不到配置目录");
        // Start-up goes on with the built-in values.
        EXPECT_EQ(relay::load_endpoints(path, {}), relay::default_endpoints());

        auto saved = relay::set_endpoints(relay::default_endpoints());
        ASSERT_FALSE(saved);
        EXPECT_EQ(base::error_code_text(saved.error().code), "invalidInput");
        EXPECT_EQ(saved.error().message, "保存服务端端点失败：找不到配置目录");
        EXPECT_FALSE(saved.error().retryable);
    }
}

TEST(EndpointsTest, SetEndpointsSavesTheNormalisedRecord) {
    testing::TempHome home;
    relay::Endpoints in_force = relay::load_endpoints(relay::endpoints_path(), {});

    auto record =
        relay::read_endpoints(json::parse(R"({"hosts": ["a.example"], "update_endpoint": "https://x/"})"));
    ASSERT_TRUE(record);
    auto saved = relay::set_endpoints(*record);
    ASSERT_TRUE(saved) << saved.error().message;
    relay::Endpoints expected = relay::default_endpoints();
    expected.hosts = {"a.example", host()};
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(read_text(endpoints_file(home)), relay::write_endpoints_pretty(expected));
    // The record in force is the start-up one.
    EXPECT_EQ(relay::get_endpoints(in_force), relay::endpoints_to_json(relay::default_endpoints()));
}

TEST(EndpointsTest, AnswerNamesTheEnvironmentsValuesAndTheSavedRecord) {
    testing::TempHome home;
    fs::path file = endpoints_file(home);
    relay::Endpoints stored = relay::default_endpoints();
    stored.api_base = "https://stored.example/api/v1/";
    stored.hosts = {host(), "127.0.0.1"};
    ASSERT_TRUE(relay::save_endpoints_to(file, stored));
    relay::EndpointOverrides overrides;
    overrides.api_base = "http://127.0.0.1:9/api/v1/";
    overrides.site_base = "http://127.0.0.1:9";
    relay::Endpoints in_force = relay::load_endpoints(relay::endpoints_path(), overrides);

    auto answer = relay::get_endpoints_with_sources(in_force, overrides, relay::endpoints_path());
    EXPECT_EQ(answer["api_base"], "http://127.0.0.1:9/api/v1/");
    EXPECT_EQ(answer["site_base"], "http://127.0.0.1:9");
    EXPECT_EQ(answer["environment"].dump(),
              R"({"api_base":"DROSSMERE_API_BASE","site_base":"DROSSMERE_SITE_BASE"})");
    // What a save wrote, not what the environment put over it.
    EXPECT_EQ(answer["saved"], relay::endpoints_to_json(stored));

    // A save shows in `saved` at once; the record in force stays until the next start.
    relay::Endpoints edited = stored;
    edited.site_base = "https://edited.example";
    ASSERT_TRUE(relay::set_endpoints(edited));
    answer = relay::get_endpoints_with_sources(in_force, overrides, relay::endpoints_path());
    EXPECT_EQ(answer["saved"]["site_base"], "https://edited.example");
    EXPECT_EQ(answer["site_base"], "http://127.0.0.1:9");

    // No overrides, and a file that does not read: nothing from the environment, no saved record.
    write_text(file, "{not json");
    answer = relay::get_endpoints_with_sources(in_force, {}, relay::endpoints_path());
    EXPECT_EQ(answer["environment"], nlohmann::ordered_json::object());
    EXPECT_TRUE(answer["saved"].is_null());
    answer = relay::get_endpoints_with_sources(in_force, {}, base::tool_failure("no folder"));
    EXPECT_TRUE(answer["saved"].is_null());
}

TEST(EndpointsTest, FailedSaveKeepsTheOldFile) {
    testing::TempHome home;
    fs::path file = endpoints_file(home);
    ASSERT_TRUE(relay::save_endpoints_to(file, relay::default_endpoints()));
    std::string before = read_text(file);
    // The folder cannot be created where a file stands.
    fs::path blocked = home.root() / "blocked";
    write_text(blocked, "x");
    auto result =
        relay::set_endpoints_at(blocked / "drossmere" / "endpoints.json", relay::default_endpoints());
    ASSERT_FALSE(result);
    EXPECT_EQ(base::error_code_text(result.error().code), "invalidInput");
    EXPECT_EQ(result.error().message.rfind("保存服务端端点失败：", 0), 0u) << result.error().message;

    // The target is a folder: the rename fails and nothing is left behind.
    fs::path folder_target = home.root() / "cfg" / "endpoints.json";
    fs::create_directories(folder_target);
    EXPECT_FALSE(relay::set_endpoints_at(folder_target, relay::default_endpoints()));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_target.parent_path()), fs::directory_iterator()),
              1);
    EXPECT_EQ(read_text(file), before);
}

TEST(EndpointsTest, RecordReadingRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {R"({})", ""},
        {R"({"hosts": []})", ""},
        {R"({"apiBase": "https://a.example/", "gatewayBase": "https://g.example", "unknown": 1})", ""},
        {R"({"desktop_manifest_url": null, "update_endpoint": null})", ""},
        {R"({"api_base": 1})", "invalid type: integer `1`, expected a string at line 1 column 14"},
        {R"({"site_base": null})", "invalid type: null, expected a string at line 1 column 18"},
        {R"({"hosts": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 13"},
        {R"({"hosts": [null]})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"update_endpoint": 5})", "invalid type: integer `5`, expected a string at line 1 column 21"},
        {R"({"site_base": "a", "siteBase": "b"})", "duplicate field `site_base` at line 1 column 29"},
        {R"([])", "invalid type: sequence, expected struct Endpoints at line 1 column 0"},
        {R"({"hosts": [], "hosts": []})", "duplicate field `hosts` at line 1 column 21"},
    };
    for (const Case& c : cases) {
        auto record = relay::read_endpoints_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(record) << c.text << ": " << record.error().message;
        } else {
            ASSERT_FALSE(record) << c.text;
            EXPECT_EQ(record.error().message, c.error);
        }
    }
    auto camel = relay::read_endpoints(json::parse(R"({"apiBase": "https://a.example/", "hosts": ["h"]})"));
    ASSERT_TRUE(camel);
    EXPECT_EQ(camel->api_base, "https://a.example/");
    EXPECT_EQ(camel->hosts, std::vector<std::string>{"h"});
    EXPECT_EQ(camel->update_endpoint, feed());
    auto nulls = relay::read_endpoints(json::parse(R"({"update_endpoint": null})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->update_endpoint.has_value());
}

TEST(EndpointsTest, CompactAnswerKeepsDeclarationOrder) {
    relay::Endpoints e = relay::default_endpoints();
    e.desktop_manifest_url = "m";
    e.update_endpoint.reset();
    e.hosts = {"h1", "h2"};
    std::string text = relay::write_endpoints_json(e);
    std::string expected =
        "{\"api_base\":\"" + e.api_base + "\",\"api_base_fallback\":\"" + e.api_base_fallback +
        "\",\"gateway_base\":\"" + e.gateway_base + "\",\"claude_base\":\"" + e.claude_base +
        "\",\"site_base\":\"" + e.site_base + "\",\"desktop_auth_url\":\"" + e.desktop_auth_url +
        "\",\"purchase_url\":\"" + e.purchase_url + "\",\"payment_result_url\":\"" + e.payment_result_url +
        "\",\"update_endpoint\":null,\"desktop_manifest_url\":\"m\",\"hosts\":[\"h1\",\"h2\"]}";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(relay::get_endpoints(e).dump(), expected);
    nlohmann::ordered_json converted = e;
    EXPECT_EQ(converted.dump(), expected);
}

}  // namespace
}  // namespace varnel::relay
