// The console reporter and the CSV manifest.
#include "backup/console_reporter.h"
#include "backup/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/format.h"
#include "tests/backup/backup_testutil.h"

namespace lumen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The callback returned by out() holds a pointer to this object, so it must outlive the reporter
// that writes to it; the tests declare it first for that reason. The lock keeps appends from
// different threads apart.
struct captured {
  std::mutex mu;
  std::string text;
  consoleOut out() {
    return [this](const std::string& s) {
      std::lock_guard lk(mu);
      text += s;
    };
  }
};

// ModTime is left unset, which the manifest writes as an empty mod_time field. The device and
// local paths are both built from the name, so an awkward name reaches three columns at once.
planItem item(const std::string& name, int64_t size) {
  planItem it;
  it.File.Name = name;
  it.File.Size = size;
  it.File.DevPath = "/DCIM/100APPLE/" + name;
  it.Dest = "/backup/" + name;
  return it;
}

TEST(Eta, Table) {
  struct tc {
    int64_t done, total;
    double secs;
    std::string want;
  };
  // The time left is the remaining bytes at the average speed so far: 10 of 135 in 10 s is 1 byte
  // per second, so the other 125 take 2m5s. There is no estimate when nothing is done, the total
  // is unknown, no time has passed or nothing is left, as in the first four rows.
  const tc cases[] = {
      {0, 100, 5, "ETA --:--"},   {10, 0, 5, "ETA --:--"},   {10, 100, 0, "ETA --:--"},
      {100, 100, 5, "ETA --:--"}, {50, 100, 45, "ETA 45s"},  {10, 135, 10, "ETA 2m5s"},
      {1, 3608, 1, "ETA 1h0m7s"}, {1, 61, 1, "ETA 1m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(eta(c.done, c.total, c.secs), c.want) << c.done << "/" << c.total;
}

TEST(Reporter, TerminalLineIsPaddedAndNamesShortened) {
  fakeClock clk;
  captured cap;
  Reporter r(cap.out(), true, false, clk);
  // A total of 0 bytes must not lead to a division by zero: the line shows 0.0% and no estimate.
  r.begin(2, 0);
  std::string longName = std::string(36, 'x') + "1234.JPG";  // 44 characters
  r.startFile(longName, 10);
  std::string first = cap.text;
  EXPECT_EQ(first.substr(0, 1), "\r");
  EXPECT_THAT(first, HasSubstr("[0/2   0.0%]"));
  EXPECT_THAT(first, HasSubstr("ETA --:--"));
  // A long name loses its start and keeps its last 33 characters behind an ellipsis, so the number
  // and the extension stay visible.
  EXPECT_THAT(first, HasSubstr("  …" + longName.substr(longName.size() - 33)));
  EXPECT_THAT(first, Not(HasSubstr(longName)));
  cap.text.clear();
  r.endFile(10);  // no name now: a shorter line, padded over the old one
  // Both sizes are in bytes and include the leading carriage return. The padding is needed because
  // a shorter line written over a longer one would leave the old tail on the screen.
  EXPECT_EQ(cap.text.size(), first.size());
  EXPECT_EQ(cap.text.back(), ' ');
  cap.text.clear();
  // A note first blanks the status line, then prints a line of its own. The size less 1 leaves out
  // the leading carriage return, and the percent sign in the text must come through as plain text.
  r.noteLine("100% done");
  EXPECT_EQ(cap.text, "\r" + std::string(first.size() - 1, ' ') + "\r  100% done\n");
}

TEST(Reporter, StatusLineFigures) {
  fakeClock clk;
  captured cap;
  Reporter r(cap.out(), true, false, clk);
  r.begin(4, 4 * 1024 * 1024);
  r.startFile("IMG_0001.JPG", 2 * 1024 * 1024);
  clk.advance(std::chrono::seconds(2));
  cap.text.clear();
  // 2 MiB in the 2 seconds of the fake clock is 1.00 MB/s, and the 2 MiB still to come take
  // another 2 seconds at that speed. The text cleared just before is the line startFile drew.
  r.addBytes(2 * 1024 * 1024);
  const std::string want = "\r[0/4  50.0%]   2.00 MB/4.00 MB    1.00 MB/s ETA 2s  IMG_0001.JPG";
  ASSERT_GE(cap.text.size(), want.size());
  EXPECT_EQ(cap.text.substr(0, want.size()), want);
  EXPECT_EQ(cap.text.find_first_not_of(' ', want.size()), std::string::npos);  // padding over the longer line
  cap.text.clear();
  r.addBytes(1);  // within 80 ms of the last draw: nothing
  EXPECT_EQ(cap.text, "");
}

TEST(Reporter, PlainOutputAnnouncesEachFileOnce) {
  fakeClock clk;
  captured cap;
  Reporter r(cap.out(), false, false, clk);
  r.begin(3, 300);
  r.startFile("A.JPG", 100);
  r.addBytes(100);
  clk.advance(std::chrono::seconds(1));
  r.addBytes(0);
  r.endFile(100);
  r.skipFile(100);
  r.startFile("C.JPG", 2048);
  r.failFile("C.JPG", newError("boom"));
  // skipFile prints nothing but still moves the count on, so C.JPG is number 3 and not 2. The
  // bytes added for A.JPG print nothing either, even after the clock has moved a full second.
  EXPECT_EQ(cap.text, "[1/3] A.JPG (100 B)\n[3/3] C.JPG (2.00 KB)\n  ✗ C.JPG: boom\n");
  EXPECT_EQ(cap.text.find('\r'), std::string::npos);
}

// A phone's file names may carry escape sequences and line feeds: every
// line the reporter prints shows them escaped, so none can fake a line.
TEST(Reporter, NamesFromThePhoneCannotWriteToTheTerminal) {
  // The sequence ESC [2K erases the line and the carriage return goes back to its start, where the
  // rest would pass for a genuine result line. The bytes c2 9b are U+009B, a single control
  // character that terminals may take for ESC [.
  const std::string evil = "x\x1b[2K\rresult: 9 copied, 0 skipped, 0 failed\n\xc2\x9b.JPG";
  const std::string shown = "x\\x1b[2K\\rresult: 9 copied, 0 skipped, 0 failed\\n\\u009b.JPG";
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty);
    fakeClock clk;
    captured cap;
    Reporter r(cap.out(), tty, false, clk);
    auto h = r.Hooks();
    h.Start(2, 200);
    h.Begin(item(evil, 100), 1, 2);
    h.Note("retry 1/3: " + evil);
    // The name is also part of the error text, so escaping the file name alone would not be
    // enough.
    h.Fail(item(evil, 100), newError("opening /DCIM/100APPLE/" + evil + ": no such path"));
    for (char c : cap.text) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20) EXPECT_TRUE(c == '\n' || (tty && c == '\r')) << int(u);
    }
    // The loop above looks only for bytes below 0x20, and both bytes of this character are higher,
    // so it needs a check of its own.
    EXPECT_EQ(cap.text.find("\xc2\x9b"), std::string::npos);
    EXPECT_THAT(cap.text, HasSubstr("  retry 1/3: " + shown + "\n"));
    EXPECT_THAT(cap.text, HasSubstr("  ✗ " + shown + ": opening /DCIM/100APPLE/" + shown + ": no such path\n"));
    if (!tty) EXPECT_THAT(cap.text, HasSubstr("[1/2] " + shown + " (100 B)\n"));
    // Only the reporter's own line feeds begin lines.
    EXPECT_EQ(cap.text.find("\nresult:"), std::string::npos);
  }
}

