/*
 * Holds the base64 encoders and decoders to fixed pairs of bytes and text in both directions, then
 * gives the decoder malformed text that it must refuse. One table drives both the calls that imply
 * an alphabet and padding and those that name them. A refusal is a result without a value, so it
 * differs from the empty string that empty text decodes to.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnel::util {
namespace {

// The url text carries no padding: "f" is "Zg==" in the standard column and "Zg" here.
struct EncodeCase {
    std::string bytes;
    std::string standard;
    std::string url;
};

// The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two where the alphabets
// differ. Rows with NUL bytes give their length, or the string would end at the first one.
TEST(Base64, EncodesAndDecodesBothAlphabets) {
    // RFC 4648 section 10, plus bytes that differ between the alphabets.
    const EncodeCase cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\x00\x00", 2), "AAA=", "AAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        EXPECT_EQ(base64_decode(c.standard), c.bytes);
        EXPECT_EQ(base64url_decode(c.url), c.bytes);
        EXPECT_EQ(base64_decode(c.url, Base64Alphabet::url_safe, Base64Padding::optional), c.bytes);
        EXPECT_EQ(base64_decode(c.standard, Base64Alphabet::standard, Base64Padding::optional), c.bytes);
    }
    // 256 bytes are 85 groups of three and one byte over, so the round trip also ends in a partial
    // group.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    EXPECT_EQ(base64_encode("fo", Base64Alphabet::url_safe, Base64Padding::required), "Zm8=");
}

// "Zg" and "Zh" differ only in the four low bits left over after the first byte, so a lenient
// decoder would read both as "f". Refusing "Zh" keeps one spelling for each value.
TEST(Base64, StrictDecodingRefusesMalformedText) {
    struct Case {
        std::string text;
        Base64Alphabet alphabet;
        Base64Padding padding;
    };
    const auto url = Base64Alphabet::url_safe;
    const auto standard = Base64Alphabet::standard;
    const Case refused[] = {
        {"Zg==", url, Base64Padding::forbidden},        // padding where none is allowed
        {"Zg=", url, Base64Padding::forbidden},         //
        {"Zg", standard, Base64Padding::required},      // padding missing
        {"Zh", url, Base64Padding::forbidden},          // non-zero leftover bits
        {"Zm9=", standard, Base64Padding::required},    // non-zero leftover bits
        {"Z", url, Base64Padding::forbidden},           // impossible length
        {"Zm9vY", url, Base64Padding::forbidden},       //
        {"Zm 9v", url, Base64Padding::forbidden},       // white space
        {"Zm9v\n", standard, Base64Padding::required},  //
        {"+/+/", url, Base64Padding::forbidden},        // other alphabet
        {"-_-_", standard, Base64Padding::required},    //
        {"Zg=a", standard, Base64Padding::required},    // "=" inside
        {"Z===", standard, Base64Padding::required},    // too much padding
        {"Zm8==", standard, Base64Padding::optional},   // padding past a multiple of 4
        {"Zg=", standard, Base64Padding::optional},     // padding short of a multiple of 4
        {"====", standard, Base64Padding::required},    //
        {std::string("Zm\0v", 4), url, Base64Padding::forbidden},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(base64_decode(c.text, c.alphabet, c.padding).has_value());
    }
}

}  // namespace
}  // namespace varnel::util
