// Client files that are there but are no file a reader can take (a FIFO, a link to /dev/zero, a
// folder, more than 16 MiB) or hold what they should not (bytes that are not UTF-8, broken JSON),
// on real files under a temporary HOME. Every reader of the two clients' files answers at once
// with an error that names the file and says what is wrong with it; the readers that never fail
// answer "not configured"; detection still reports the client and tells what it could not read.
#include <functional>

#include "client_config/config_fixture.hpp"
#include "clients/claude_configurator.hpp"
#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/detection.hpp"
#include "clients/managed_profile.hpp"
#include "clients/preview_contents.hpp"
#include "support/odd_files.hpp"
#include "util/crypto.hpp"

namespace varnel::clients::testing {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::lay_out_odd_file;
using ::varnel::testing::odd_file_cases;
using ::varnel::testing::OddFileCase;

// One reader of one file, as a command reaches it; its error, if any.
struct Reader {
    const char* name;
    fs::path file;
    // Reads the file as text (JSON or TOML), not only its bytes: refuses what is not UTF-8.
    bool reads_text;
    bool reads_json;
    std::function<std::optional<base::CommandError>()> run;
};

template <typename T>
std::optional<base::CommandError> error_of(const base::Result<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

class UnreadableFilesTest : public ClientFilesTest {
protected:
    UnreadableFilesTest() { fs::create_directories(home.config_home() / "Claude"); }

    std::string shown(const fs::path& path) const {
        return ::varnel::testing::shown_under_home(home.root(), path);
    }

    std::vector<Reader> readers() {
        const DesktopConfigurator& codex = codex_desktop_configurator();
        const DesktopConfigurator& claude = claude_desktop_configurator();
        const CodexPaths paths = codex_home_paths();
        const fs::path deployment = home.config_home() / "Claude" / "claude_desktop_config.json";
        const auto codex_plan = [&codex, this] { return error_of(codex.plan_apply(context())); };
        const auto claude_plan = [&claude, this] { return error_of(claude.plan_apply(context())); };
        const auto codex_snapshot = [&codex] {
            return error_of(snapshot_target_files(codex.target_files()));
        };
        const auto claude_snapshot = [&claude] {
            return error_of(snapshot_target_files(claude.target_files()));
        };
        return {
            {"Codex plan", paths.config, true, false, codex_plan},
            {"Codex removal plan", paths.config, true, false,
             [&codex, this] { return error_of(codex.plan_removal(context())); }},
            {"Codex preview snapshot", paths.config, false, false, codex_snapshot},
            {"Codex preview contents", paths.config, false, false,
             [paths] {
                 PreviewFile planned;
                 planned.path = paths.config;
                 planned.content = "model = \"x\"\n";
                 return error_of(preview_file_contents(planned, {}));
             }},
            {"Codex plan", paths.auth, true, true, codex_plan},
            {"Codex preview snapshot", paths.auth, false, false, codex_snapshot},
            {"Codex preview snapshot", paths.model_catalog, false, false, codex_snapshot},
            {"Claude Desktop plan", managed_profile_path(), true, true, claude_plan},
            {"Claude Desktop removal plan", managed_profile_path(), true, true,
             [&claude, this] { return error_of(claude.plan_removal(context())); }},
            {"Claude Desktop preview snapshot", managed_profile_path(), false, false, claude_snapshot},
            {"Claude Desktop plan", claude_meta_path(), true, true, claude_plan},
            {"Claude Desktop plan", deployment, true, true, claude_plan},
            {"Claude Desktop preview snapshot", deployment, false, false, claude_snapshot},
        };
    }

    // Back to a home with the Claude folder alone.
    void start_afresh() {
        for (const fs::path& folder :
             {home.root() / ".codex", home.config_home() / "Claude-3p", home.config_home() / "Claude"}) {
            fs::remove_all(folder);
        }
        fs::create_directories(home.config_home() / "Claude");
    }
};

TEST_F(UnreadableFilesTest, EveryReaderNamesAFileThatIsNoRegularFileOrTooLarge) {
    for (const Reader& reader : readers()) {
        for (const OddFileCase& odd : odd_file_cases()) {
            SCOPED_TRACE(std::string(reader.name) + " of " + reader.file.filename().string() + " as " +
                         odd.name);
            start_afresh();
            lay_out_odd_file(reader.file, odd.kind);
            const std::optional<base::CommandError> error = reader.run();
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(base::error_code_text(error->code), "toolOperationFailed");
            EXPECT_EQ(error->message, shown(reader.file) + odd.says);
        }
    }
}

TEST_F(UnreadableFilesTest, ReadersOfTextNameAFileThatIsNotUtf8OrNotJson) {
    struct Content {
        const char* name;
        std::string bytes;
        bool json_only;
        const char* code;
        const char* says;
    };
    const std::vector<Content> contents = {
        {"Latin-1 on line 2", "# settings\nname = \"caf\xe9\"\n", false, "toolOperationFailed",
         " is not UTF-8 text (line 2)"},
        // The parser's own text would quote the file, and with it the key it holds.
        {"a trailing comma", "{\n  \"OPENAI_API_KEY\": \"sk-secret-0123456789\",\n}", true,
         "configurationError", " is not valid JSON (line 3, column 1)"},
        {"a cut-off file", "{\"OPENAI_API_KEY\": \"sk-secret-0123", true, "configurationError",
         " is not valid JSON (line 1, column 35)"},
        // The parser would take the NUL byte for the end of the text and read no further.
        {"a NUL byte before the end",
         std::string("{\"OPENAI_API_KEY\": \"sk-secret-0123\"}\0{\"not json", 47), true, "configurationError",
         " holds a NUL byte (line 1, column 37)"},
        // What goes wrong first is named: here the syntax, before the NUL byte.
        {"a NUL byte after a syntax error",
         std::string("{\n  ,\"OPENAI_API_KEY\": \"sk-secret-0123\"}\0", 41), true, "configurationError",
         " is not valid JSON (line 2, column 3)"},
    };
    for (const Reader& reader : readers()) {
        for (const Content& content : contents) {
            if (!reader.reads_text || (content.json_only && !reader.reads_json)) continue;
            SCOPED_TRACE(std::string(reader.name) + " of " + reader.file.filename().string() + " with " +
                         content.name);
            start_afresh();
            write_text(reader.file, content.bytes);
            const std::optional<base::CommandError> error = reader.run();
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(base::error_code_text(error->code), content.code);
            EXPECT_EQ(error->message, shown(reader.file) + content.says);
            EXPECT_EQ(error->message.find("sk-secret"), std::string::npos);
        }
    }
}

TEST_F(UnreadableFilesTest, ReadersThatNeverFailCountAnOddFileAsNotConfigured) {
    const DesktopConfigurator& codex = codex_desktop_configurator();
    const DesktopConfigurator& claude = claude_desktop_configurator();
    relay::Endpoints endpoints;
    endpoints.hosts = {"api.relay.test"};
    for (const OddFileCase& odd : odd_file_cases()) {
        SCOPED_TRACE(odd.name);
        start_afresh();
        lay_out_odd_file(codex_home_paths().config, odd.kind);
        lay_out_odd_file(codex_home_paths().auth, odd.kind);
        lay_out_odd_file(managed_profile_path(), odd.kind);
        EXPECT_EQ(codex.current_key(), std::nullopt);
        EXPECT_EQ(codex.current_model(), std::nullopt);
        EXPECT_EQ(codex.endpoint_is_managed(endpoints), std::nullopt);
        EXPECT_EQ(claude.current_key(), std::nullopt);
        EXPECT_EQ(claude.current_model(), std::nullopt);
        EXPECT_EQ(claude.endpoint_is_managed(endpoints), std::nullopt);
        EXPECT_FALSE(read_managed_profile_models().has_value());
        EXPECT_EQ(read_claude_gateway_key(), std::nullopt);
        lay_out_odd_file(claude_meta_path(), odd.kind);
        EXPECT_FALSE(is_managed_profile_applied());
    }
}

TEST_F(UnreadableFilesTest, DetectionTellsWhatItCouldNotReadOnThatClientAlone) {
    relay::Endpoints endpoints;
    endpoints.gateway_base = "https://api.relay.test/v1";
    endpoints.hosts = {"api.relay.test"};
    for (const OddFileCase& odd : odd_file_cases()) {
        SCOPED_TRACE(odd.name);
        start_afresh();
        lay_out_odd_file(codex_home_paths().config, odd.kind);
        lay_out_odd_file(codex_home_paths().model_catalog, odd.kind);
        const std::vector<DetectedClient> clients = detect_desktop_clients(endpoints);
        ASSERT_EQ(clients.size(), 2u);
        const nlohmann::json claude = nlohmann::json::parse(clients[0].record.dump());
        const nlohmann::json codex = nlohmann::json::parse(clients[1].record.dump());
        EXPECT_FALSE(claude.contains("warnings"));
        EXPECT_EQ(codex["id"], "codex-desktop");
        EXPECT_EQ(codex["warnings"],
                  nlohmann::json::array({shown(codex_home_paths().config) + odd.says,
                                         shown(codex_home_paths().model_catalog) + odd.says}));
        EXPECT_TRUE(codex["exists"]);
        EXPECT_FALSE(codex.contains("beforeHash"));
        EXPECT_FALSE(codex["configured"]);
        EXPECT_EQ(codex["loginState"], "unknown");
    }

    // A readable file gives its fingerprint again, and the record no warnings.
    start_afresh();
    write_text(codex_home_paths().config, "model = \"gpt-5\"\n");
    const nlohmann::json codex = nlohmann::json::parse(detect_desktop_clients(endpoints)[1].record.dump());
    EXPECT_FALSE(codex.contains("warnings"));
    EXPECT_EQ(codex["beforeHash"], util::sha256_hex("model = \"gpt-5\"\n"));
}

}  // namespace
}  // namespace varnel::clients::testing
