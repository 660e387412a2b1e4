// One copy task over the simulated phone keeps the next files' requests on
// the wire while a file arrives. A file in the middle of such a run that
// fails (its open refused, its size changed since the scan, the link dropped
// inside it) is the only one retried or failed; every other copy is
// byte-identical, and the hooks report the files in plan order.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/journal.h"
#include "frame/clock.h"
#include "frame/keep_awake.h"
#include "sim_process.h"
#include "tests/backup/backup_testutil.h"
#include "tests/library/sim_device.h"

namespace lumen {
namespace {

using lumenbox::sim::SimPhone;

constexpr const char* kUDID = "00008110-001A2B3C4D5E6F72";
constexpr int kFiles = 12;
constexpr int kMiddle = 6;  // IMG_0006, in the middle of the run

keepAwake& quietAwake() {
  static keepAwake k(std::chrono::seconds(90), systemClock(), [] { return Result<>(); }, [] { return Result<>(); },
                     [](const std::string&) {});
  return k;
}

std::string name(int i) { return fmt::format("IMG_{:04}.JPG", i); }

// Sizes around the read chunks: small photos, one of exactly 1 MiB, a
// file of several chunks.
size_t sizeOf(int i) {
  switch (i % 4) {
    case 0: return 50000 + i;
    case 1: return 1 << 20;
    case 2: return 9 * 1024 * 1024 + 77 * i;
    default: return 700 + i;
  }
}

struct recorder {
  std::mutex mu;
  std::vector<std::string> events;  // begin/success/fail, in order
  std::vector<std::string> notes;
  BackupHooks hooks() {
    BackupHooks h;
    h.Begin = [this](const planItem& it, int, int) {
      std::lock_guard lk(mu);
      events.push_back("begin " + it.File.Name);
    };
    h.Success = [this](const planItem& it, int64_t) {
      std::lock_guard lk(mu);
      events.push_back("success " + it.File.Name);
    };
    h.Fail = [this](const planItem& it, const Error& e) {
      std::lock_guard lk(mu);
      events.push_back("fail " + it.File.Name + ": " + e.text());
    };
    h.Note = [this](const std::string& t) {
      std::lock_guard lk(mu);
      notes.push_back(t);
    };
    return h;
  }
};

struct pipelinedCase {
  std::string label;
  std::string faults;                // the phone's faults (JSON list)
  int changeSizeBy = 0;              // the middle file grows (or shrinks) after the scan
  std::vector<std::string> notes;    // exactly these notes
  bool middleFails = false;          // its last attempt fails too
  std::string failText;              // then its error says this
};

void PrintTo(const pipelinedCase& c, std::ostream* os) { *os << c.label; }

class PipelinedRun : public ::testing::TestWithParam<pipelinedCase> {};

TEST_P(PipelinedRun, OnlyTheFailingFileIsRetriedAndEveryOtherCopyIsIdentical) {
  const pipelinedCase& tc = GetParam();
  SimPhone sim(fmt::format(R"({{"phones": [{{"UDID": "{}", "media_root": "media", "afc": {{"log_requests": true}},
                                 "paired": {{"pair_record_out": "pr.plist"}}, "faults": {}}}]}})",
                           kUDID, tc.faults));
  for (int i = 1; i <= kFiles; i++) {
    makeMediaFile(sim.path("media/DCIM/100APPLE/" + name(i)), sizeOf(i), static_cast<uint32_t>(i), 1688472000 + i);
  }
  useSimPhone(sim);
  auto dev = openSimDevice();
  ASSERT_TRUE(dev);
  auto scanned = dev->Scan(Context::background(), "", Filter{}, nullptr);
  ASSERT_TRUE(scanned) << scanned.error().text();
  ASSERT_EQ(scanned->size(), static_cast<size_t>(kFiles));
  const std::string middle = sim.path("media/DCIM/100APPLE/" + name(kMiddle));
  if (tc.changeSizeBy != 0) {
    makeMediaFile(middle, static_cast<size_t>(static_cast<int64_t>(sizeOf(kMiddle)) + tc.changeSizeBy), 99,
                  1688472000 + kMiddle);
  }

  tempDir dest;
  BackupOptions o;
  o.Dest = dest.path;
  o.Layout = layoutFlat;
  o.Retry = 2;
  o.Journal = openJournal(dest.path);
  jumpClock clock;
  backupEnv env;
  env.clock = &clock;
  env.awake = &quietAwake();
  env.freeBytes = [](const std::string&) -> Result<int64_t> { return int64_t(1) << 40; };
  recorder rec;
  auto out = executeBackup(Context::background(), std::make_shared<deviceSession>(dev), *scanned, o, rec.hooks(), env);
  ASSERT_FALSE(out.err) << out.err.text();

  EXPECT_EQ(rec.notes, tc.notes);
  EXPECT_EQ(out.result.Copied, tc.middleFails ? kFiles - 1 : kFiles);
  EXPECT_EQ(out.result.Failed, tc.middleFails ? 1 : 0);
  // Each file's hooks in plan order: the failing one begins once per
  // attempt, and nothing of the next file comes before its outcome.
  std::vector<std::string> want;
  for (const auto& f : *scanned) {
    const bool middle = f.Name == name(kMiddle);
    const int attempts = middle ? 1 + static_cast<int>(tc.notes.size()) : 1;
    for (int a = 0; a < attempts; a++) want.push_back("begin " + f.Name);
    want.push_back((middle && tc.middleFails ? "fail " : "success ") + f.Name);
  }
  std::vector<std::string> got;
  for (const auto& e : rec.events) got.push_back(e.starts_with("fail ") ? e.substr(0, e.find(':')) : e);
  EXPECT_EQ(got, want);
  if (tc.middleFails) {
    auto failLine = std::find_if(rec.events.begin(), rec.events.end(), [](auto& e) { return e.starts_with("fail "); });
    ASSERT_NE(failLine, rec.events.end());
    EXPECT_NE(failLine->find(tc.failText), std::string::npos) << *failLine;
  }
  for (int i = 1; i <= kFiles; i++) {
    if (i == kMiddle && tc.middleFails) continue;
    const std::string src = sim.path("media/DCIM/100APPLE/" + name(i));
    int st = 0;
    runCommand("cmp -s " + shellQuote(src) + " " + shellQuote(dest.path + "/" + name(i)), &st);
    EXPECT_EQ(st, 0) << name(i);
    EXPECT_FALSE(fileExists(dest.path + "/" + name(i) + ".part")) << name(i);
    EXPECT_FALSE(fileExists(dest.path + "/" + name(i) + ".part.meta")) << name(i);
  }

  // The run kept files in flight: a file was opened while the one before it
  // was still open on the phone.
  int open = 0, most = 0;
  std::regex opRe("\"op\": ?\"(FileOpen|FileClose)\"");
  for (const auto& line : sim.events("afc.request")) {
    std::smatch m;
    if (!std::regex_search(line, m, opRe)) continue;
    open += m[1] == "FileOpen" ? 1 : -1;
    most = std::max(most, open);
  }
  EXPECT_GT(most, 1);
  dev->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PipelinedRun,
    ::testing::Values(
        pipelinedCase{"clean", "[]", 0, {}, false},
        pipelinedCase{"open_refused",
                      R"([{"service": "afc", "kind": "status", "request": "FileOpen", "path": "IMG_0006.JPG",
                           "code": 10, "times": 1}])",
                      0,
                      {"retry 1/2: IMG_0006.JPG"},
                      false},
        pipelinedCase{"link_dropped",
                      R"([{"service": "afc", "kind": "drop_read_after_bytes", "path": "IMG_0006.JPG",
                           "bytes": 3000000, "times": 1}])",
                      0,
                      {"retry 1/2: IMG_0006.JPG"},
                      false},
        pipelinedCase{"size_grew", "[]", 4096, {"retry 1/2: IMG_0006.JPG", "retry 2/2: IMG_0006.JPG"}, true,
                      "the device sent more than the"},
        pipelinedCase{"size_shrank", "[]", -5000, {"retry 1/2: IMG_0006.JPG", "retry 2/2: IMG_0006.JPG"}, true,
                      "size mismatch"}),
    [](const ::testing::TestParamInfo<pipelinedCase>& p) { return p.param.label; });

}  // namespace
}  // namespace lumen
