#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace varnel::util {

namespace {

constexpr std::string_view standard_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t invalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view chars) {
    DecodeTable table{};
    for (auto& entry : table) entry = invalid;
    for (std::size_t i = 0; i < chars.size(); ++i)
        table[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr DecodeTable standard_table = make_decode_table(standard_chars);
constexpr DecodeTable url_safe_table = make_decode_table(url_safe_chars);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const char* chars = alphabet == Base64Alphabet::standard ? standard_chars.data() : url_safe_chars.data();
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    std::size_t length = whole * 4;
    if (rest != 0) length += padding == Base64Padding::required ? 4 : rest + 1;

    std::string out(length, '\0');
    char* write = out.data();
    const auto* read = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < whole; ++i, read += 3) {
        const std::uint32_t group = (std::uint32_t(read[0]) << 16) | (std::uint32_t(read[1]) << 8) | read[2];
        *write++ = chars[(group >> 18) & 0x3F];
        *write++ = chars[(group >> 12) & 0x3F];
        *write++ = chars[(group >> 6) & 0x3F];
        *write++ = chars[group & 0x3F];
    }
    if (rest == 0) return out;
    std::uint32_t group = std::uint32_t(read[0]) << 16;
    if (rest == 2) group |= std::uint32_t(read[1]) << 8;
    *write++ = chars[(group >> 18) & 0x3F];
    *write++ = chars[(group >> 12) & 0x3F];
    if (rest == 2) *write++ = chars[(group >> 6) & 0x3F];
    if (padding == Base64Padding::required) {
        *write++ = '=';
        if (rest == 1) *write = '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding) {
    const DecodeTable& table = alphabet == Base64Alphabet::standard ? standard_table : url_safe_table;

    // Split off the padding first, so the body holds alphabet characters only.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    if (pad > 0) {
        if (padding == Base64Padding::forbidden) return std::nullopt;
        if (text.size() % 4 != 0) return std::nullopt;
    } else if (padding == Base64Padding::required && text.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t rest = body.size() % 4;
    if (rest == 1) return std::nullopt;
    if (pad > 0 && pad != (4 - rest) % 4) return std::nullopt;

    std::string out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= body.size(); i += 4) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t value = table[static_cast<unsigned char>(body[i + k])];
            if (value == invalid) return std::nullopt;
            group = (group << 6) | value;
        }
        out.push_back(static_cast<char>((group >> 16) & 0xFF));
        out.push_back(static_cast<char>((group >> 8) & 0xFF));
        out.push_back(static_cast<char>(group & 0xFF));
    }
    if (rest == 0) return out;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < rest; ++k) {
        const std::uint8_t value = table[static_cast<unsigned char>(body[i + k])];
        if (value == invalid) return std::nullopt;
        group = (group << 6) | value;
    }
    if (rest == 2) {
        if ((group & 0x0F) != 0) return std::nullopt;  // leftover bits must be zero
        out.push_back(static_cast<char>((group >> 4) & 0xFF));
    } else {
        if ((group & 0x03) != 0) return std::nullopt;
        out.push_back(static_cast<char>((group >> 10) & 0xFF));
        out.push_back(static_cast<char>((group >> 2) & 0xFF));
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::standard, Base64Padding::required);
}

std::optional<std::string> base64_decode(std::string_view text) {
    return base64_decode(text, Base64Alphabet::standard, Base64Padding::required);
}

std::string base64url_encode(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::forbidden);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    return base64_decode(text, Base64Alphabet::url_safe, Base64Padding::forbidden);
}

}  // namespace varnel::util
