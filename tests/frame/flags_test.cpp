// The option parser: syntax, values, the parser's messages and what it prints.
#include "frame/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "frame/statefile.h"

namespace lumen {
namespace {

using ::testing::StartsWith;

// Checks the option parser at two levels: parseFlags with the program's own options, and flagSet
// with a few variables registered by the test. parseFlags returns the filled options or an error;
// a bad argument also writes its message and then the usage to the given stream, while help writes
// the usage alone and returns errHelp. flagSet stores values through the pointers given to
// boolVar, intVar and stringVar, so those variables must still exist when parse runs. The expected
// usage comes from a golden file in the source tree, and golden gives "" when it cannot be read.
std::string golden() {
  auto g = readFileLimited(std::string(LUMENBOX_SOURCE_DIR) + "/tests/app/usage.golden", 1 << 20);
  return g ? *g : "";
}

TEST(ParseFlags, DefaultsWithNoArguments) {
  std::ostringstream out;
  auto o = parseFlags({}, out);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->mode, "all");
  EXPECT_EQ(o->layout, "month");
  EXPECT_EQ(o->retry, 3);
  EXPECT_TRUE(o->edited);
  EXPECT_FALSE(o->list);
  EXPECT_EQ(o->dest, "");
  EXPECT_EQ(out.str(), "");
}

TEST(ParseFlags, AcceptedSyntaxes) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const options&)> check;
  };
  // Only the first "=" separates name and value, so -dest=/x=y gives "/x=y". A negative retry
  // count is accepted but clamped, so -5 becomes 0, and a repeated option keeps its last value.
  std::vector<Case> cases = {
      {{"-dest", "/x"}, [](auto& o) { EXPECT_EQ(o.dest, "/x"); }},
      {{"--dest", "/x"}, [](auto& o) { EXPECT_EQ(o.dest, "/x"); }},
      {{"-dest=/x=y"}, [](auto& o) { EXPECT_EQ(o.dest, "/x=y"); }},
      {{"--dest="}, [](auto& o) { EXPECT_EQ(o.dest, ""); }},
      // A text option takes the next argument even when it looks like an option.
      {{"-dest", "-list"}, [](auto& o) {
         EXPECT_EQ(o.dest, "-list");
         EXPECT_FALSE(o.list);
       }},
      {{"-edited=false"}, [](auto& o) { EXPECT_FALSE(o.edited); }},
      {{"--edited=0"}, [](auto& o) { EXPECT_FALSE(o.edited); }},
      {{"-list=T", "-quiet=TRUE", "-ui=1"}, [](auto& o) {
         EXPECT_TRUE(o.list);
         EXPECT_TRUE(o.quiet);
         EXPECT_TRUE(o.ui);
       }},
      // A switch never takes the next argument: "false" ends the options.
      {{"-edited", "false", "-list"}, [](auto& o) {
         // A bare switch means true, so turning one off needs the "=" form. Here "false" is a
         // plain argument, and -list behind it is never parsed.
         EXPECT_TRUE(o.edited);
         EXPECT_FALSE(o.list);
       }},
      {{"-dry-run", "-no-debug", "-start-apple-service", "-hold-mux-event", "-muxd"}, [](auto& o) {
         EXPECT_TRUE(o.dryRun);
         EXPECT_TRUE(o.noDebug);
         EXPECT_TRUE(o.startAppleService);
         EXPECT_TRUE(o.holdMuxEvent);
         EXPECT_TRUE(o.muxd);
       }},
      {{"-log", "/l", "-wifi-sync", "on", "-syslog", "-", "-autostart", "x"}, [](auto& o) {
         EXPECT_EQ(o.logPath, "/l");
         EXPECT_EQ(o.wifiSync, "on");
         EXPECT_EQ(o.syslog, "-");
         EXPECT_EQ(o.autostart, "x");
       }},
      {{"-retry", "-5"}, [](auto& o) { EXPECT_EQ(o.retry, 0); }},
      {{"-retry=0x10"}, [](auto& o) { EXPECT_EQ(o.retry, 16); }},
      {{"-mode", "photo", "-mode", "video"}, [](auto& o) { EXPECT_EQ(o.mode, "video"); }},
      // Parsing stops at the first non-option, at "--" and at a lone "-".
      {{"-list", "stray", "-pair"}, [](auto& o) {
         EXPECT_TRUE(o.list);
         EXPECT_FALSE(o.pair);
       }},
      {{"-list", "--", "-pair"}, [](auto& o) { EXPECT_FALSE(o.pair); }},
      {{"-list", "-", "-pair"}, [](auto& o) { EXPECT_FALSE(o.pair); }},
      {{"-list", "--", "-bogus"}, [](auto& o) { EXPECT_TRUE(o.list); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out;
    auto o = parseFlags(c.args, out);
    ASSERT_TRUE(o) << o.error().text();
    c.check(*o);
    // A successful parse prints nothing; the stream is for errors and help.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ParseFlags, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // Messages name an option with one dash however it was typed, so --bogus=1 reports -bogus, while
  // a syntax error echoes the whole argument. Text that is no number is a parse error, and a
  // well-formed number that does not fit is out of range.
  std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-retry"}, "flag needs an argument: -retry"},
      {{"-list", "-dest"}, "flag needs an argument: -dest"},
      {{"-retry", "abc"}, "invalid value \"abc\" for flag -retry: parse error"},
      {{"-retry=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -retry: value out of range"},
      {{"-retry="}, "invalid value \"\" for flag -retry: parse error"},
      {{"-edited=maybe"}, "invalid boolean value \"maybe\" for -edited: parse error"},
      {{"-edited="}, "invalid boolean value \"\" for -edited: parse error"},
      {{"-list=yes"}, "invalid boolean value \"yes\" for -list: parse error"},
      {{"---list"}, "bad flag syntax: ---list"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      // Control bytes in a value are quoted, never printed raw.
      {{"-retry", "1\n2"}, "invalid value \"1\\n2\" for flag -retry: parse error"},
  };
  const std::string usage = golden();
  // Without the golden text each comparison below would fail for a reason unrelated to the parser,
  // so the test stops here.
  ASSERT_FALSE(usage.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out;
    auto o = parseFlags(c.args, out);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), c.msg);
    // Callers tell a mistake from a request for help by this identity, so a bad argument must not
    // look like errHelp.
    EXPECT_FALSE(is(o.error(), errHelp()));
    EXPECT_EQ(out.str(), c.msg + "\n" + usage);
  }
}

TEST(ParseFlags, HelpPrintsUsageOnly) {
  // Help ends the parse where it is met: in the last case -list is accepted, -h stops, and the
  // unknown -bogus is never reported. A value, as in -help=1, does not turn it into an error.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=1"}, {"-list", "-h", "-bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out;
    auto o = parseFlags(args, out);
    ASSERT_FALSE(o);
    EXPECT_TRUE(is(o.error(), errHelp()));
    EXPECT_EQ(out.str(), golden());
  }
}

