// Small formatting helpers shared by messages and logs: Go-style %q quoting,
// compact durations ("1m30s"), RFC 3339 times with the local offset and
// humanBytes for byte counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/clock.h"

namespace lumen {

// The value in double quotes with Go's escaping: \" \\ \n \t \r, \a \b \f
// \v, \xNN for other control bytes and invalid UTF-8, \u/\U for
// non-printable runes; printable non-ASCII text stays as it is.
std::string quote(std::string_view s);

// 250ms, 1.5s, 15s, 1m0s, 2h3m4s, 0s.
std::string formatDuration(Duration d);

// 2026-11-18T09:05:03+01:00 (local offset; "Z" when it is UTC).
std::string rfc3339(std::chrono::system_clock::time_point t);

// "512 B", "1.50 KB", "3.00 GB".
std::string humanBytes(int64_t n);

// Leading and trailing ASCII blanks removed.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);

// strerror's text with a lower-case first letter ("no such file or directory").
std::string errnoText(int err);

}  // namespace lumen
