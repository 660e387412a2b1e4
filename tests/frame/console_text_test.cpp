// Outside text on the terminal: control characters and broken UTF-8 shown
// escaped, everything else (non-ASCII names, backslashes) as it is.
#include "frame/console_text.h"

#include <gtest/gtest.h>

namespace lumen {
namespace {

TEST(ConsoleSafe, EscapesEveryControlCharacter) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"Ünïcødé 照片 📷.HEIC", "Ünïcødé 照片 📷.HEIC"},
      {"a\\x1b b\\n", "a\\x1b b\\n"},  // already shown escaped: unchanged
      {"\x1b[2J\x1b]0;owned\x07.JPG", "\\x1b[2J\\x1b]0;owned\\x07.JPG"},
      {"x\nresult: 9 copied, 0 skipped, 0 failed", "x\\nresult: 9 copied, 0 skipped, 0 failed"},
      {"tab\there\rback", "tab\\there\\rback"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m and next line\xc2\x85", "csi\\u009b31m and next line\\u0085"},
      {"bad \xff\xfe utf8 \xe2\x82", "bad \\xff\\xfe utf8 \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(consoleSafe(r.in), r.want) << r.in;
    EXPECT_EQ(consoleSafe(consoleSafe(r.in)), r.want) << "escaping twice changes nothing more";
  }
}

// A line break survives only when at least two spaces follow it. "\n  · one" stays, while
// "\nresult:", a single space and a break at the very end are escaped, so a file name cannot fake
// a new line of output.
TEST(ConsoleSafe, MessagesKeepTheirIndentedLinesOnly) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"no matching photos. Please check:\n  · one\n  · two",
       "no matching photos. Please check:\n  · one\n  · two"},
      {"blocked\n  · macOS: mode 0711 —\n    only root", "blocked\n  · macOS: mode 0711 —\n    only root"},
      {"opening /DCIM/x\nresult: 1 copied: no such path", "opening /DCIM/x\\nresult: 1 copied: no such path"},
      {"name\n \x1b[31mred", "name\\n \\x1b[31mred"},
      {"trailing\n", "trailing\\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(consoleSafeMessage(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace lumen
