// Quoting and durations in the program's message format, RFC 3339 stamps and
// byte counts.
#include "frame/format.h"

#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include "frame/utf8.h"

namespace lumen {
namespace {

// Characters shown escaped rather than as they are, among those text in
// messages may plausibly hold:
// C1 controls, format characters, separators other than space, private use
// and non-characters.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  // Space separators other than U+0020, and format characters.
  if (r == 0xA0 || r == 0x1680) return false;
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 ||
      r == 0x180E)
    return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Matches the last two code points of every plane, for example U+FFFE and U+1FFFF, which Unicode
  // reserves as non-characters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// v in units of 10^prec, printed with the
// fraction's trailing zeros removed.
std::string fracPart(uint64_t& v, int prec) {
  // Digits come off the low end, so each is inserted at the front, and zeros are skipped until the
  // first non-zero digit. With v = 1500000 and prec = 6 this returns ".5" and leaves v = 1, the
  // whole part, for the caller.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    utf8Char ch = decodeUTF8(s, i);
    char32_t r = ch.r;
    size_t n = ch.width;
    // Only the one bad byte is escaped and skipped, so decoding resumes at the very next byte and
    // valid text after it is kept.
    if (!ch.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printableRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string formatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    // Must run before u is printed, because fracPart divides u down to its whole part: 1500000 ns
    // becomes "1" and ".5", giving "1.5ms".
    std::string frac = fracPart(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fracPart(u, 9);
    uint64_t secs = u;
    // The text is built from the seconds leftwards. Once a larger unit appears the smaller ones
    // stay even when zero, so 60 s is "1m0s" and 3723.5 s is "1h2m3.5s".
    std::string tail = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      tail = std::to_string(mins % 60) + "m" + tail;
      uint64_t hours = mins / 60;
      if (hours > 0) tail = std::to_string(hours) + "h" + tail;
    }
    out = tail;
  }
  return neg ? "-" + out : out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, since division and remainder of a negative offset would be
  // negative too: -16200 prints as "-04:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

int localOffsetAt(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

std::tm fieldsAt(std::chrono::system_clock::time_point t, int offset) {
  // Shifting the instant and then reading it as UTC gives the wall clock at any offset without
  // consulting the local zone. Rounding down, not towards zero, matches rfc3339Nano for times
  // before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t) + std::chrono::seconds(offset);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string rfc3339Nano(std::chrono::system_clock::time_point t, int offset) {
  std::tm tm = fieldsAt(t, offset);
  // Rounding down keeps the fraction non-negative: 0.25 s before 1970 is second -1 plus 750000000
  // ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The zero check also guarantees that the trimming loop meets a non-zero digit and stops;
  // 250000000 becomes ".25".
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) return out + "Z";
  int off = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

namespace {

// The decimal number in s[pos, pos+n); clears `good` when any of it is not a digit.
int digitsAt(std::string_view s, size_t pos, size_t n, bool& good) {
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      good = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Result<rfc3339Time> parseRFC3339(std::string_view s) {
  auto bad = [] { return fail(newError("bad format")); };
  // The shortest accepted text is 19 characters of date and time plus "Z". The length is tested
  // first so that the fixed positions exist.
  bool good = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't') && s[13] == ':' &&
              s[16] == ':';
  if (!good) return bad();
  int year = digitsAt(s, 0, 4, good), mon = digitsAt(s, 5, 2, good), day = digitsAt(s, 8, 2, good);
  int hour = digitsAt(s, 11, 2, good), min = digitsAt(s, 14, 2, good), sec = digitsAt(s, 17, 2, good);
  if (!good) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    for (pos++; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; pos++, n++) {
      // Digits after the ninth are read but dropped, as they are finer than a nanosecond.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (n == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250000000.
    for (; n < 9; n++) nanos *= 10;
  }
  rfc3339Time out;
  // The zone has to end the text exactly, so trailing characters are rejected.
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = digitsAt(s, pos + 1, 2, good), om = digitsAt(s, pos + 4, 2, good);
    if (!good || oh > 23 || om > 59) return bad();
    out.offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(mon)),
                                  std::chrono::day(unsigned(day))};
  // ok() refuses dates such as 30 February. Second 60 is accepted for leap seconds and rolls over
  // into the next minute in the sum below.
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 60) return bad();
  // Decided before the range check, because year 1 is out of range and returns early.
  out.zero = year == 1 && mon == 1 && day == 1 && hour == 0 && min == 0 && sec == 0 && nanos == 0 && out.offset == 0;
  out.inRange = year >= 1678 && year <= 2261;
  // Returning here keeps the arithmetic below from overflowing the clock.
  if (!out.inRange) return out;
  // The fields are local to the written offset, so it is subtracted: 09:05+01:00 is 08:05 UTC.
  out.at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::sys_days(ymd)) +
           std::chrono::hours(hour) + std::chrono::minutes(min) + std::chrono::seconds(sec) -
           std::chrono::seconds(out.offset) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
  return out;
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t div = 1024;
  int exp = 0;
  // Each round moves up one unit. 1536 takes none and prints "1.50 KB"; the largest int64_t takes
  // five and ends at 'E', so the index stays inside the letters.
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    exp++;
  }
  return fmt::format("{:.2f} {}B", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) b++;
  while (e > b && blank(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters pass through untouched.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace lumen