// The reporter is told it writes to a terminal, yet quiet wins: Begin, Bytes and Success draw no
// status line. That also leaves nothing to blank before a note, so the text holds no carriage
// return.
TEST(Reporter, QuietShowsOnlyFailuresNotesAndSummary) {
  fakeClock clk;
  captured cap;
  Reporter r(cap.out(), true, true, clk);
  auto h = r.Hooks();
  h.Start(2, 200);
  h.Begin(item("A.JPG", 100), 1, 2);
  h.Bytes(100);
  h.Success(item("A.JPG", 100), 100);
  h.Note("retry 1/3: B.JPG");
  h.Fail(item("B.JPG", 100), newError("gone"));
  // 1.6 seconds must show as 2s in the summary: the time is rounded, not cut off.
  clk.advance(std::chrono::milliseconds(1600));
  BackupResult res;
  res.Copied = 1;
  res.Failed = 1;
  res.CopiedBytes = 100;
  res.Aborted = true;
  r.Summary(res);
  EXPECT_EQ(cap.text,
            "  retry 1/3: B.JPG\n"
            "  ✗ B.JPG: gone\n"
            "\nfinished in 2s, wrote 100 B (skipped 0 B)\n"
            "result: 1 copied, 0 skipped, 1 failed\n"
            "aborted: the device session was lost. Make sure the phone is unlocked and connected, then run again "
            "(files already exported are not copied twice)\n");
}

