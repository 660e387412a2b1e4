// The import runner's end against the simulated phone: once stopAndWait
// returns, the job's journal is on disk, the destination is free for the
// next run, the finish callback has run and the last progress record is
// published, whether the stop cut the job short or the job had just ended
// by itself; and the callback runs before anyone can see the job as ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../library/sim_device.h"
#include "backup/dest_lock.h"
#include "backup/journal.h"
#include "library/media.h"
#include "service/device_session.h"
#include "service/event_bus.h"
#include "service/import_runner.h"
#include "service_fixture.h"
#include "sim_process.h"
#include "worker/worker.h"

namespace lumen {
namespace {

using namespace svctest;

constexpr const char* kPhone = "00008110-000E11BB22CC3305";
constexpr int kFiles = 6;
constexpr size_t kFileSize = 400000;

nlohmann::json jsonOf(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// The last "progress" record among the events already queued.
nlohmann::json lastProgress(eventQueue& q) {
  nlohmann::json last;
  sseEvent ev;
  while (q.pop(Context::background(), std::chrono::milliseconds(0), ev) == eventQueue::popped::event) {
    if (ev.name == "progress") last = jsonOf(ev.data);
  }
  return last;
}

// The import's finish callback, held until the test lets it end: a
// stopAndWait that did not wait for it is seen returning while it runs.
class finishGate {
 public:
  void run() {
    std::unique_lock l(mu_);
    const int me = ++started_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ >= me; });
    ++ended_;
  }
  bool waitStarted(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(120), [&] { return started_ >= n; });
  }
  void release(int n) {
    std::lock_guard l(mu_);
    released_ = std::max(released_, n);
    cv_.notify_all();
  }
  int ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0, released_ = 0, ended_ = 0;
};

// Calls stopAndWait on a task of its own, checks it is still waiting once
// the n-th finish callback runs, then lets the callback end.
void stopWhileFinishing(importRunner& runner, finishGate& fin, int n) {
  auto stopper = std::async(std::launch::async, [&] { runner.stopAndWait(); });
  const bool started = fin.waitStarted(n);
  const bool waiting = stopper.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  fin.release(n);
  stopper.get();
  EXPECT_TRUE(started) << "finish callback " << n << " never ran";
  EXPECT_TRUE(waiting) << "stopAndWait returned while finish callback " << n << " still ran";
}

