// The syslog relay shown on a terminal: the phone's lines keep their breaks,
// their NULs go, and no control character of the phone's reaches the screen.
#include <gtest/gtest.h>

#include "library/syslog_mode.h"

namespace lumen {
namespace {

TEST(SyslogTerminal, LinesKeepTheirBreaksAndLoseTheirControls) {
  struct row {
    std::string chunk, shown;
  } rows[] = {
      {std::string("12:00:00.000 kernel[0]: ready\n\0", 31), "12:00:00.000 kernel[0]: ready\n"},
      {std::string("12:00:00.001 \0a\nb\n", 18), "12:00:00.001 a\nb\n"},
      {"12:00:00.002 evil\x1b]0;title\x07\x1b[2J\rfake\n", "12:00:00.002 evil\\x1b]0;title\\x07\\x1b[2J\\rfake\n"},
      {"12:00:00.003 no break at the end", "12:00:00.003 no break at the end"},
  };
  for (const auto& r : rows) {
    std::string got;
    textWriter w = terminalWriter([&](std::string_view s) -> Result<> {
      got.append(s);
      return ok();
    });
    ASSERT_TRUE(w(r.chunk));
    EXPECT_EQ(got, r.shown);
  }
}

}  // namespace
}  // namespace lumen
