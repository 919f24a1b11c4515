/*
 * Holds the hash, HMAC, comparison and random helpers to known answers or, where the result cannot
 * be known, to its shape. Digests are turned into lower-case hex first, so that they compare with
 * published values and a failure prints readable text.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace varnel::util {
namespace {

std::string hex(const Digest256& digest) {
    return to_hex_lower(digest_bytes(digest));
}

TEST(Crypto, Sha256KnownAnswers) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A million bytes fill exactly 15625 blocks of 64, so the state is carried across many blocks
    // and the padding gets a block of its own.
    EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, HmacSha256KnownAnswers) {
    // RFC 4231 test cases 1, 2 and 6 (a key longer than the block size).
    EXPECT_EQ(hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // HMAC first hashes a key longer than 64 bytes, a step the shorter keys here do not reach.
    EXPECT_EQ(
        hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // An empty key is a valid HMAC key.
    EXPECT_EQ(hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    // A text that merely starts with the other is unequal too.
    EXPECT_FALSE(constant_time_equal("secret", "secret!"));
    EXPECT_FALSE(constant_time_equal("", "a"));
    EXPECT_TRUE(constant_time_equal(sha256("a"), sha256("a")));
    EXPECT_FALSE(constant_time_equal(sha256("a"), sha256("b")));
}

TEST(Crypto, RandomBytesAndUuids) {
    EXPECT_EQ(random_bytes(0).value(), "");
    const auto first = random_bytes(32).value();
    EXPECT_EQ(first.size(), 32u);
    // Two equal draws of 32 random bytes are too unlikely to make this fail by chance.
    EXPECT_NE(first, random_bytes(32).value());

    // In a version 4 UUID the 13th digit is 4 and the 17th is 8, 9, a or b, because its top two
    // bits are 10. The compact form has the same 32 digits without hyphens.
    const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex plain("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string uuid = new_uuid_v4().value();
        EXPECT_TRUE(std::regex_match(uuid, hyphenated)) << uuid;
        const std::string compact = new_uuid_v4_hex().value();
        EXPECT_TRUE(std::regex_match(compact, plain)) << compact;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace varnel::util