// Any change to the options or their help text has to go into usage.golden as well.
TEST(UsageText, MatchesGolden) { EXPECT_EQ(usageText(), golden()); }

TEST(UsageText, ExamplesArePaddedTo35Columns) {
  std::string h = usageHeader();
  EXPECT_NE(h.find("\n  lumenbox                         open the GUI\n"), std::string::npos);
  // The padding counts the two leading spaces: they and the command take 28 columns here, so 7
  // spaces follow. The doubled backslash is one character in the output.
  EXPECT_NE(h.find("\n  lumenbox -dest D:\\Drovelin       back up from the command line\n"), std::string::npos);
  EXPECT_THAT(h, StartsWith("LumenBox v1.1.0 — iPhone photo/video backup\n\n"));
}

// The integer syntax: decimal, base prefixes, a leading 0 for octal, and
// underscores between digits.
TEST(FlagSet, IntegerValues) {
  struct Case {
    std::string text;
    std::optional<long long> want;  // nullopt: an error
    std::string why;
  };
  // An underscore may stand between digits or right after a base prefix, so 0x_1F is 31, but it
  // may not lead, trail or be doubled. "08" fails because the leading 0 selects octal, which has
  // no digit 8. The magnitude 9223372036854775808 fits only with a minus sign, so the range check
  // must take the sign into account.
  std::vector<Case> cases = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"0X1f", 31, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"9223372036854775807", 9223372036854775807LL, ""},
      {"-9223372036854775808", std::numeric_limits<long long>::min(), ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"12a", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {"_1", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1.5", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    flagSet fs("t", out);
    long long v = 0;
    fs.intVar(&v, "n", 0, "");
    // The value is passed as its own argument, so "-7", "-" and "" reach the number parser as
    // values instead of being read as options or as the end of the options.
    auto r = fs.parse({"-n", c.text});
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(v, *c.want);
    } else {
      ASSERT_FALSE(r);
      // The expected text adds quotes but no escapes, which holds only while the case texts
      // contain no quotes, backslashes or control bytes.
      EXPECT_EQ(r.error().text(), "invalid value " + std::string(c.text.empty() ? "\"\"" : "\"" + c.text + "\"") +
                                      " for flag -n: " + c.why);
    }
  }
}

