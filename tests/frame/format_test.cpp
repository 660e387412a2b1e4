// Quoting, durations and byte counts as people and logs see them.
#include "frame/format.h"

#include <gtest/gtest.h>

namespace lumen {
namespace {

// Pins the exact output of the text helpers: quote, formatDuration, humanBytes, trimSpace and the
// time pair parseRFC3339 and rfc3339Nano. The functions are called directly and share no state
// here; the larger tests walk tables of inputs and expected results. In the quoting tables the
// input holds the real bytes, while a raw string on the expected side holds the escapes as they
// are printed. The two time functions are also run against each other to show that the instant and
// the offset survive a round trip.
TEST(Quote, Table) {
  struct tc {
    std::string in, want;
  };
  const tc cases[] = {
      {"", R"("")"},
      {"weekly", R"("weekly")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"照片 é", "\"照片 é\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Bytes that are not text and runes that do not print, as the parser's
// messages show them: never raw, always escaped the same way.
TEST(Quote, InvalidAndUnprintable) {
  struct tc {
    std::string in, want;
  };
  // The length is given for the zero byte because a plain C string would end there and test the
  // empty string instead. Code points above U+FFFF take the eight-digit form, so F3 A0 80 81
  // becomes \U000e0001. A real U+FFFD must stay distinct from a decoding failure, although
  // decoders often use that rune to signal one.
  const tc cases[] = {
      {std::string("\0", 1), R"("\x00")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate half
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe3\x80\x80", R"("\u3000")"},                // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte-order mark
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD prints as itself
      {"ok\xffok", R"("ok\xffok")"},
      {"\xe1\x9a\x80", R"("\u1680")"},                // ogham space mark
      {"\xd8\x80", R"("\u0600")"},                    // a format character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // a language tag
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct tc {
    Duration d;
    std::string want;
  };
  // Below a second the unit shrinks to fit, so 1500 microseconds is 1.5ms. From a minute up the
  // seconds stay even when zero, so 60 seconds is 1m0s.
  const tc cases[] = {
      {Duration::zero(), "0s"},     {milliseconds(250), "250ms"},  {milliseconds(1500), "1.5s"},
      {seconds(15), "15s"},         {seconds(60), "1m0s"},         {seconds(90), "1m30s"},
      {hours(2) + minutes(3) + seconds(4), "2h3m4s"},              {microseconds(1500), "1.5ms"},
      {nanoseconds(42), "42ns"},    {microseconds(3), "3µs"},      {-seconds(2), "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(HumanBytes, Table) {
  struct tc {
    int64_t n;
    std::string want;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it is divided
  // by 1024 and rounds to 1024.00 KB. Plain byte counts have no decimals.
  const tc cases[] = {
      {0, "0 B"},          {512, "512 B"},        {-5, "-5 B"},
      {1023, "1023 B"},    {1024, "1.00 KB"},     {1536, "1.50 KB"},
      {1048575, "1024.00 KB"}, {1048576, "1.00 MB"}, {3221225472LL, "3.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(RFC3339, ParseTable) {
  using std::chrono::system_clock;
  const auto at = system_clock::from_time_t(1688472000);  // 2023-07-04T12:00:00Z
  struct tc {
    const char* in;
    system_clock::time_point want;
    int offset;
  };
  // Offsets are in seconds east of UTC: -04:30 is -(4*3600 + 30*60) = -16200, and 07:30 there is
  // 12:00 UTC. Fraction digits past the ninth are cut off, not rounded.
  const tc cases[] = {
      {"2023-07-04T12:00:00Z", at, 0},
      {"2023-07-04t12:00:00z", at, 0},
      {"2023-07-04T14:00:00+02:00", at, 7200},
      {"2023-07-04T07:30:00-04:30", at, -16200},
      {"2023-07-04T12:00:00.5Z", at + std::chrono::milliseconds(500), 0},
      {"2023-07-04T12:00:00.1234567891Z", at + std::chrono::nanoseconds(123456789), 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_TRUE(t->inRange && !t->zero) << c.in;
    EXPECT_EQ(t->at, c.want) << c.in;
    EXPECT_EQ(t->offset, c.offset) << c.in;
  }
  // Calendar and clock ranges are checked as well as the shape: 30 February, hour 24 and offset
  // minute 60 fail, and "2O23" has a letter O in the year.
  for (const char* bad : {"", "2023-07-04", "2023-07-04 12:00:00Z", "2023-07-04T12:00:00", "2023-02-30T12:00:00Z",
                          "2023-07-04T24:00:00Z", "2023-07-04T12:00:00.Z", "2023-07-04T12:00:00+2:00",
                          "2023-07-04T12:00:00+02:60", "2023-07-04T12:00:00Zjunk", "2O23-07-04T12:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
  // A well-formed time outside the clock's range still parses, so callers must look at the flags
  // before using the instant. Year 1 is marked as the zero time.
  auto zero = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->zero);
  EXPECT_FALSE(zero->inRange);
  // A signed 64-bit count of nanoseconds from 1970 runs out in 2262, so the year 2300 cannot be
  // held.
  auto far = parseRFC3339("2300-01-01T00:00:00Z");
  ASSERT_TRUE(far);
  EXPECT_FALSE(far->inRange || far->zero);
}

TEST(RFC3339, NanoFormRoundTripsAtItsOffset) {
  const auto t = std::chrono::system_clock::from_time_t(1688472000) + std::chrono::microseconds(250);
  // 250 microseconds is .000250 seconds, and the trailing zero is dropped. The offset changes the
  // wall time shown, not the instant.
  EXPECT_EQ(rfc3339Nano(t, 0), "2023-07-04T12:00:00.00025Z");
  EXPECT_EQ(rfc3339Nano(t, -16200), "2023-07-04T07:30:00.00025-04:30");
  auto back = parseRFC3339(rfc3339Nano(t, 3600));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at, t);
  EXPECT_EQ(back->offset, 3600);
}

TEST(Trim, BlanksOnly) {
  // Blanks inside the text are kept; only the two ends are cut.
  EXPECT_EQ(trimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace lumen
