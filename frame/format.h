// Small formatting helpers shared by messages and logs: quoting with escapes,
// compact durations ("1m30s"), RFC 3339 times with the local offset and
// humanBytes for byte counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/error.h"

namespace lumen {

// The value in double quotes, escaped: \" \\ \n \t \r, \a \b \f
// \v, \xNN for other control bytes and invalid UTF-8, \u/\U for
// non-printable runes; printable non-ASCII text stays as it is.
std::string quote(std::string_view s);

// 250ms, 1.5s, 15s, 1m0s, 2h3m4s, 0s.
std::string formatDuration(Duration d);

// 2026-11-18T09:05:03+01:00 (local offset; "Z" when it is UTC).
std::string rfc3339(std::chrono::system_clock::time_point t);

// Seconds east of UTC of the local zone at `t`.
int localOffsetAt(std::chrono::system_clock::time_point t);

// `t` as RFC 3339 at `offset` seconds east of UTC, with fractional seconds as
// far as they are non-zero: 2026-11-18T09:05:03.25+01:00 ("Z" for UTC).
std::string rfc3339Nano(std::chrono::system_clock::time_point t, int offset);

// The wall-clock fields of `t` at `offset` seconds east of UTC.
std::tm fieldsAt(std::chrono::system_clock::time_point t, int offset);

struct rfc3339Time {
  std::chrono::system_clock::time_point at;  // unset unless inRange
  int offset = 0;                            // seconds east of UTC, as written
  // 0001-01-01T00:00:00Z: how other programs write an unset time.
  bool zero = false;
  // The clock counts nanoseconds in 64 bits: years 1678 to 2261 only.
  bool inRange = true;
};

// Parses YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM). The error (text
// "bad format") is for text of another shape or impossible fields; a year
// the clock cannot hold parses with inRange false.
Result<rfc3339Time> parseRFC3339(std::string_view s);

// "512 B", "1.50 KB", "3.00 GB".
std::string humanBytes(int64_t n);

// Leading and trailing ASCII blanks removed.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);

// strerror's text with a lower-case first letter ("no such file or directory").
std::string errnoText(int err);

}  // namespace lumen
