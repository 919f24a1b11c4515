/*
 * Pins the JSON form of the model directory from both sides: a text goes through
 * read_agent_model_directory, the result through write_agent_model_directory, and the tests
 * compare what comes out or whether the read succeeded. The helper round_trip joins the two steps,
 * so a member the reader ignores shows up as its default in the written form. The last test comes
 * in by another way: it builds entries from an ImportModel or a bare model id and checks how the
 * writer puts them down. The tests share no state and can run in any order.
 */
#include "keys/directory_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/directory_entries.hpp"

namespace varnel::keys {
namespace {

using nlohmann::json;

// The directory read from the text and written back, or nothing when it does not read.
std::optional<json> round_trip(const json& relay_directory) {
    // The reader takes text, so the value is serialised first. A json object holds one value per
    // key, so a clash can only be passed through here as two different spellings, such as groupId
    // and group_id.
    base::Result<AgentModelDirectory> read = read_agent_model_directory(relay_directory.dump());
    if (!read) return std::nullopt;
    // Plain json sorts its keys, so this conversion drops the order in which the writer put the
    // members. Callers compare content only.
    return json(write_agent_model_directory(*read));
}

TEST(DirectoryRecordsTest, ADirectoryOfOnlyItsClientIsWrittenWithEveryMemberButTheModel) {
    // Only clientId is given, so the other five members in the expected text are defaults: 0, two
    // empty arrays and two nulls.
    base::Result<AgentModelDirectory> read = read_agent_model_directory(R"({"clientId":"codex-desktop"})");
    ASSERT_TRUE(read.ok()) << read.error().message;
    // Comparing dumped text fixes the member order as well as the values. An unset model is left
    // out, while unset slots and an unset bridge are written as null.
    EXPECT_EQ(write_agent_model_directory(*read).dump(),
              R"({"clientId":"codex-desktop","groupId":0,"models":[],"claudeDesktopModels":null,)"
              R"("missingClaudeDesktopSlots":[],"localBridge":null})");
}

// Each alias reads like its main name, both at once refuse the directory, and every other
// snake_case spelling is ignored.
TEST(DirectoryRecordsTest, AliasesAreReadLikeTheirMainNames) {
    struct Case {
        std::string main;
        std::string alias;
        json value;
        bool item;  // a member of a directory entry, not of the directory
    };
    // In these initialiser lists {{"opus", "x"}} becomes an object, because its element is a pair
    // that starts with a string, while {"haiku"} becomes an array. The value 4294967295 is the
    // largest that fits in 32 unsigned bits; one more is refused in NullTypesAndRanges.
    const std::vector<Case> cases = {
        {"clientId", "client_id", "claude-desktop", false},
        {"groupId", "group_id", -9, false},
        {"claudeDesktopModels", "claude_desktop_models", {{"opus", "claude-opus-4"}}, false},
        {"missingClaudeDesktopSlots", "missing_claude_desktop_slots", {"haiku"}, false},
        {"modelId", "model_id", "m", true},
        {"displayName", "display_name", "M", true},
        {"releaseDate", "release_date", "2025-01-01", true},
        {"supportedProtocols", "supported_protocols", {"openai_responses"}, true},
        {"capabilitySources", "capability_sources", {{"tool_calling", "relay"}}, true},
        {"metadataSource", "metadata_source", "relay", true},
        {"claudeDesktopSlot", "claude_desktop_slot", "opus", true},
        {"maxOutputTokens", "max_output_tokens", 4294967295u, true},
    };
    // An entry member has its place inside models, so it is wrapped as {"models":[{...}]}; a
    // directory member goes in as it is.
    auto directory = [](const Case& c, json members) {
        if (!c.item) return members;
        return json{{"models", json::array({members})}};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        const std::optional<json> by_main = round_trip(directory(c, {{c.main, c.value}}));
        const std::optional<json> by_alias = round_trip(directory(c, {{c.alias, c.value}}));
        ASSERT_TRUE(by_main && by_alias);
        EXPECT_EQ(*by_main, *by_alias);
        const json& written = c.item ? (*by_alias)["models"][0] : *by_alias;
        // Equality alone would also hold if both spellings were ignored. For a directory member
        // this compares with the default, for example -9 against a groupId of 0, so the value must
        // really have been read.
        EXPECT_NE(written[c.main], json(write_agent_model_directory(AgentModelDirectory{}))[c.main]);
        // Equal values do not excuse the clash: the presence of both spellings is enough for a
        // refusal.
        EXPECT_FALSE(round_trip(directory(c, {{c.main, c.value}, {c.alias, c.value}})).has_value());
    }

    // The camelCase names around them are right, so the directory reads, and each unlisted
    // spelling leaves its default behind: null for the bridge, false for the flags, empty text for
    // the slot. An unset configurationProtocol is left out of the entry, which is why its absence
    // is tested instead of a value.
    const std::optional<json> unaliased = round_trip(
        {{"local_bridge", {{"protocol", "x"}, {"running", true}, {"notice", "n"}}},
         {"claudeDesktopModels", {{"one_million_context", true}, {"sonnet_1m", "s"}}},
         {"models", {{{"modelId", "m"}, {"is_configurable", true}, {"configuration_protocol", "p"}}}}});
    ASSERT_TRUE(unaliased.has_value());
    EXPECT_EQ((*unaliased)["localBridge"], nullptr);
    EXPECT_EQ((*unaliased)["claudeDesktopModels"]["oneMillionContext"], false);
    EXPECT_EQ((*unaliased)["claudeDesktopModels"]["sonnet1m"], "");
    EXPECT_EQ((*unaliased)["models"][0]["configurable"], false);
    EXPECT_FALSE((*unaliased)["models"][0].contains("configurationProtocol"));
}

// Each row has one odd member and leaves the rest out or well formed, so a wrong result points at
// that member. None of the accepted rows has a clientId: the reader does not insist on one.
TEST(DirectoryRecordsTest, NullTypesAndRanges) {
    struct Case {
        std::string name;
        json directory;
        bool reads;
    };
    // Has no port: bridge_port adds one per row, and the check after the loop uses the value as it
    // stands to see how a missing port is written.
    const json bridge = {{"protocol", "openai_responses"}, {"running", false}, {"notice", "n"}};
    auto entry = [](json members) { return json{{"models", json::array({std::move(members)})}}; };
    // Works on a copy, so the port of one row cannot leak into the next row or into bridge itself.
    auto bridge_port = [&bridge](json port) {
        json with_port = bridge;
        with_port["port"] = std::move(port);
        return json{{"localBridge", with_port}};
    };
    // Null is accepted for releaseDate, model, the slots, the bridge and its port, but refused for
    // the lists, for modelId and for a single slot inside the slots. A bridge or the slots may
    // also come as an array, and the slots array may be shorter than the number of slots. The
    // numeric limits are tested one past the edge: 4294967296 against 32 bits, 65536 against 16
    // bits. A fraction is refused, not rounded.
    const std::vector<Case> cases = {
        {"release date null", entry({{"releaseDate", nullptr}}), true},
        {"model null", {{"model", nullptr}}, true},
        {"slots null", {{"claudeDesktopModels", nullptr}}, true},
        {"bridge null", {{"localBridge", nullptr}}, true},
        {"bridge port null", bridge_port(nullptr), true},
        {"bridge as an array", {{"localBridge", {"anthropic_messages", true, 8267, "n"}}}, true},
        {"slots as an array", {{"claudeDesktopModels", {"s", "o"}}}, true},
        {"model id null", entry({{"modelId", nullptr}}), false},
        {"models null", {{"models", nullptr}}, false},
        {"missing slots null", {{"missingClaudeDesktopSlots", nullptr}}, false},
        {"client id number", {{"clientId", 1}}, false},
        {"group id fraction", {{"groupId", 1.5}}, false},
        {"max tokens negative", entry({{"maxOutputTokens", -1}}), false},
        {"max tokens fraction", entry({{"maxOutputTokens", 1.5}}), false},
        {"max tokens beyond 32 bits", entry({{"maxOutputTokens", 4294967296u}}), false},
        {"capability not a text", entry({{"capabilities", {{"tool_calling", true}}}}), false},
        {"configurable null", entry({{"configurable", nullptr}}), false},
        {"bridge without notice", {{"localBridge", {{"protocol", "x"}, {"running", true}}}}, false},
        {"bridge without running", {{"localBridge", {{"protocol", "x"}, {"notice", "n"}}}}, false},
        {"bridge port beyond 16 bits", bridge_port(65536), false},
        {"slot null", {{"claudeDesktopModels", {{"opus", nullptr}}}}, false},
        {"not an object", "directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last row dumps to a quoted JSON string, so it tests well-formed JSON of the wrong
        // type, not broken text.
        EXPECT_EQ(read_agent_model_directory(c.directory.dump()).ok(), c.reads);
    }

    // Absent where the table allows it, and written as null.
    const std::optional<json> no_port = round_trip({{"localBridge", bridge}});
    ASSERT_TRUE(no_port.has_value());
    EXPECT_EQ(
        (*no_port)["localBridge"],
        json({{"protocol", "openai_responses"}, {"running", false}, {"port", nullptr}, {"notice", "n"}}));
    // One slot is enough: the other seven are written as empty text and the flag as false, so the
    // written form does not tell an absent slot from an empty one.
    const std::optional<json> only_opus = round_trip({{"claudeDesktopModels", {{"opus", "claude-opus-4"}}}});
    ASSERT_TRUE(only_opus.has_value());
    EXPECT_EQ((*only_opus)["claudeDesktopModels"], json({{"sonnet", ""},
                                                         {"opus", "claude-opus-4"},
                                                         {"haiku", ""},
                                                         {"fable", ""},
                                                         {"sonnet1m", ""},
                                                         {"opus1m", ""},
                                                         {"haiku1m", ""},
                                                         {"fable1m", ""},
                                                         {"oneMillionContext", false}}));
}

// The three kinds of entries the program adds, member by member.
TEST(DirectoryRecordsTest, TheProgramsOwnEntries) {
    // The id is empty, so both builders fall back to the slug and modelId becomes slug-id. The
    // blanks around the display name stay as they are.
    const ImportModel by_slug{"slug-id", " Shown ", "o", "", 1000};
    // With both an id and a slug, the id wins. The display name of one blank counts as missing for
    // key_visible_codex_item, which shows gw-id in its place.
    const ImportModel blank_name{"slug-id", " ", "o", "gw-id", {}};
    struct Case {
        std::string name;
        AgentModelDirectoryItem item;
        std::string written;
    };
    // Each entry is configurable yet lists its capabilities as unknown and carries a reason text.
    // The bridge entries alone name a supported protocol, and they have no configurationProtocol
    // member. The window of 1000 from by_slug appears in none of the outputs.
    const std::vector<Case> cases = {
        {"key-visible Claude", key_visible_claude_item("claude-opus-4-6"),
         R"({"modelId":"claude-opus-4-6","displayName":"claude-opus-4-6","releaseDate":null,)"
         R"("supportedProtocols":[],"capabilities":{"text_generation":"unknown","tool_calling":"unknown",)"
         R"("context_1m":"unknown"},"capabilitySources":{},"metadataSource":"varnel_key_visible_unverified",)"
         R"("configurationProtocol":"anthropic_messages","claudeDesktopSlot":"","maxOutputTokens":0,)"
         R"("configurable":true,"reasons":["当前 Key 可见；Messages、工具与 1M 能力未实测；不会自动执行收费测试。"],)"
         R"("recommended":false})"},
        {"key-visible Codex", key_visible_codex_item(by_slug),
         R"({"modelId":"slug-id","displayName":" Shown ","releaseDate":null,"supportedProtocols":[],)"
         R"("capabilities":{"text_generation":"unknown","tool_calling":"unknown"},"capabilitySources":{},)"
         R"("metadataSource":"varnel_key_visible_unverified","configurationProtocol":"openai_responses",)"
         R"("claudeDesktopSlot":"","maxOutputTokens":0,"configurable":true,)"
         R"("reasons":["当前 Key 可见；协议与工具调用能力尚未验证，请手动测试连接。"],"recommended":false})"},
        {"key-visible Codex without a display name", key_visible_codex_item(blank_name),
         R"({"modelId":"gw-id","displayName":"gw-id","releaseDate":null,"supportedProtocols":[],)"
         R"("capabilities":{"text_generation":"unknown","tool_calling":"unknown"},"capabilitySources":{},)"
         R"("metadataSource":"varnel_key_visible_unverified","configurationProtocol":"openai_responses",)"
         R"("claudeDesktopSlot":"","maxOutputTokens":0,"configurable":true,)"
         R"("reasons":["当前 Key 可见；协议与工具调用能力尚未验证，请手动测试连接。"],"recommended":false})"},
        {"local bridge", local_bridge_directory_item(by_slug),
         R"({"modelId":"slug-id","displayName":" Shown ","releaseDate":null,)"
         R"("supportedProtocols":["anthropic_messages"],)"
         R"("capabilities":{"tool_calling":"unknown","context_1m":"unknown"},)"
         R"("capabilitySources":{"protocol":"VarnelAI本地协议转换；上游 Responses 和工具能力尚未实测"},)"
         R"("metadataSource":"varnel_local_bridge_unverified","claudeDesktopSlot":"","maxOutputTokens":0,)"
         R"("configurable":true,"reasons":["模型可见性来自所选 Key /v1/models；上游能力未知，请手动连接测试。"],)"
         R"("recommended":false})"},
        // A display name of white space is still a name for the bridge.
        {"local bridge with a blank display name", local_bridge_directory_item(blank_name),
         R"({"modelId":"gw-id","displayName":" ","releaseDate":null,"supportedProtocols":["anthropic_messages"],)"
         R"("capabilities":{"tool_calling":"unknown","context_1m":"unknown"},)"
         R"("capabilitySources":{"protocol":"VarnelAI本地协议转换；上游 Responses 和工具能力尚未实测"},)"
         R"("metadataSource":"varnel_local_bridge_unverified","claudeDesktopSlot":"","maxOutputTokens":0,)"
         R"("configurable":true,"reasons":["模型可见性来自所选 Key /v1/models；上游能力未知，请手动连接测试。"],)"
         R"("recommended":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capabilities are written in no particular order: compare as unordered objects.
        EXPECT_EQ(json(write_agent_model_directory_item(c.item)), json::parse(c.written));
    }
}

}  // namespace
}  // namespace varnel::keys
