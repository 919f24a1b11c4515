#pragma once

// RFC 3339 texts and Unix epoch numbers. Written fractions follow one rule everywhere: none when
// the fraction is zero, else 3, 6 or 9 digits, the fewest that hold it exactly.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::util {

// A UTC instant with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// "2024-05-01T10:20:30.5+00:00" style: UTC with the offset written "+00:00".
std::string format_rfc3339_utc(UtcTime time);
// The same instant ending in "Z".
std::string format_rfc3339_utc_z(UtcTime time);
// The local date and time with the local offset ("+08:00", "-05:30", "+00:00").
std::string format_rfc3339_local(UtcTime time);
// Local time with exactly three fraction digits: "%Y-%m-%dT%H:%M:%S%.3f%:z" (log lines).
std::string format_local_millis(UtcTime time);
// UTC as "%Y%m%d%H%M%S".
std::string format_compact_utc(UtcTime time);

// The local offset from UTC at that instant, in seconds east of UTC.
std::int64_t local_offset_seconds(UtcTime time);

struct Rfc3339Time {
    UtcTime instant;
    std::int32_t offset_seconds = 0;  // the offset the text was written with (0 for "Z")
};

// Parses "YYYY-MM-DD", "T" or "t" or " ", "HH:MM:SS", an optional fraction (".", 1 or more
// digits, beyond nanoseconds cut off), then "Z", "z" or "+HH:MM" / "-HH:MM". Calendar
// and clock values are checked (a leap second 60 counts as the next second); nullopt otherwise.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

std::int64_t unix_seconds(UtcTime time);  // floor
std::int64_t unix_millis(UtcTime time);   // floor
UtcTime from_unix_seconds(std::int64_t seconds);
UtcTime from_unix_millis(std::int64_t millis);

}  // namespace varnel::util
