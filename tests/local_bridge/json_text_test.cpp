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

// The value is the one nlohmann's parser builds, whichever parser read the text.
TEST(BridgeJsonText, ParsesExactlyAsTheFullParser) {
    const std::string texts[] = {
        R"({"a":1,"b":-2,"c":1.5,"d":1e2,"e":true,"f":null,"g":"x","h":[],"i":{}})",
        R"({"a":1,"a":[2],"a":{"b":3}})",  // a repeated key keeps its last value
        "7",
        "18446744073709551615",  // the largest unsigned
        "18446744073709551616",  // beyond 64 bits: a float for the full parser
        "-9223372036854775808",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "1e400",
        "-1e-400",
        "0.1",
        "2.2250738585072011e-308",
        "\xEF\xBB\xBF{}",  // a byte-order mark
        R"("\ud83d\ude00 \u00e9 \/ \b\f\n\r\t \u0000")",
        R"("\ud800")",  // lone high surrogate
        R"("\udc00")",  // lone low surrogate
        R"("\ud800\u0041")",
        "\"\xC3\x28\"",  // not UTF-8
        "\"a\tb\"",      // a raw tab
        "[1,]",
        "{\"a\":1,}",
        "[01]",
        "[1.]",
        "[-]",
        "[NaN]",
        "{\"a\" 1}",
        "[1] [2]",
        "\t[ \r\n]\n",
        "\"\"",
    };
    for (const std::string& text : texts) {
        const nlohmann::json expected = nlohmann::json::parse(text, nullptr, false);
        const std::optional<nlohmann::json> parsed = parse_json_text(text);
        ASSERT_EQ(parsed.has_value(), !expected.is_discarded()) << text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->dump(), expected.dump()) << text;
        EXPECT_EQ(parsed->type(), expected.type()) << text;
    }
    // A long document, as a completed answer repeats its whole output.
    nlohmann::json answer = {{"type", "response.completed"},
                             {"response", {{"output", {{{"text", std::string(200'000, 'x') + "\u00e9"}}}}}}};
    EXPECT_EQ(parse_json_text(answer.dump()).value(), answer);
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