TEST(ImportRunner, StopAndWaitReturnsOnlyOnceTheJobHasEndedWholly) {
  // A slow link, so that the stop lands while files are still being copied.
  lumenbox::sim::SimOptions o;
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "media_root": "media",
                                "paired": {{"pair_record_out": "pr.plist"}},
                                "shaping": {{"bandwidth": 2000000, "latency_ms": 1}}}}]}})",
                           kPhone);
  std::vector<MediaFile> files;
  for (int i = 0; i < kFiles; i++) {
    MediaFile f;
    f.Name = fmt::format("IMG_{:04}.JPG", i + 1);
    f.ID = f.DevPath = "/DCIM/100APPLE/" + f.Name;
    f.Size = kFileSize;
    f.Kind = "photo";
    files.push_back(f);
    o.files.emplace_back("media" + f.DevPath, std::string(kFileSize, char('a' + i)));
  }
  lumenbox::sim::SimPhone sim(std::move(o));
  useSimPhone(sim);
  tempDir dir;
  ::setenv("DROVELIN_SETTINGS", (dir / "settings.json").c_str(), 1);
  auto server = std::make_shared<Server>(kToken, startWorker(), Filter{}, Settings{});
  auto connected = connectDevice(*server, Context::background(), kPhone);
  ASSERT_TRUE(connected) << connected.error().text();

  const std::string dest = dir / "Photos";
  const std::string journalPath = dest + "/.drovelin.json";
  std::atomic<bool> journalBeforeFinish{true}, runningDuringFinish{true};
  finishGate fin;
  importRunner* self = nullptr;
  eventBus bus;
  importRunner runner(bus, [&] {
    journalBeforeFinish = journalBeforeFinish && std::filesystem::exists(journalPath);
    runningDuringFinish = runningDuringFinish && self->snapshot().Running;
    // A refresh that takes a while, as reading a large journal back does:
    // it holds until the test lets it end.
    fin.run();
  });
  self = &runner;
  auto events = bus.subscribe();

  BackupOptions opts;
  opts.Dest = dest;
  opts.Layout = parseLayout("flat").layout;
  opts.Parallel = 1;
  opts.Journal = openJournal(dest);
  importPlan plan;
  plan.Files = [files](const Context&, Device&) -> Result<std::vector<MediaFile>> { return files; };

  // A stop in the middle: once the first file is copied, so the journal has
  // an entry to save.
  ASSERT_TRUE(runner.start(server->worker, opts, plan));
  sseEvent ev;
  bool copied = false;
  while (!copied && events->pop(Context::background(), std::chrono::seconds(60), ev) == eventQueue::popped::event) {
    if (ev.name != "progress") continue;
    auto j = jsonOf(ev.data);
    copied = j.is_object() && j.value("done", 0) >= 1;
  }
  ASSERT_TRUE(copied) << "no file was copied";
  stopWhileFinishing(runner, fin, 1);

  EXPECT_EQ(fin.ended(), 1);
  auto prog = runner.snapshot();
  EXPECT_FALSE(prog.Running);
  ASSERT_TRUE(prog.Result.has_value());
  EXPECT_TRUE(prog.Result->Cancelled);
  const int copiedFirst = prog.Result->Copied;
  EXPECT_GE(copiedFirst, 1);
  EXPECT_LT(copiedFirst, kFiles);
  // Everything the job copied is in its journal on disk.
  auto journal = jsonOf(readFile(journalPath));
  ASSERT_TRUE(journal.is_object());
  EXPECT_EQ(static_cast<int>(journal.size()), copiedFirst);
  // The destination is free: another run may take it at once.
  {
    auto lock = lockDestination(dest);
    EXPECT_TRUE(lock) << lock.error().text();
  }
  // The last record published is the finished one.
  auto last = lastProgress(*events);
  ASSERT_TRUE(last.is_object());
  EXPECT_FALSE(last.value("running", true));
  EXPECT_TRUE(last["result"].value("cancelled", false)) << last.dump();

  // A job that ends by itself, with stopAndWait called while its finish
  // callback still runs (a disconnect right after an import ended).
  ASSERT_TRUE(runner.start(server->worker, opts, plan));
  ASSERT_TRUE(fin.waitStarted(2));
  stopWhileFinishing(runner, fin, 2);

  EXPECT_EQ(fin.ended(), 2);
  prog = runner.snapshot();
  EXPECT_FALSE(prog.Running);
  ASSERT_TRUE(prog.Result.has_value());
  EXPECT_FALSE(prog.Result->Cancelled);
  EXPECT_EQ(prog.Result->Copied, kFiles - copiedFirst);
  EXPECT_EQ(prog.Result->Skipped, copiedFirst);
  journal = jsonOf(readFile(journalPath));
  ASSERT_TRUE(journal.is_object());
  EXPECT_EQ(static_cast<int>(journal.size()), kFiles);
  {
    auto lock = lockDestination(dest);
    EXPECT_TRUE(lock) << lock.error().text();
  }
  last = lastProgress(*events);
  ASSERT_TRUE(last.is_object());
  EXPECT_FALSE(last.value("running", true));
  EXPECT_EQ(last["result"].value("copied", -1), kFiles - copiedFirst) << last.dump();

  // Both finish callbacks ran after the journal was saved and before the
  // job was seen as ended.
  EXPECT_TRUE(journalBeforeFinish);
  EXPECT_TRUE(runningDuringFinish);
  bus.unsubscribe(events);

  disconnectDevice(*server);
  server->worker->stop();
  ::unsetenv("DROVELIN_SETTINGS");
}

}  // namespace
}  // namespace lumen
