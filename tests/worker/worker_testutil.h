// Helpers of the worker tests: fake devices whose operations a test sets
// and waiting for a condition on the worker's changes (the debug log's
// capture is tests/support/log_capture.h).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "library/device.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "worker/afc_links.h"
#include "worker/worker.h"

namespace lumen::testing {

using namespace std::chrono_literals;

// Waits until pred() holds, looking again at every change noted in
// `changes` (the worker's or a bulk scheduler's), never on a timer; true
// when it held within `limit` of real time.
inline bool waitFor(stateChanges& changes, const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The count is read before pred(): a change while pred() runs ends the wait at once.
    const uint64_t seen = changes.count();
    if (pred()) return true;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    changes.waitPast(seen, left);
  }
}

inline bool waitFor(deviceWorker& w, const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return waitFor(w.changes(), pred, limit);
}

// Waits until `r` is answered; true when it was within `limit`. The answer
// itself stays in the box.
inline bool awaitAnswer(const requestRef& r, std::chrono::milliseconds limit = 20s) {
  std::unique_lock lk(r->resp->mu);
  return r->resp->cv.wait_for(lk, limit, [&] { return r->resp->readyLocked(); });
}

// A device whose operations are functions the test sets; each unset one
// answers plainly.
class fakeDevice : public Device {
 public:
  explicit fakeDevice(std::string name = "Fake") : name_(std::move(name)) {}

  std::function<Result<WallTime>(const Context&, const std::string&)> dirStamp;
  std::function<Result<>(const Context&, const std::string&, int64_t, const byteSink&)> download;
  std::function<Result<std::vector<DirEntry>>(const Context&, const std::string&)> listDir;
  std::function<Result<Bytes>(const Context&, const std::string&)> thumbnail;
  std::atomic<int> closed{0};

  void Close() override { closed++; }
  Result<WallTime> DirStamp(const Context& ctx, const std::string& path) override {
    return dirStamp ? dirStamp(ctx, path) : Result<WallTime>(WallTime{});
  }
  Result<> Download(const Context& ctx, const std::string& path, const byteSink& sink) override {
    return download ? download(ctx, path, 0, sink) : ok();
  }
  DeviceInfo Info() override {
    DeviceInfo i;
    i.FriendlyName = name_;
    return i;
  }
  Result<std::vector<DirEntry>> ListDir(const Context& ctx, const std::string& path) override {
    return listDir ? listDir(ctx, path) : Result<std::vector<DirEntry>>(std::vector<DirEntry>{});
  }
  Result<int> ListDirStream(const Context& ctx, const std::string& path, int offset, int limit,
                            const entrySink& sink) override {
    auto all = TRY(ListDir(ctx, path));
    int n = static_cast<int>(all.size());
    for (int i = offset; i < n && (limit < 1 || i < offset + limit); ++i) TRY(sink(all[i], i, n));
    return n;
  }
  Result<std::string> Root(const Context&) override { return std::string("/DCIM"); }
  Result<std::vector<MediaFile>> Scan(const Context&, const std::string&, const Filter&,
                                      const ScanProgress&) override {
    return std::vector<MediaFile>{};
  }
  Result<Bytes> Thumbnail(const Context& ctx, const std::string& path) override {
    return thumbnail ? thumbnail(ctx, path) : fail(errNoThumbnail());
  }

 private:
  std::string name_;
};

// A device that accepts the metadata plane's yield hook and calls it at
// each step of `steps`.
class yieldingDevice : public fakeDevice, public backgroundYielder {
 public:
  using fakeDevice::fakeDevice;
  void setBackgroundYield(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    hook_ = std::move(fn);
    ++installs;
  }
  bool hooked() {
    std::lock_guard lk(mu_);
    return static_cast<bool>(hook_);
  }
  // Calls the hook as a long operation does between two of its steps.
  void step() {
    std::function<void()> h;
    {
      std::lock_guard lk(mu_);
      h = hook_;
    }
    if (h) h();
  }
  std::atomic<int> installs{0};

 private:
  std::mutex mu_;
  std::function<void()> hook_;
};

class budgetDevice final : public yieldingDevice, public backgroundYieldBudgeter {
 public:
  explicit budgetDevice(int budget) : budget_(budget) {}
  int backgroundYieldBudget() override { return budget_; }

 private:
  int budget_;
};

// A bulk view that calls the worker's chunk hook after each chunk of its
// downloads (`chunks` chunks of `chunkBytes`), like the AFC bulk view.
class fakeBulkView final : public fakeDevice, public chunkHooked {
 public:
  using fakeDevice::fakeDevice;
  void setChunkHook(std::function<void()> hook) override {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }
  void chunkDone() {
    std::function<void()> h;
    {
      std::lock_guard lk(mu_);
      h = hook_;
    }
    if (h) h();
  }
  // What the view keeps alive, as a connection view keeps its session.
  std::shared_ptr<Device> owner;

 private:
  std::mutex mu_;
  std::function<void()> hook_;
};

// A session with a bulk connection: bulkView hands out `view` (nullptr: no
// second connection), and bulkNeedsReplace answers `dead`.
class bulkSession : public fakeDevice, public bulkViewer, public bulkReplacer {
 public:
  using fakeDevice::fakeDevice;
  std::shared_ptr<Device> bulkView() override {
    std::lock_guard lk(mu);
    ++views;
    return makeView ? makeView() : view;
  }
  bool bulkNeedsReplace() override {
    std::lock_guard lk(mu);
    return dead;
  }
  std::mutex mu;
  std::shared_ptr<Device> view;
  std::function<std::shared_ptr<Device>()> makeView;  // a new view per call, when set
  bool dead = false;
  int views = 0;
};

// A session that lends download lanes.
class laneSession final : public fakeDevice, public parallelDownloader {
 public:
  laneSession(int lanes, std::function<Result<lentDevice>()> open) : lanes_(lanes), open_(std::move(open)) {}
  int downloadConcurrency() override { return lanes_; }
  Result<lentDevice> openDownload(const Context&) override { return open_(); }

 private:
  int lanes_;
  std::function<Result<lentDevice>()> open_;
};

// A device that also reads from an offset.
class resumableDevice final : public fakeDevice, public downloadFromDevice {
 public:
  using fakeDevice::fakeDevice;
  Result<> DownloadFrom(const Context& ctx, const std::string& path, int64_t offset, const byteSink& sink) override {
    ++fromCalls;
    return download ? download(ctx, path, offset, sink) : ok();
  }
  std::atomic<int> fromCalls{0};
};

// Installs `dev` (and optionally a revive function) on the worker's main
// holder through a front-lane request, as the session service's connect does.
inline void connect(deviceWorker& w, std::shared_ptr<Device> dev, reviveFunc revive = nullptr,
                    std::function<void(uint64_t)> onRevive = nullptr) {
  auto r = callVoid(w, [&](deviceHolder& h) -> Result<> {
    h.setDevice(dev);
    h.revive = revive;
    h.onRevive = onRevive;
    h.down = false;
    return ok();
  });
  ASSERT_TRUE(r) << r.error().text();
}

}  // namespace lumen::testing