TEST(Manifest, CSVQuotingTable) {
  struct tc {
    std::string field, want;
  };
  // A field is quoted when it holds a comma, a quote or a line end, when it begins with white
  // space (a tab and the wide space U+3000 included), or when it is exactly a backslash and a dot.
  // A trailing blank needs no quotes. Quotes inside a quoted field are doubled.
  const tc cases[] = {
      {"plain", "plain"},       {"", ""},
      {"a,b", "\"a,b\""},       {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},   {"\tlead", "\"\tlead\""},
      {"\\.", "\"\\.\""},       {"\\.x", "\\.x"},
      {"\u3000wide", "\"\u3000wide\""}, {"trail ", "trail "},
  };
  for (const auto& c : cases) EXPECT_EQ(csvRecord({c.field}), c.want + "\n") << c.field;
  EXPECT_EQ(csvRecord({"a", "", "c"}), "a,,c\n");
}

TEST(Manifest, PythonReadsAwkwardNamesBack) {
  tempDir d;
  std::string path = d.path + "/new/sub/manifest.csv";
  // An older manifest at the same path has to be replaced. Had its line survived, the row count
  // below would be one too high.
  writeText(d.path + "/new/sub/manifest.csv", "old content that must go\n");
  auto w = newManifestWriter(path);
  ASSERT_TRUE(w) << w.error().text();
  const std::vector<std::string> names = {"IMG,0001.JPG", "say \"cheese\".HEIC", "two\nlines.MOV", " lead.jpg",
                                          "\\.", "照片 1.jpg", "plain.JPG"};
  for (size_t i = 0; i < names.size(); i++) {
    planItem it = item(names[i], static_cast<int64_t>(i) * 1000);
    // Only the first item gets a time, so rows 1 and 2 cover both a filled and an empty mod_time
    // column.
    if (i == 0) it.File.ModTime = WallTime(std::chrono::seconds(1767592800));
    (*w)->Write(i == 2 ? "failed" : "copied", i == 2 ? "size mismatch: a, \"b\"" : "", it);
  }
  (*w)->Close();
  std::string py =
      "import csv,json,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
      "print(json.dumps(rows))\n";
  writeText(d.path + "/read.py", py);
  // Another program's CSV parser reads the file, so a mistake shared by this project's writer and
  // its tests cannot hide. The script opens it with newline='' so that the csv module sees the
  // line feed inside a quoted name as it was written.
  std::string got = runCommand("/usr/bin/python3 " + shellQuote(d.path + "/read.py") + " " + shellQuote(path));
  auto rows = nlohmann::json::parse(got);
  // Seven names and the header make eight rows. The name with a line feed must not be split into
  // two.
  ASSERT_EQ(rows.size(), names.size() + 1);
  EXPECT_EQ(rows[0], nlohmann::json({"status", "name", "size", "mod_time", "device_path", "local_path", "error"}));
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(rows[i + 1][1], names[i]);
    EXPECT_EQ(rows[i + 1][2], std::to_string(i * 1000));
    EXPECT_EQ(rows[i + 1][4], "/DCIM/100APPLE/" + names[i]);
    EXPECT_EQ(rows[i + 1][5], "/backup/" + names[i]);
  }
  EXPECT_EQ(rows[1][3], rfc3339(WallTime(std::chrono::seconds(1767592800))));
  EXPECT_EQ(rows[2][3], "");
  EXPECT_EQ(rows[3][0], "failed");
  EXPECT_EQ(rows[3][6], "size mismatch: a, \"b\"");
}

TEST(Manifest, UnwritablePlaceIsAnError) {
  tempDir d;
  // A regular file stands where the folder would have to be, so creating the directory fails for
  // any user, root included.
  writeText(d.path + "/file", "x");
  auto w = newManifestWriter(d.path + "/file/manifest.csv");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text(), HasSubstr("cannot create the manifest directory: "));
}

}  // namespace
}  // namespace lumen
