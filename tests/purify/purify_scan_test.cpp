/*
 * Checks what a purify scan reports for a given HOME, without removing anything. Most tests write
 * files through the fixture, call scan_purify_targets with its endpoints, and compare the
 * findings, the warning sentences and their structured details; several also pass the scan to
 * write_purify_scan to check the JSON given to the page. Warning sentences and details are matched
 * by index, so their order is part of what is tested. The last two tests need no HOME and exercise
 * the address and file name rules directly.
 */
#include <algorithm>
#include <functional>
#include <map>

#include "purify/findings.hpp"
#include "purify/gateway_match.hpp"
#include "purify/purify_scan.hpp"
#include "purify_fixture.hpp"

namespace varnel::purify {
namespace {

using testing::TakenOverHome;
using testing::write_text;
namespace fs = std::filesystem;

// The pointer leads into scan.findings, so it is valid only while that scan lives unchanged; an id
// that is not there gives null.
const PurifyFinding* find(const PurifyScan& scan, const std::string& id) {
    auto found = std::find_if(scan.findings.begin(), scan.findings.end(),
                              [&](const PurifyFinding& finding) { return finding.id == id; });
    return found == scan.findings.end() ? nullptr : &*found;
}

TEST_F(TakenOverHome, NothingToFindOnACleanMachine) {
    // The fixture has laid out nothing yet, so this also pins that absent files are no cause for a
    // warning. The gateway address is reported even with no findings.
    const PurifyScan scan = scan_purify_targets(endpoints);
    EXPECT_TRUE(scan.findings.empty());
    EXPECT_TRUE(scan.warnings.empty());
    EXPECT_EQ(scan.gateway_base, "https://api.relay.test/v1");
}

TEST_F(TakenOverHome, EveryKindOfFindingInCategoryThenIdOrder) {
    lay_out_everything();
    const PurifyScan scan = scan_purify_targets(endpoints);

    struct Expected {
        std::string id;
        std::string severity;
    };
    // Within a category plain character order decides: '.' sorts before 'a', which puts
    // ../../escape ahead of aaa, and "entry" sorts before "orphan". The own entry, _private.json,
    // the provider c1 and the Codex providers morvale, bridge, official, regional and no-url are
    // laid out as well but must not appear.
    const std::vector<Expected> expected{
        {"cc-switch:config-library-entry", "medium"},
        {"cc-switch:provider:p1", "high"},
        {"cc-switch:provider:p2", "high"},
        {"claude-desktop:entry:../../escape", "medium"},
        {"claude-desktop:entry:aaa", "high"},  // the applied entry
        {"claude-desktop:entry:bbb", "medium"},
        {"claude-desktop:orphan:leftover", "info"},
        {"codex:provider:foreign", "high"},  // the current model_provider
        {"codex:provider:lookalike", "medium"},
        {"codex:provider:spoof", "medium"},
        {"codex:provider:tls-loopback", "medium"},
    };
    // Stops the test on a different count, because the loop below indexes both vectors by the same
    // i.
    ASSERT_EQ(scan.findings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(scan.findings[i].id, expected[i].id);
        EXPECT_EQ(scan.findings[i].severity, expected[i].severity);
        EXPECT_TRUE(scan.findings[i].selected);
    }
    EXPECT_TRUE(scan.warnings.empty());

    const PurifyFinding* applied = find(scan, "claude-desktop:entry:aaa");
    EXPECT_EQ(applied->title, "Claude Desktop 存在第三方配置条目「Takeover」");
    EXPECT_EQ(applied->detail, "该条目当前正被 Claude Desktop 使用，会覆盖VarnelAI 写入的本地链路。");
    EXPECT_EQ(applied->target, (library / "aaa.json").string());
    // An id that is no plain file name points at the registration, never outside the library.
    EXPECT_EQ(find(scan, "claude-desktop:entry:../../escape")->target, (library / "_meta.json").string());
    EXPECT_EQ(find(scan, "codex:provider:spoof")->detail,
              "base_url = http://127.0.0.1.example.net/v1，不属于VarnelAI 或 OpenAI 官方。");
    EXPECT_EQ(find(scan, "cc-switch:provider:p1")->title,
              "CC Switch 中存在 Claude Desktop 接管配置「Relay One」");
    // The page is told each file as the warnings name files, under "~".
    const nlohmann::ordered_json written = write_purify_scan(scan);
    for (const auto& finding : written["findings"])
        EXPECT_TRUE(finding["target"].get<std::string>().starts_with("~/")) << finding.dump();
    // Index 4 is aaa: the three CC Switch findings take 0 to 2 and ../../escape takes 3.
    EXPECT_EQ(written["findings"][4]["target"], "~/.config/Claude-3p/configLibrary/aaa.json");
}

TEST_F(TakenOverHome, UnreadableInputsBecomeWarnings) {
    // Two things in one file: appliedId names no listed entry, which gives a warning, and entry x
    // has no name, which gives a finding with an empty title between the brackets.
    write_text(library / "_meta.json", R"({"appliedId":"gone","entries":[{"id":"x"}]})");
    write_text(codex_config, "model_provider = [unclosed");
    write_text(cc_switch / "cc-switch.db", "not a database at all, just text long enough to be read");
    const PurifyScan scan = scan_purify_targets(endpoints);
    // Just entry x: the Codex file and the database cannot be read, so they add warnings and no
    // findings, and neither failure stops the library from being scanned.
    ASSERT_EQ(scan.findings.size(), 1u);
    EXPECT_EQ(scan.findings[0].title, "Claude Desktop 存在第三方配置条目「」");
    // A cc-switch.db that is no database is told, naming the file.
    ASSERT_EQ(scan.warnings.size(), 3u);
    EXPECT_EQ(scan.warnings[2],
              "无法读取 CC Switch 数据库：file is not a database: ~/.cc-switch/cc-switch.db");
    EXPECT_EQ(scan.warnings[0], "Claude Desktop 的 appliedId 指向不存在的条目：gone");
    // Searching from position 0 for a match at 0 is a prefix test: the path and line number are
    // pinned, the parser's own words after them are not.
    EXPECT_EQ(scan.warnings[1].rfind("Codex config.toml 解析失败，已跳过：~/.codex/config.toml line 1: ", 0),
              0u)
        << scan.warnings[1];
    // A form only Codex reads is named, so that the user can write it the way this program reads.
    write_text(codex_config,
               "[model_providers.x]\nbase_url = \"https://x.test/v1\"\nquery_params = { a = \"1\", }\n");
    // Index 1 still holds, since the library and database files from above are in place and warn
    // before and after it. The line is 3 because the table header and base_url take the first two.
    EXPECT_EQ(scan_purify_targets(endpoints).warnings[1],
              "Codex config.toml 解析失败，已跳过：~/.codex/config.toml line 3: a trailing comma in an "
              "inline table "
              "(TOML 1.1) cannot be edited safely here: Codex reads it, but this program reads TOML 1.0 "
              "only; remove "
              "the comma before the closing brace, then try again");
}

// Each warning also comes as parts (kind, file, line, the reader's words), so that a page can say it
// in its own language and show the reader's English words apart; the sentences stay as they were.
TEST_F(TakenOverHome, EachWarningComesAsPartsNamingItsFile) {
    // The layout is a function because it must run inside the loop, after the HOME has been
    // emptied; parts lists the expected warnings in scan order.
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::vector<ScanWarning> parts;
    };
    const std::string meta = "~/.config/Claude-3p/configLibrary/_meta.json";
    const std::vector<Case> cases = {
        {"a missing entry, a TOML 1.1 form, no database",
         [&] {
             // The entries list is valid but empty, so the file reads well and only the dangling
             // appliedId is told.
             write_text(library / "_meta.json", R"({"appliedId":"gone","entries":[]})");
             write_text(codex_config,
                        "[model_providers.x]\nbase_url = \"https://x.test/v1\"\nq = { a = \"1\", }\n");
             write_text(cc_switch / "cc-switch.db",
                        "not a database at all, just text long enough to be read");
         },
         {{"applied-id-missing", meta, 0, "gone"},
          {"codex-config-unparsable", "~/.codex/config.toml", 3,
           "a trailing comma in an inline table (TOML 1.1) cannot be edited safely here: Codex reads it, but "
           "this program reads TOML 1.0 only; remove the comma before the closing brace, then try again"},
          {"cc-switch-unreadable", "~/.cc-switch/cc-switch.db", 0, "file is not a database"}}},
        {"registrations that are no JSON, a config that is a folder",
         [&] {
             // The text breaks off after 12 characters, so the error lies at column 13.
             write_text(library / "_meta.json", R"({"entries":[)");
             // Makes a folder named config.toml, so the path exists but cannot be read as a file.
             fs::create_directories(codex_config);
         },
         {{"library-meta-unreadable", meta, 0, meta + " is not valid JSON (line 1, column 13)"},
          {"codex-config-unreadable", "~/.codex/config.toml", 0,
           "~/.codex/config.toml is a folder, not a file"}}},
        // The database was read; the pointer settings.json may hold was not, and is never counted checked.
        {"CC Switch's settings.json with a NUL byte",
         [&] {
             // The first object is 37 characters long, which puts the NUL at column 38. It is
             // appended as a char because a NUL inside a C string literal would end the text there
             // when converted to std::string.
             write_text(cc_switch / "settings.json",
                        std::string(R"({"currentProviderClaudeDesktop":"p1"})") + '\0' + R"({"junk":)");
         },
         {{"cc-switch-settings-unreadable", "~/.cc-switch/settings.json", 0,
           "~/.cc-switch/settings.json holds a NUL byte (line 1, column 38)"}}},
        {"CC Switch's settings.json that is a folder",
         [&] { fs::create_directories(cc_switch / "settings.json"); },
         {{"cc-switch-settings-unreadable", "~/.cc-switch/settings.json", 0,
           "~/.cc-switch/settings.json is a folder, not a file"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty HOME: the second one leaves a folder where config.toml belongs,
        // and a file left by an earlier case would add its own warning. The parent folders are
        // then made again, but none of the files.
        fs::remove_all(home.root());
        fs::create_directories(library);
        fs::create_directories(codex_config.parent_path());
        fs::create_directories(cc_switch);
        c.lay_out();
        const PurifyScan scan = scan_purify_targets(endpoints);
        // Both lists must have the expected length before they are indexed together below.
        ASSERT_EQ(scan.warning_details.size(), c.parts.size());
        ASSERT_EQ(scan.warnings.size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(scan.warning_details[i].kind, c.parts[i].kind);
            EXPECT_EQ(scan.warning_details[i].file, c.parts[i].file);
            EXPECT_EQ(scan.warning_details[i].line, c.parts[i].line);
            // For the database the detail is the reader's words alone, "file is not a database",
            // while the sentence in warnings also carries the path.
            EXPECT_EQ(scan.warning_details[i].detail, c.parts[i].detail) << scan.warnings[i];
        }
        const nlohmann::ordered_json written = write_purify_scan(scan);
        ASSERT_EQ(written["warningDetails"].size(), c.parts.size());
        EXPECT_EQ(written["warningDetails"][0]["kind"], c.parts[0].kind);
        EXPECT_EQ(written["warningDetails"][0]["line"].is_null(), c.parts[0].line == 0);
    }
}

// A TOML 1.1 form in config.toml comes with its name and what varies in its advice, so that a page
// words the advice itself; the parser's own words come without, to be shown as they are.
TEST_F(TakenOverHome, ATomlFormOnlyCodexReadsComesAsItsConstructAndItsMend) {
    // The field written is the piece of the file that has to change and replacement is what to put
    // there; both are empty where the advice has nothing that varies. An empty construct marks a
    // text with no TOML 1.1 form to name.
    struct Case {
        std::string text;
        std::string construct;
        std::string written;
        std::string replacement;
    };
    // The backslashes are doubled for C++, so the file holds \e and \x1b. For a time the
    // replacement adds the seconds, 07:32 to 07:32:00, and for a date-time just the time part is
    // given, without the date or the Z. The last table is never closed, which no TOML version
    // accepts.
    const std::vector<Case> cases = {
        {"q = { a = \"1\", }\n", "inline-table-trailing-comma", "", ""},
        {"q = {\n  a = \"1\",\n}\n", "inline-table-line-break", "", ""},
        {"s = \"bell\\e\"\n", "escape-e", "\\e", "\\u001B"},
        {"s = \"\\x1b[0m\"\n", "escape-x", "\\x1b", "\\u001B"},
        {"t = 07:32\n", "time-without-seconds", "07:32", "07:32:00"},
        {"t = 1979-05-27T07:32Z\n", "date-time-without-seconds", "07:32", "07:32:00"},
        {"a = { x = 1\n", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(codex_config, c.text);
        const PurifyScan scan = scan_purify_targets(endpoints);
        // Only config.toml exists in this HOME, and each case overwrites it, so its warning is the
        // only one and sits at index 0.
        ASSERT_EQ(scan.warning_details.size(), 1u);
        const ScanWarning& warning = scan.warning_details[0];
        EXPECT_EQ(warning.kind, "codex-config-unparsable");
        const nlohmann::ordered_json written = write_purify_scan(scan)["warningDetails"][0];
        if (c.construct.empty()) {
            EXPECT_EQ(warning.detail_kind, "");
            EXPECT_EQ(warning.detail,
                      "Error while parsing inline table: expected key or closing '}', saw '\\n'");
            // With nothing to name, the parts are an empty object rather than null or a missing
            // key.
            EXPECT_EQ(written["detailParts"], nlohmann::ordered_json::object());
            continue;
        }
        EXPECT_EQ(warning.detail_kind, "toml-1.1-form");
        const std::map<std::string, std::string> parts{
            {"construct", c.construct}, {"written", c.written}, {"replacement", c.replacement}};
        // Comparing whole maps also rules out extra keys, and requires written and replacement to
        // be present even when they are empty.
        EXPECT_EQ(warning.detail_parts, parts);
        EXPECT_EQ(written["detailKind"], "toml-1.1-form");
        EXPECT_EQ(written["detailParts"]["construct"], c.construct);
        EXPECT_EQ(written["detailParts"]["replacement"], c.replacement);
        // The English sentence stays for the readers that show it as it is.
        EXPECT_NE(warning.detail.find("(TOML 1.1) cannot be edited safely here"), std::string::npos);
    }
}

// Registrations that cannot be read are never taken for none: otherwise every file of the library
// would be listed as a leftover, and a clean-up would remove the user's configurations.
TEST_F(TakenOverHome, UnreadableRegistrationsListNoLibraryFileAsLeftOver) {
    struct Case {
        const char* name;
        std::string meta;
        const char* says;
    };
    // 1e999 is well-formed JSON but exceeds the largest double, about 1.8e308; it starts at column
    // 33, after 32 characters. The second text lacks its closing brackets, and the byte 0xff never
    // occurs in UTF-8.
    const std::vector<Case> cases = {
        {"a number beyond a double", R"({"entries":[{"id":"kept","size":1e999}]})",
         "~/.config/Claude-3p/configLibrary/_meta.json holds a number too large to read (line 1, column 33)"},
        {"broken JSON", R"({"entries":[{"id":"kept"})",
         "~/.config/Claude-3p/configLibrary/_meta.json is not valid JSON"},
        {"bytes that are not UTF-8", "{\"entries\":[{\"id\":\"k\xff\"}]}",
         "~/.config/Claude-3p/configLibrary/_meta.json is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(library / "_meta.json", c.meta);
        // A configuration that would count as a leftover if the registrations were taken for an
        // empty list.
        write_text(library / "kept.json", R"({"inferenceProvider":"gateway"})");
        const PurifyScan scan = scan_purify_targets(endpoints);
        for (const PurifyFinding& finding : scan.findings)
            EXPECT_EQ(finding.target.find("kept.json"), std::string::npos);
        ASSERT_FALSE(scan.warnings.empty());
        // A substring search, since the warning wraps the reader's words in a sentence and two of
        // the cases leave out the position.
        EXPECT_NE(scan.warnings[0].find(c.says), std::string::npos) << scan.warnings[0];
    }
}

TEST(GatewayMatch, OwnForeignAndOfficialAddresses) {
    // The spaces around relay.test are deliberate: eu.relay.test below is own only if they are
    // trimmed from the host.
    const std::vector<std::string> hosts{"api.relay.test", " relay.test "};
    struct Case {
        const char* url;
        bool own;
    };
    // Loopback is own over plain http and on whichever port, but not over https. Otherwise the
    // host must equal a listed one or end in a dot and that name, so eu.relay.test matches and
    // notrelay.test does not. An empty or unparsable address is foreign.
    const Case cases[] = {
        {"http://127.0.0.1:8123/r/x/v1", true},
        {"http://localhost:9000", true},
        {"http://127.0.0.1.example.net/v1", false},
        {"http://localhost.example.net/v1", false},
        {"https://127.0.0.1/v1", false},
        {"https://api.relay.test/v1", true},
        {"https://eu.relay.test", true},
        {"https://notrelay.test", false},
        {"", false},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_own_gateway_url(c.url, hosts), c.own);
    }
    // Outer spaces and the case of the host are ignored, but the host must match as a whole: the
    // next address only begins with api.openai.com.
    EXPECT_TRUE(is_official_openai_url(" https://API.openai.com/v1 "));
    EXPECT_FALSE(is_official_openai_url("https://api.openai.com.example.net/v1"));
}

TEST(PlainFileNames, OnlyNamesThatStayInTheirFolder) {
    EXPECT_TRUE(is_plain_file_name("aaa-123"));
    // Leading dots are harmless in a longer name; only "." and ".." themselves lead to another
    // folder.
    EXPECT_TRUE(is_plain_file_name("..hidden"));
    // The backslash is refused as well, though on POSIX systems it is an ordinary character in a
    // file name.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b"})
        EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

}  // namespace
}  // namespace varnel::purify
