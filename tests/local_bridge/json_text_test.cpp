#include "local_bridge/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnel::bridge {
namespace {

TEST(BridgeJsonText, NestingLimitAndParsing) {
    const std::string deep(max_json_nesting + 1, '[');
    EXPECT_FALSE(parse_json_text(deep + std::string(max_json_nesting + 1, ']')));
    const std::string at_limit = std::string(max_json_nesting, '[') + std::string(max_json_nesting, ']');
    EXPECT_TRUE(parse_json_text(at_limit));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_json_text(R"(["[[[\"[[[", {"a":"{{{"}])"));
    EXPECT_FALSE(parse_json_text("{"));
    EXPECT_FALSE(parse_json_text(""));
    EXPECT_EQ(parse_json_text(" 1 ").value(), 1);
}

TEST(BridgeJsonText, ClassifiesLikeTheParser) {
    const std::string texts[] = {
        "{}",
        " \n{\"a\":[1,{}]}\t",
        "[]",
        "1",
        "\"{\"",
        "",
        "{",
        "{} x",
        "{\"a\":}",
        "nul",
        std::string(max_json_nesting + 1, '{'),
        std::string(max_json_nesting, '[') + std::string(max_json_nesting, ']'),
        std::string(max_json_nesting + 1, '[') + std::string(max_json_nesting + 1, ']'),
        "{\"a\":" + std::string(max_json_nesting - 1, '[') + std::string(max_json_nesting - 1, ']') + "}",
        "{\"a\":" + std::string(max_json_nesting, '[') + std::string(max_json_nesting, ']') + "}"};
    for (const auto& text : texts) {
        const auto parsed = parse_json_text(text);
        const JsonTextKind expected =
            !parsed ? JsonTextKind::invalid
                    : (parsed->is_object() ? JsonTextKind::object : JsonTextKind::other);
        EXPECT_EQ(classify_json_text(text), expected) << text;
    }
}

TEST(BridgeJsonText, EscapesLikeTheJsonWriter) {
    // Every special byte at every offset of a word, so both the fast and the slow path are used.
    const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "é", "/"};
    for (const auto& special : specials) {
        for (std::size_t at = 0; at < 20; ++at) {
            const std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
            std::string written;
            append_json_string(written, text);
            EXPECT_EQ(written, nlohmann::json(text).dump()) << at;
        }
    }
}

}  // namespace
}  // namespace varnel::bridge
