/*
 * Packs a reasoning output item into a signature text and gets it back only when an HMAC-SHA256
 * under the route's key still matches. The text has three parts joined by dots: the tag, the
 * payload and the MAC, the last two in base64url. The payload holds the item beside the context's
 * model and upstream, so a text made for one model or upstream yields nothing under another. Both
 * directions answer each refusal with none.
 */
#include "local_bridge/signature.hpp"

#include <string_view>

#include "local_bridge/json_text.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace varnel::bridge {

namespace {

// The view borrows the digest's bytes, so the digest must outlive it.
std::string_view mac_view(const util::Digest256& mac) {
    return std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size());
}

}  // namespace

std::optional<std::string> make_thinking_signature(const nlohmann::json& item,
                                                   const ThinkingSignatureContext* context) {
    if (context == nullptr) return std::nullopt;
    const std::string* encrypted = text_member(item, "encrypted_content");
    if (encrypted == nullptr || encrypted->empty() || encrypted->size() > max_signed_encrypted_content) {
        return std::nullopt;
    }

    // The payload is written directly, compact and with its keys in byte order, exactly as the JSON
    // writer would write it (the encrypted content can be a megabyte). Like that writer, it refuses
    // texts that are not UTF-8.
    const std::string* id = text_member(item, "id");
    // An id above the limit is left out and the item is still signed; oversized encrypted content
    // refuses the whole item.
    if (id != nullptr && id->size() > max_signed_item_id) id = nullptr;
    for (const std::string* text : {encrypted, &context->model, &context->upstream, id}) {
        if (text != nullptr && !util::is_valid_utf8(*text)) return std::nullopt;
    }
    std::string payload;
    payload.reserve(encrypted->size() + context->model.size() + context->upstream.size() + 400);
    payload.append("{\"item\":{\"encrypted_content\":");
    append_json_string(payload, *encrypted);
    if (id != nullptr) {
        payload.append(",\"id\":");
        append_json_string(payload, *id);
    }
    // The summary is written empty whatever the item held: only the encrypted content and the id
    // are carried over.
    payload.append(",\"summary\":[],\"type\":\"reasoning\"},\"model\":");
    append_json_string(payload, context->model);
    payload.append(",\"upstream\":");
    append_json_string(payload, context->upstream);
    payload.push_back('}');

    // The MAC covers the payload's raw bytes, not their base64 text, so verification must decode
    // first.
    const util::Digest256 mac = util::hmac_sha256(context->key, payload);
    std::string signature;
    // Base64 turns 3 bytes into 4 characters. The 32-byte MAC takes at most 44, the two dots 2 and
    // the payload's rounding at most 3, so 50 covers the rest.
    signature.reserve(thinking_signature_tag.size() + payload.size() * 4 / 3 + 50);
    signature.append(thinking_signature_tag);
    signature.push_back('.');
    signature.append(util::base64url_encode(payload));
    signature.push_back('.');
    signature.append(util::base64url_encode(mac_view(mac)));
    return signature;
}

std::optional<nlohmann::json> verify_thinking_signature(const nlohmann::json& block,
                                                        const ThinkingSignatureContext* context) {
    if (context == nullptr) return std::nullopt;
    const std::string* signature = text_member(block, "signature");
    if (signature == nullptr || signature->size() > max_signature_text) return std::nullopt;
    const std::string_view text = *signature;

    const std::size_t first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // Exactly two dots are accepted; a third would otherwise end up in the MAC part.
    if (text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    if (text.substr(0, first) != thinking_signature_tag) return std::nullopt;

    const std::optional<std::string> payload =
        util::base64url_decode(text.substr(first + 1, second - first - 1));
    const std::optional<std::string> mac = util::base64url_decode(text.substr(second + 1));
    if (!payload || !mac || mac->size() != 32) return std::nullopt;
    const util::Digest256 expected = util::hmac_sha256(context->key, *payload);
    // The payload is parsed as JSON only after this comparison, whose time does not depend on
    // where the bytes differ.
    if (!util::constant_time_equal(mac_view(expected), *mac)) return std::nullopt;

    std::optional<nlohmann::json> parsed = parse_json_text(*payload);
    if (!parsed) return std::nullopt;
    const std::string* model = text_member(*parsed, "model");
    const std::string* upstream = text_member(*parsed, "upstream");
    // Contexts may share a key, so a matching MAC alone does not tie the text to this model and
    // upstream.
    if (model == nullptr || *model != context->model || upstream == nullptr ||
        *upstream != context->upstream) {
        return std::nullopt;
    }
    const nlohmann::json* item = member(*parsed, "item");
    const std::string* type = item != nullptr ? text_member(*item, "type") : nullptr;
    if (type == nullptr || *type != "reasoning" || text_member(*item, "encrypted_content") == nullptr) {
        return std::nullopt;
    }
    return std::move(parsed->at("item"));
}

}  // namespace varnel::bridge
