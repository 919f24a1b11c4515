#include "util/text.hpp"

#include <gtest/gtest.h>

namespace varnel::util {
namespace {

TEST(TextTest, TrimRemovesEveryWhiteSpaceCharacter) {
    // Each White_Space character around a word, alone and mixed.
    const char* spaces[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* space : spaces) {
        std::string text = std::string(space) + "a b" + space + space;
        EXPECT_EQ(trim(text), "a b") << "space bytes: " << testing::PrintToString(space);
        EXPECT_TRUE(is_blank(space));
    }
}

TEST(TextTest, TrimKeepsCharactersOutsideTheProperty) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    const Case cases[] = {
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},  // zero width space is not White_Space
        {"\xEF\xBB\xBF"
         "a",
         "\xEF\xBB\xBF"
         "a"},  // nor is the byte order mark
        {"\x1C"
         "a",
         "\x1C"
         "a"},                // nor the information separators
        {"  \xFF ", "\xFF"},  // invalid bytes are kept
        {" \xC2", "\xC2"},    // a cut sequence at the end is kept
        {"", ""},
        {"中文 ", "中文"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim(c.input), c.trimmed) << testing::PrintToString(c.input);
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
    EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
    EXPECT_TRUE(is_blank(""));
}

TEST(TextTest, LossyDecodingReplacesMaximalInvalidSubparts) {
    struct Case {
        std::string input;
        std::string output;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"中文", "中文"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // a cut three-byte sequence is one replacement
        {"\xE2\x82"
         "a",
         r + "a"},
        {"\xF0\x9F\x98", r},                  // a cut four-byte sequence
        {"\xE0\x80\x80", r + r + r},          // overlong: every byte on its own
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xC0\xAF", r + r},
        {"\x80\x80", r + r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        // Long ASCII runs with a fault after them, at and off an eight-byte boundary.
        {"0123456789abcdef\xFF", "0123456789abcdef" + r},
        {"0123456789abcdefg\xE2\x82", "0123456789abcdefg" + r},
        {"01234567\xE4\xB8\xAD"
         "01234567\xED\xA0\x80",
         "01234567\xE4\xB8\xAD"
         "01234567" +
             r + r + r},
        {"0123456789abcdef01234567", "0123456789abcdef01234567"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.output) << testing::PrintToString(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output) << testing::PrintToString(c.input);
    }
}

TEST(TextTest, CharactersAreCountedAndCutByCodePoint) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("abc"), 3u);
    EXPECT_EQ(char_count("中文字"), 3u);
    EXPECT_EQ(char_count("\xF0\x9F\x98\x80x"), 2u);
    EXPECT_EQ(char_count("a\xFF"), 2u);

    std::string two_byte;
    for (int i = 0; i < 240; ++i) two_byte += "é";
    EXPECT_EQ(take_chars(two_byte, 240), two_byte);
    EXPECT_EQ(take_chars(two_byte + "é", 240), two_byte);
    EXPECT_EQ(take_chars("中文字", 2), "中文");
    EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(TextTest, AsciiCaseHelpersLeaveOtherBytesAlone) {
    EXPECT_EQ(ascii_lower("HeLLo-É"), "hello-É");
    EXPECT_EQ(ascii_upper("abc-é"), "ABC-é");
    EXPECT_TRUE(equals_ignore_ascii_case("Corvane.EXAMPLE", "corvane.example"));
    EXPECT_FALSE(equals_ignore_ascii_case("corvane", "corvanes"));
    EXPECT_FALSE(equals_ignore_ascii_case("É", "é"));
    EXPECT_TRUE(starts_with_ignore_ascii_case("HTTPS://x", "https://"));
    EXPECT_FALSE(starts_with_ignore_ascii_case("http", "https"));
}

TEST(TextTest, AppendUtf8EncodesScalarValues) {
    std::string out;
    for (char32_t cp : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)})
        append_utf8(out, cp);
    EXPECT_EQ(out, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace varnel::util
