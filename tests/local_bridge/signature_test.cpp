/*
 * Checks the signed text that lets a reasoning item travel inside a thinking block and come back
 * later. make_thinking_signature stores the item with the model and upstream in a JSON payload and
 * appends an HMAC-SHA256 of that payload. verify_thinking_signature checks the layout, the MAC and
 * the context, then returns the stored item. The helpers build the item and the block that carries
 * the signature, and forge signs payloads that the maker itself would not produce.
 */
#include "local_bridge/signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/base64.hpp"
#include "util/crypto.hpp"

namespace varnel::bridge {
namespace {

using nlohmann::json;

// The key goes into the MAC and is not stored; model and upstream are written into the payload,
// which is encoded but not encrypted.
const ThinkingSignatureContext context{"gpt-5", "https://gateway.example/v1", "sk-route-key"};

// The summary is not empty, so a test can see it replaced by an empty array. A null id leaves the
// key out instead of storing null.
json reasoning(std::string encrypted, json id = "rs_1") {
    json item = {
        {"type", "reasoning"}, {"encrypted_content", std::move(encrypted)}, {"summary", json::array({"x"})}};
    if (!id.is_null()) item["id"] = std::move(id);
    return item;
}

// The thinking text stays empty because the item is restored from the signature, not from the
// visible text.
json block(const std::string& signature) {
    return {{"type", "thinking"}, {"thinking", ""}, {"signature", signature}};
}

// A signature over any payload, MAC'd with `key`, in the wire layout.
std::string forge(const std::string& payload, const std::string& key) {
    // The MAC covers the raw payload, not its base64url form.
    return "vx-r1." + util::base64url_encode(payload) + "." +
           util::base64url_encode(util::digest_bytes(util::hmac_sha256(key, payload)));
}

TEST(ThinkingSignature, RoundTripRestoresTheStoredItem) {
    const auto signature = make_thinking_signature(reasoning("enc", "rs_1"), &context);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->rfind("vx-r1.", 0), 0u);
    const std::string mac = signature->substr(signature->rfind('.') + 1);
    // The MAC's 32 bytes are 256 bits, which take 43 base64url characters without padding.
    EXPECT_EQ(mac.size(), 43u);

    // The payload is compact with keys in byte order; the item's own summary is not kept.
    const std::string payload = signature->substr(6, signature->rfind('.') - 6);
    EXPECT_EQ(util::base64url_decode(payload).value(),
              R"({"item":{"encrypted_content":"enc","id":"rs_1","summary":[],"type":"reasoning"},)"
              R"("model":"gpt-5","upstream":"https://gateway.example/v1"})");

    const auto restored = verify_thinking_signature(block(*signature), &context);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored,
              json::parse(R"({"encrypted_content":"enc","id":"rs_1","summary":[],"type":"reasoning"})"));
}

TEST(ThinkingSignature, PayloadIsTheCompactJsonOfTheStoredItem) {
    const ThinkingSignatureContext odd{"model \"x\"", "https://h.example/v1?a=\u00e9\n", "k"};
    // Quotes, a backslash, control characters and multi-byte text all pass through the escaping,
    // and the payload must still equal, byte for byte, what nlohmann::json writes.
    const json item = reasoning("enc \"quoted\" \\ \t \x01 中文", "rs \"1\"");
    const std::string signature = make_thinking_signature(item, &odd).value();
    // 6 is the length of the vx-r1. prefix. Base64url has no dot, so the last dot is where the MAC
    // begins.
    const std::string payload = signature.substr(6, signature.rfind('.') - 6);
    const json expected = {{"item",
                            {{"encrypted_content", item["encrypted_content"]},
                             {"id", item["id"]},
                             {"summary", json::array()},
                             {"type", "reasoning"}}},
                           {"model", odd.model},
                           {"upstream", odd.upstream}};
    EXPECT_EQ(util::base64url_decode(payload).value(), expected.dump());
    EXPECT_TRUE(verify_thinking_signature(block(signature), &odd));
    // A context text that is not UTF-8 cannot be written as JSON: no signature.
    const ThinkingSignatureContext broken{"gpt-5\xff", context.upstream, context.key};
    EXPECT_FALSE(make_thinking_signature(item, &broken));
}

TEST(ThinkingSignature, SigningLimits) {
    // 1'048'576 bytes is the longest content that is signed; one byte more gives no signature, not
    // a shortened item.
    EXPECT_TRUE(make_thinking_signature(reasoning(std::string(1'048'576, 'a')), &context));
    EXPECT_FALSE(make_thinking_signature(reasoning(std::string(1'048'577, 'a')), &context));
    EXPECT_FALSE(make_thinking_signature(reasoning(""), &context));
    EXPECT_FALSE(make_thinking_signature(reasoning("enc"), nullptr));
    EXPECT_FALSE(make_thinking_signature(json{{"type", "reasoning"}}, &context));
    EXPECT_FALSE(make_thinking_signature(json{{"encrypted_content", 5}}, &context));
    EXPECT_FALSE(make_thinking_signature(json::array(), &context));

    // An id is kept only when it is text of at most 256 bytes.
    const struct {
        json id;
        bool kept;
    } ids[] = {{std::string(256, 'i'), true}, {std::string(257, 'i'), false}, {42, false}, {nullptr, false}};
    // An unusable id does not stop the signing: it is left out and the rest of the item is still
    // restored.
    for (const auto& c : ids) {
        const auto signature = make_thinking_signature(reasoning("enc", c.id), &context);
        ASSERT_TRUE(signature);
        const auto restored = verify_thinking_signature(block(*signature), &context);
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->contains("id"), c.kept) << c.id.dump();
    }
}

