// Wall-clock times as the system writes and reads them: ISO-8601 text in UTC
// with an explicit zero offset, at microsecond precision.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan {

// An absolute time (UTC), microsecond precision.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// The wall clock now, truncated to microseconds.
UtcTime utc_now();

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; the fraction is left out when the
// microsecond count is zero. Years outside 1..9999 raise InvalidArgumentError.
std::string format_utc_iso(UtcTime t);

// format_utc_iso(utc_now())
std::string utc_now_iso();

// Parses ISO-8601 date-time text that carries a UTC offset into the absolute
// time it names; nullopt for anything else. Accepted, strictly:
//   YYYY-MM-DD, "T" or " ", HH:MM:SS, optionally "." and 1 to 6 digits, then
//   "Z" or "+HH:MM" / "-HH:MM" (offset below 24 hours).
// Fields must be in range (a real calendar day, hour < 24, minute and second
// < 60); no surrounding white space, no missing offset.
std::optional<UtcTime> parse_iso_utc(std::string_view text);

}  // namespace vorlan