TEST(FlagSet, BooleanValues) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    std::ostringstream out;
    flagSet fs("t", out);
    // The variable starts at the opposite of the expected value, so a parse that leaves it
    // untouched fails the check.
    bool v = false;
    fs.boolVar(&v, "b", false, "");
    ASSERT_TRUE(fs.parse({"-b=" + t})) << t;
    EXPECT_TRUE(v) << t;
  }
  for (std::string t : {"0", "f", "F", "FALSE", "false", "False"}) {
    std::ostringstream out;
    flagSet fs("t", out);
    bool v = true;
    fs.boolVar(&v, "b", true, "");
    ASSERT_TRUE(fs.parse({"-b=" + t})) << t;
    EXPECT_FALSE(v) << t;
  }
  // Only fixed spellings count: all lower case, all upper case or a leading capital. Mixed case
  // such as "tRUE", a leading blank and numbers other than 0 and 1 are errors.
  for (std::string t : {"tRUE", "yes", "on", " true", "2"}) {
    std::ostringstream out;
    flagSet fs("t", out);
    bool v = false;
    fs.boolVar(&v, "b", false, "");
    EXPECT_FALSE(fs.parse({"-b=" + t})) << t;
  }
}

TEST(FlagSet, RemainingArguments) {
  std::ostringstream out;
  flagSet fs("t", out);
  bool v = false;
  fs.boolVar(&v, "b", false, "");
  ASSERT_TRUE(fs.parse({"-b", "--", "-b", "x"}));
  // The "--" itself is consumed, and the "-b" behind it stays a plain argument.
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"-b", "x"}));
  // A second parse replaces the remaining arguments instead of adding to them. The word that stops
  // the parse is kept as the first of them.
  ASSERT_TRUE(fs.parse({"x", "-b"}));
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"x", "-b"}));
}

TEST(FlagSet, DefaultsLayout) {
  std::ostringstream out;
  flagSet fs("t", out);
  bool b = false;
  long long n = 0;
  std::string s, z;
  fs.boolVar(&b, "x", false, "one letter");
  fs.intVar(&n, "count", 0, "zero default hidden");
  fs.stringVar(&s, "name", "a\"b", "quoted default");
  fs.stringVar(&z, "alpha", "", "two\nlines");
  // Options come out sorted by name, not in the order they were registered. The one-letter switch
  // has its help on the same line after a tab; the longer names put it on the next line, and a
  // line break inside the help repeats the indent. Zero, false and empty defaults are left out,
  // and a text default is shown quoted and escaped.
  EXPECT_EQ(fs.defaultsText(),
            "  -alpha string\n    \ttwo\n    \tlines\n"
            "  -count int\n    \tzero default hidden\n"
            "  -name string\n    \tquoted default (default \"a\\\"b\")\n"
            "  -x\tone letter\n");
}

}  // namespace
}  // namespace lumen
