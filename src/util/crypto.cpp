#include "util/crypto.hpp"

#include <algorithm>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace varnel::util {

Digest256 sha256(std::string_view bytes) {
    // Looked up once: the one-shot SHA256() looks the algorithm up in the providers on every call,
    // which costs more than hashing a token.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    Digest256 digest{};
    if (algorithm == nullptr ||
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, algorithm, nullptr) != 1) {
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    }
    return digest;
}

Digest256 hmac_sha256(std::string_view key, std::string_view message) {
    Digest256 digest{};
    unsigned int length = 0;
    // HMAC() takes the key length as int; a key beyond that is hashed first, exactly as RFC 2104
    // does for every key longer than the block size, so the result is unchanged.
    std::string_view used_key = key;
    Digest256 hashed_key{};
    if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        hashed_key = sha256(key);
        used_key = std::string_view(reinterpret_cast<const char*>(hashed_key.data()), hashed_key.size());
    }
    // An empty key still needs a valid pointer.
    static const unsigned char empty_key = 0;
    const unsigned char* key_data =
        used_key.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(used_key.data());
    HMAC(EVP_sha256(), key_data, static_cast<int>(used_key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
    return digest;
}

std::string digest_bytes(const Digest256& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string to_hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    return to_hex_lower(digest_bytes(sha256(bytes)));
}

bool constant_time_equal(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    if (left.empty()) return true;
    return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

bool constant_time_equal(const Digest256& left, const Digest256& right) {
    return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::optional<std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const std::size_t step = std::min<std::size_t>(count - filled, 1 << 20);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + filled), static_cast<int>(step)) != 1) {
            return std::nullopt;
        }
        filled += step;
    }
    return out;
}

std::optional<std::string> new_uuid_v4_hex() {
    std::optional<std::string> bytes = random_bytes(16);
    if (!bytes) return std::nullopt;
    (*bytes)[6] = static_cast<char>((static_cast<unsigned char>((*bytes)[6]) & 0x0F) | 0x40);  // version 4
    (*bytes)[8] =
        static_cast<char>((static_cast<unsigned char>((*bytes)[8]) & 0x3F) | 0x80);  // RFC 4122 variant
    return to_hex_lower(*bytes);
}

std::optional<std::string> new_uuid_v4() {
    std::optional<std::string> hex = new_uuid_v4_hex();
    if (!hex) return std::nullopt;
    return hex->substr(0, 8) + "-" + hex->substr(8, 4) + "-" + hex->substr(12, 4) + "-" + hex->substr(16, 4) +
           "-" + hex->substr(20);
}

}  // namespace varnel::util
