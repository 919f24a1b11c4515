#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::util {

// SHA-256 and HMAC-SHA-256 through OpenSSL. Byte strings travel as std::string.
using Digest256 = std::array<unsigned char, 32>;

Digest256 sha256(std::string_view bytes);
Digest256 hmac_sha256(std::string_view key, std::string_view message);

// The 32 digest bytes as a string, and as 64 lower-case hexadecimal digits.
std::string digest_bytes(const Digest256& digest);
std::string sha256_hex(std::string_view bytes);
std::string to_hex_lower(std::string_view bytes);

// Compares without an early exit (CRYPTO_memcmp). Texts of different lengths are unequal; only the
// lengths, never the contents, can be told apart by timing.
bool constant_time_equal(std::string_view left, std::string_view right);
bool constant_time_equal(const Digest256& left, const Digest256& right);

// Bytes from the system's secure generator (RAND_bytes); none when it cannot deliver.
std::optional<std::string> random_bytes(std::size_t count);

// A random (version 4) UUID: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case, or the same
// 32 digits without hyphens. None when the generator fails.
std::optional<std::string> new_uuid_v4();
std::optional<std::string> new_uuid_v4_hex();

}  // namespace varnel::util