TEST(ThinkingSignature, VerifiesOnlyUnderTheSameModelUpstreamAndKey) {
    const std::string signature = make_thinking_signature(reasoning("enc"), &context).value();
    // Each of these contexts changes one field. The wrong key fails the MAC. The other two keep
    // the key, so the MAC still matches and the comparison with the model and upstream in the
    // payload has to refuse them.
    const ThinkingSignatureContext other_model{"gpt-5-mini", context.upstream, context.key};
    const ThinkingSignatureContext other_upstream{context.model, "https://other.example/v1", context.key};
    const ThinkingSignatureContext other_key{context.model, context.upstream, "sk-rotated"};
    EXPECT_TRUE(verify_thinking_signature(block(signature), &context));
    EXPECT_FALSE(verify_thinking_signature(block(signature), &other_model));
    EXPECT_FALSE(verify_thinking_signature(block(signature), &other_upstream));
    EXPECT_FALSE(verify_thinking_signature(block(signature), &other_key));
    EXPECT_FALSE(verify_thinking_signature(block(signature), nullptr));
}

TEST(ThinkingSignature, RefusesMalformedOrTamperedSignatures) {
    const std::string good = make_thinking_signature(reasoning("enc"), &context).value();
    const std::size_t first = good.find('.');
    const std::size_t second = good.rfind('.');
    const std::string payload = good.substr(first + 1, second - first - 1);
    const std::string mac = good.substr(second + 1);
    const std::string mac_bytes = util::base64url_decode(mac).value();
    std::string tampered_payload = payload;
    // Choosing B when the character is already A guarantees a change whatever the encoding gave.
    tampered_payload[3] = tampered_payload[3] == 'A' ? 'B' : 'A';
    std::string tampered_mac = mac;
    tampered_mac[0] = tampered_mac[0] == 'A' ? 'B' : 'A';

    // Besides wrong prefixes and changed characters, the rows hold added padding, MACs of 31 and
    // 33 bytes and a last character with spare bits set. 43 characters carry 258 bits for 256, so
    // the last two must be zero; B has the value 1 and sets one of them.
    const std::string refused[] = {
        "vx-r2." + payload + "." + mac,
        "VX-R1." + payload + "." + mac,
        "vx-r1x." + payload + "." + mac,
        "vx-r1." + tampered_payload + "." + mac,
        "vx-r1." + payload + "." + tampered_mac,
        good + ".extra",
        "vx-r1." + payload,
        "vx-r1." + payload + "=." + mac,
        "vx-r1." + payload + "." + mac + "=",
        "vx-r1." + payload + "." + util::base64url_encode(mac_bytes.substr(0, 31)),
        "vx-r1." + payload + "." + util::base64url_encode(mac_bytes + "x"),
        "vx-r1." + payload + "." + mac.substr(0, 42) + "B",  // non-zero leftover bits
        "vx-r1.." + mac,
        "",
    };
    for (const auto& signature : refused) {
        EXPECT_FALSE(verify_thinking_signature(block(signature), &context)) << signature;
    }
    EXPECT_FALSE(verify_thinking_signature(json{{"type", "thinking"}}, &context));
    EXPECT_FALSE(verify_thinking_signature(json{{"type", "thinking"}, {"signature", 7}}, &context));
}

TEST(ThinkingSignature, RefusesTooLongTextsAndForeignPayloads) {
    // Properly MAC'd, but the text is longer than the reader's limit.
    const std::string long_payload = json{
        {"item", reasoning(std::string(1'200'000, 'a'))},
        {"model", context.model},
        {"upstream", context.upstream}}.dump();
    // make_thinking_signature refuses content this long, so forge is needed. Base64 turns 3 bytes
    // into 4 characters, so 1'200'000 bytes of content alone become 1'600'000.
    const std::string too_long = forge(long_payload, context.key);
    ASSERT_GT(too_long.size(), 1'500'000u);
    EXPECT_FALSE(verify_thinking_signature(block(too_long), &context));

    // Payloads that carry a valid MAC but not a usable item.
    const std::string payloads[] = {
        "not json",
        "[]",
        R"({"item":{"encrypted_content":"e","type":"reasoning"},"model":"gpt-5"})",
        R"({"item":{"encrypted_content":"e","type":"reasoning"},"model":5,"upstream":"https://gateway.example/v1"})",
        R"({"item":{"encrypted_content":"e","type":"message"},"model":"gpt-5","upstream":"https://gateway.example/v1"})",
        R"({"item":{"encrypted_content":1,"type":"reasoning"},"model":"gpt-5","upstream":"https://gateway.example/v1"})",
        R"({"item":"x","model":"gpt-5","upstream":"https://gateway.example/v1"})",
    };
    // In turn these are not JSON, not an object, without upstream, with a model that is not text,
    // of another item type, with encrypted_content that is not text, and with an item that is not
    // an object. Each MAC is right, so the refusal has to come from the payload checks.
    for (const auto& payload : payloads) {
        EXPECT_FALSE(verify_thinking_signature(block(forge(payload, context.key)), &context)) << payload;
    }
    // A stored item is restored exactly as stored, extra keys included.
    const auto restored = verify_thinking_signature(
        block(forge(R"({"item":{"encrypted_content":"e","type":"reasoning","x":1},"model":"gpt-5",)"
                    R"("upstream":"https://gateway.example/v1"})",
                    context.key)),
        &context);
    ASSERT_TRUE(restored);
    // The maker does not write x, so its return shows that the item is handed back as parsed and
    // not rebuilt from known keys.
    EXPECT_EQ((*restored)["x"], 1);
}

}  // namespace
}  // namespace varnel::bridge
