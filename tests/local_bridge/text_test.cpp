/*
 * Checks the bridge's text helpers (UTF-8 validation, white space trimming) and its JSON text
 * helpers (parsing with a nesting limit, classification, string escaping). Where a second
 * implementation exists, it supplies the expected value: classification is held against
 * parse_json_text, and escaping against the nlohmann writer. Inputs gather around boundaries, such
 * as the nesting limit and each offset within a machine word.
 */
#include "local_bridge/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "local_bridge/json_text.hpp"

namespace varnel::bridge {
namespace {

TEST(BridgeText, Utf8Validation) {
    // Includes the edges of the valid ranges: ED 9F BF is U+D7FF, just below the surrogates, and
    // F4 8F BF BF is U+10FFFF. The last text needs its explicit length of 10, or it would end at
    // the NUL.
    const std::string valid[] = {"",
                                 "ascii only, long enough to use the word loop",
                                 "中文",
                                 "\xf0\x9f\x98\x80",
                                 "\xed\x9f\xbf",
                                 "\xf4\x8f\xbf\xbf",
                                 std::string("nul\0inside", 10)};
    for (const auto& text : valid) EXPECT_TRUE(is_valid_utf8(text)) << text;
    // The last literal is split because a hex escape would otherwise swallow the letters a to f
    // that follow it.
    const std::string invalid[] = {
        "\x80",
        "\xc0\xaf",  // stray continuation, overlong
        "\xe0\x80\xaf",
        "\xed\xa0\x80",      // overlong, surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xf5\x80\x80\x80",
        "\xe4\xb8",  // invalid lead, truncated
        "abcdefgh\xff",
        "\xe4\xb8"
        "abcdefgh",
    };
    for (const auto& text : invalid) EXPECT_FALSE(is_valid_utf8(text)) << text;
}

TEST(BridgeText, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
    EXPECT_EQ(trim_white_space("\u3000\u00a0x\u2029\u0085"), "x");
    EXPECT_EQ(trim_white_space(" \u200b "), "\u200b");  // zero width space is not white space
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("中"), "中");
    // An invalid byte is kept as content, while the space after it is still trimmed.
    EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

TEST(BridgeJsonText, NestingLimitAndParsing) {
    // The brackets are balanced in the next line, so depth alone is the reason for refusal.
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
    // The last two texts show that the object counts as a level too: with max_json_nesting - 1
    // arrays inside it the limit is just reached, with one more it is exceeded.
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
