// executeBackup: copy tasks, retries, session recovery and the result.
#include "backup/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/copy_file.h"
#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/free_space.h"
#include "frame/task.h"
#include "library/backup_order.h"

namespace lumen {
namespace {

constexpr Duration kSessionWaitBudget = std::chrono::seconds(180);
constexpr Duration kWaitReviveMax = std::chrono::seconds(60);
constexpr Duration kRetryStep = std::chrono::milliseconds(500);
constexpr Duration kSaveEvery = std::chrono::seconds(5);
constexpr int kMaxReviveWaits = 3;
constexpr int kLossesToStop = 3;

// Waits `d` on `clock`, or until the context ends (its error).
Result<> waitClock(const Context& ctx, Clock& clock, Duration d) {
  TimePoint until = clock.now() + d;
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    Duration w = clock.realWait(until);
    if (w <= Duration::zero()) return ok();
    if (ctx.waitFor(w)) return fail(ctx.err());
  }
}

struct copyJob {
  planItem it;
  int index = 0;
};

// Holds back an item's Begin and Bytes while the item before it in the same
// copy task is still finishing, so each task's hooks keep their order (Begin,
// Bytes, then Success or Fail, then the next item) although the next item
// already downloads. Bytes that came meanwhile are reported, summed, when the
// gate opens, right after that item's Begin. The copy task opens it, at the
// first chunk read after the finish before it succeeded, or once its
// download ended.
class hookGate {
 public:
  explicit hookGate(const BackupHooks& h) : h_(h) {}

  void begin(const planItem& it, int index, int count) {
    std::lock_guard lk(mu_);
    if (open_) {
      if (h_.Begin) h_.Begin(it, index, count);
      return;
    }
    item_ = &it;
    index_ = index;
    count_ = count;
  }
  // From the writer task.
  void bytes(int64_t n) {
    std::lock_guard lk(mu_);
    if (!open_) {
      held_ += n;
      return;
    }
    if (h_.Bytes) h_.Bytes(n);
  }
  // From the finish of the item before: it succeeded and was reported.
  void release() { released_.store(true, std::memory_order_release); }
  // From the copy task, after every chunk read: opens a released gate, so
  // Begin comes from the copy task as it always does.
  void poll() {
    if (released_.load(std::memory_order_acquire)) open();
  }
  // Idempotent; never called with the result lock held.
  void open() {
    std::lock_guard lk(mu_);
    if (open_) return;
    open_ = true;
    if (item_ && h_.Begin) h_.Begin(*item_, index_, count_);
    if (held_ > 0 && h_.Bytes) h_.Bytes(held_);
    item_ = nullptr;
    held_ = 0;
  }

 private:
  const BackupHooks& h_;
  std::mutex mu_;
  bool open_ = false;
  std::atomic<bool> released_{false};
  const planItem* item_ = nullptr;  // a Begin held back
  int index_ = 0, count_ = 0;
  int64_t held_ = 0;
};

// A downloaded copy whose finish (sync, rename, times, then the journal entry
// and Success) runs in a task of its own while its copy task downloads the
// next item.
struct finishing {
  copyJob job;
  std::unique_ptr<pendingCopy> copy;
  // Only a finish that ran to its end replaces this.
  copyOutcome out{0, newError("the finish of the copy did not complete")};
  std::mutex mu;  // guards done, next and interrupt
  bool done = false;
  std::shared_ptr<hookGate> next;  // released by the finish when it succeeded
  // The next item's download, cancelled when this finish fails so that the
  // retry starts at its back-off time instead of after that download.
  std::optional<Context> interrupt;
  std::jthread task;
};

// Everything the copy tasks share, guarded by `mu` (the result lock).
struct runState {
  std::mutex mu;
  std::vector<copyJob> jobs;
  size_t next = 0;
  int count = 0;  // items to copy
  BackupResult res;
  int lossesInRow = 0;
  bool stopped = false;
  TimePoint lastSave{};
  std::set<std::string> unsyncedDirs;  // folders whose new entries are not yet durable
};

void note(const BackupHooks& h, const std::string& text) {
  if (h.Note) h.Note(text);
}

// Makes the renames of recorded copies durable, then saves the journal, so
// the file never names a copy that a crash could still take away.
void syncAndSave(runState& st, const journalPtr& journal) {
  if (!journal) return;
  for (const auto& dir : st.unsyncedDirs) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  st.unsyncedDirs.clear();
  journal->save();
}

class runner {
 public:
  runner(const Context& callerCtx, const Context& runCtx, std::shared_ptr<deviceSession> session,
         const BackupOptions& opts, const BackupHooks& hooks, const backupEnv& env, runState& st)
      : callerCtx_(callerCtx),
        runCtx_(runCtx),
        session_(std::move(session)),
        opts_(opts),
        hooks_(hooks),
        clock_(*env.clock),
        awake_(env.awake ? *env.awake : processKeepAwake()),
        st_(st) {}

  // Takes the jobs one by one. The finish of a downloaded copy overlaps the
  // download of the next item. A finish that fails counts as that item's
  // attempt: the next item's download is broken off (on a resumable device
  // it goes on from its part file later, and the break does not count as
  // an attempt), and the failed item's remaining retries run, each finishing
  // in place, from their back-off time on, before the next item is reported.
  // Once the run stops, a downloaded copy is left unfinished (its part file
  // kept for a later run): a stop starts nothing new. The task never ends
  // with a finish in flight.
  void copyTask() {
    std::unique_ptr<finishing> prev;
    while (!runCtx_.done()) {
      copyJob job;
      {
        std::lock_guard lk(st_.mu);
        if (st_.stopped || st_.next >= st_.jobs.size()) break;
        job = std::move(st_.jobs[st_.next++]);
      }
      if (job.it.Skip) {
        settle(prev);
        std::lock_guard lk(st_.mu);
        st_.res.Skipped++;
        st_.res.SkippedBytes += job.it.File.Size;
        if (hooks_.Skip) hooks_.Skip(job.it);
        continue;
      }
      auto gate = std::make_shared<hookGate>(hooks_);
      Context download = prev ? Context::withCancel(runCtx_) : runCtx_;
      switch (chain(prev.get(), gate, download)) {
        case chained::none: gate->open(); break;
        case chained::failed: settle(prev); gate->open(); break;
        case chained::waiting: break;
      }
      std::unique_ptr<pendingCopy> ready;
      auto settled = [&] {
        settle(prev);
        gate->open();
      };
      copyOutcome out = copyWithRetry(job, gate, settled, &ready, download);
      settled();
      if (ready && runCtx_.done()) {
        // Downloaded, but the run has stopped meanwhile: not finished.
        (void)abandonCopy(*ready, runCtx_.err());
        ready.reset();
        break;
      }
      if (ready) {
        prev = startFinish(std::move(job), std::move(ready));
        continue;
      }
      if (!account(job, out)) break;
    }
    settle(prev);
  }

 private:
  // Enters one item's outcome; false when the task must end (the caller
  // cancelled, or the run stopped itself).
  bool account(const copyJob& job, const copyOutcome& out) {
    std::lock_guard lk(st_.mu);
    if (!out.err) {
      succeeded(job, out.written);
      return true;
    }
    if (callerCtx_.done()) {
      st_.res.Cancelled = true;
      return false;
    }
    if (st_.stopped) return false;
    failed(job, out.err);
    return !st_.stopped;
  }

  enum class chained { none, waiting, failed };
  // Makes `gate` wait for the finish of `prev`, and `download` end when that
  // finish fails. `none`: nothing to wait for (no finish, or one that already
  // succeeded and reported); `failed`: the finish already failed.
  static chained chain(finishing* prev, const std::shared_ptr<hookGate>& gate, const Context& download) {
    if (!prev) return chained::none;
    std::lock_guard lk(prev->mu);
    if (prev->done) return prev->out.err ? chained::failed : chained::none;
    prev->next = gate;
    prev->interrupt = download;
    return chained::waiting;
  }

  std::unique_ptr<finishing> startFinish(copyJob job, std::unique_ptr<pendingCopy> copy) {
    auto f = std::make_unique<finishing>();
    f->job = std::move(job);
    f->copy = std::move(copy);
    finishing* fp = f.get();
    f->task = spawnTask("backup finish", [this, fp] { runFinish(*fp); });
    return f;
  }

  void runFinish(finishing& f) {
    copyOutcome out = finishCopy(*f.copy);
    f.copy.reset();
    if (!out.err) {
      // Only now is the copy durable under its final name: the journal
      // entry and Success come after the sync and the rename.
      std::lock_guard lk(st_.mu);
      succeeded(f.job, out.written);
    }
    std::shared_ptr<hookGate> next;
    std::optional<Context> interrupt;
    {
      std::lock_guard lk(f.mu);
      f.out = out;
      f.done = true;
      next = std::move(f.next);
      interrupt = std::move(f.interrupt);
    }
    if (!out.err && next) next->release();
    if (out.err && interrupt) interrupt->cancel();
  }

  // Waits for the finish in flight, if any. A failed finish counts as that
  // item's attempt: its remaining retries run here, each finishing in place.
  void settle(std::unique_ptr<finishing>& prev) {
    if (!prev) return;
    if (prev->task.joinable()) prev->task.join();
    std::unique_ptr<finishing> f = std::move(prev);
    if (!f->out.err) return;  // reported by the finish
    Debugf("finishing the copy failed: {}: {}", f->job.it.Dest, f->out.err);
    copyOutcome out = copyWithRetry(f->job, nullptr, [] {}, nullptr, runCtx_, 1, f->out.err);
    // An ending task is noticed at the top of its loop.
    (void)account(f->job, out);
  }

  // Under the result lock.
  void failed(const copyJob& job, const Error& err) {
    st_.res.Failed++;
    if (st_.res.Errors.size() < static_cast<size_t>(kMaxErrorLines)) {
      st_.res.Errors.push_back(fmt::format("{}\uff1a{}", job.it.File.Name, err.text()));
    }
    if (hooks_.Fail) hooks_.Fail(job.it, err);
    st_.lossesInRow = is(err, errSessionDown()) ? st_.lossesInRow + 1 : 0;
    if (st_.lossesInRow >= kLossesToStop) {
      std::string msg = fmt::format(
          "the device session was lost {} times in a row; this import was stopped. Make sure the phone is "
          "unlocked and the cable is connected (or on the same network over Wi-Fi), then start again — files "
          "already exported will not be copied again",
          st_.lossesInRow);
      st_.res.Errors.insert(st_.res.Errors.begin(), msg);
      st_.res.Aborted = true;
      st_.stopped = true;
      note(hooks_, msg);
      runCtx_.cancel();
    }
  }

  // Under the result lock.
  void succeeded(const copyJob& job, int64_t written) {
    st_.lossesInRow = 0;
    st_.res.Copied++;
    st_.res.CopiedBytes += written;
    const MediaFile& f = job.it.File;
    if (opts_.Journal) {
      opts_.Journal->record(f.DevPath, f.Name, "afc", f.Size > 0 ? f.Size : written, f.ModTime, job.it.Dest,
                            opts_.Dest);
      st_.unsyncedDirs.insert(dirName(job.it.Dest));
      if (clock_.now() - st_.lastSave >= kSaveEvery) {
        syncAndSave(st_, opts_.Journal);
        st_.lastSave = clock_.now();
      }
    }
    if (hooks_.Success) hooks_.Success(job.it, written);
  }

  // One attempt. With `ready` the copy is only downloaded and handed back
  // there unfinished; without, it is finished in place. The writer task
  // may outlive the attempt, so it shares the gate.
  copyOutcome copyOne(const Context& ctx, const planItem& it, const std::shared_ptr<hookGate>& gate,
                      std::unique_ptr<pendingCopy>* ready) {
    auto dev = session_->device();
    if (!dev) return {0, errSessionDown()};
    auto onChunk = [this, gate](int64_t n) {
      awake_.busy();
      if (gate) {
        gate->bytes(n);
      } else if (hooks_.Bytes) {
        hooks_.Bytes(n);
      }
    };
    if (ready) {
      std::function<void()> onRead;
      if (gate) onRead = [&gate] { gate->poll(); };
      return downloadCopy(ctx, *dev, it.Dest, onChunk, it.File, *ready, onRead);
    }
    return copyFromDevice(ctx, *dev, it.Dest, onChunk, it.File);
  }

  // One item with its retries, from attempt `from` (a later one when an
  // earlier attempt failed elsewhere, with that error as `last`). `settled`
  // runs after the first attempt, before any note or wait: the caller's
  // finish in flight is reported first. The first attempt downloads under
  // `download`, which the failure of that finish ends early; the attempt is
  // then made again once the finish's retries are over, without counting.
  copyOutcome copyWithRetry(const copyJob& job, const std::shared_ptr<hookGate>& gate,
                            const std::function<void()>& settled, std::unique_ptr<pendingCopy>* ready,
                            Context download, int from = 0, Error last = Error()) {
    const planItem& it = job.it;
    const std::string& name = it.File.Name;
    const TimePoint deadline = clock_.now() + kSessionWaitBudget;
    const int retries = std::max(0, opts_.Retry);
    int waits = 0;
    bool begun = false;  // the Begin of a broken-off attempt stands for its repeat
    for (int j = from; j <= retries;) {
      if (runCtx_.done()) return {0, runCtx_.err()};
      if (j > 0) {
        settled();
        note(hooks_, fmt::format("retry {}/{}: {}", j, retries, name));
        if (auto w = waitClock(runCtx_, clock_, kRetryStep * j); !w) return {0, w.error()};
      }
      if (!begun) {
        if (gate) {
          gate->begin(it, job.index, st_count());
        } else if (hooks_.Begin) {
          hooks_.Begin(it, job.index, st_count());
        }
      }
      begun = false;
      copyOutcome out = copyOne(download, it, gate, ready);
      settled();
      if (!out.err) return out;
      if (runCtx_.done()) return {out.written, runCtx_.err()};
      if (download.done()) {
        // Broken off by the failed finish before it, whose retries have run
        // in settled(): the same attempt again, on the run's own context.
        download = runCtx_;
        begun = true;
        continue;
      }
      last = out.err;
      if (session_->recover(runCtx_, out.err)) {
        note(hooks_, fmt::format("device session reopened; retrying: {}", name));
        j++;
        continue;
      }
      if (is(out.err, errSessionDown()) && session_->canWaitRevive() && waits < kMaxReviveWaits &&
          clock_.now() < deadline) {
        if (hooks_.Pause) hooks_.Pause("network");
        Duration left = std::min<Duration>(deadline - clock_.now(), kWaitReviveMax);
        bool back = session_->waitRevive(runCtx_, left);
        if (hooks_.Resume) hooks_.Resume();
        if (back) {
          note(hooks_, fmt::format("device session is back; resuming: {}", name));
          waits++;
          continue;  // the same attempt again: this one does not count
        }
      }
      j++;
    }
    return {0, last};
  }

  int st_count() const { return st_.count; }

  const Context& callerCtx_;
  const Context& runCtx_;
  std::shared_ptr<deviceSession> session_;
  const BackupOptions& opts_;
  const BackupHooks& hooks_;
  Clock& clock_;
  keepAwake& awake_;
  runState& st_;
};

template <typename J>
void resultToJSON(J& j, const BackupResult& r) {
  j = J::object();
  j["total"] = r.Total;
  j["copied"] = r.Copied;
  j["skipped"] = r.Skipped;
  j["failed"] = r.Failed;
  j["copiedBytes"] = r.CopiedBytes;
  j["skippedBytes"] = r.SkippedBytes;
  j["cancelled"] = r.Cancelled;
  if (r.Aborted) j["aborted"] = true;
  if (r.Remaining != 0) j["remaining"] = r.Remaining;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  if (!r.Code.empty()) j["code"] = r.Code;
  if (!r.Args.empty()) {
    J args = J::object();
    for (const auto& [k, v] : r.Args) args[k] = v;
    j["args"] = args;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const BackupResult& r) { resultToJSON(j, r); }
void to_json(nlohmann::json& j, const BackupResult& r) { resultToJSON(j, r); }

std::shared_ptr<Device> deviceSession::device() const {
  std::lock_guard lk(mu_);
  return dev_;
}

bool deviceSession::recover(const Context& ctx, const Error& err) {
  std::lock_guard lk(mu_);
  if (!revive_ || ctx.done() || !is(err, errSessionDown())) return false;
  auto r = revive_();
  if (!r) {
    Debugf("reopening the device during import failed: {}", r.error());
    return false;
  }
  dev_ = std::move(*r);
  Debugf("device session reopened during import");
  return true;
}

Result<> ensureFreeSpace(const std::string& dest, int64_t bytes,
                         const std::function<Result<int64_t>(const std::string&)>& freeBytes) {
  if (bytes <= 0) return ok();
  auto got = freeBytes ? freeBytes(dest) : freeBytesOnDisk(dest);
  if (!got) {
    Debugf("free space check failed (skipping the pre-check): {}", got.error());
    return ok();
  }
  // The error carries the very figure that was compared (the files plus the
  // margin), so its message never says a run needs less than is free.
  const int64_t need = bytes + kFreeSpaceMargin;
  if (*got < need) return fail(newDiskFullError(need, *got, dest));
  return ok();
}

int livePhotosWithEdit(const std::vector<MediaFile>& files) {
  pairMap pairs = companionGroups(files);
  if (pairs.empty()) return 0;
  int n = 0;
  for (const auto& f : files) {
    if (f.Kind.isPhoto() && !f.EditedID.empty() && pairs.contains(f.ID)) n++;
  }
  return n;
}

backupOutcome executeBackup(const Context& ctx, const std::shared_ptr<deviceSession>& session,
                            std::vector<MediaFile> files, const BackupOptions& opts, const BackupHooks& hooks,
                            const backupEnv& env) {
  runState st;
  // The journal is saved however the run ends, a failed free-space check included.
  struct saveOnExit {
    runState& st;
    const journalPtr& j;
    ~saveOnExit() {
      std::lock_guard lk(st.mu);
      syncAndSave(st, j);
    }
  } saver{st, opts.Journal};

  if (opts.IncludeEdited) {
    if (env.markEdited) {
      if (auto dev = session->device()) {
        int n = env.markEdited(ctx, *dev, files);
        if (n > 0) {
          note(hooks, fmt::format("{} photo(s) have an edited version on the device; exporting that alongside "
                                  "the original",
                                  n));
        }
      }
    }
    if (int live = livePhotosWithEdit(files); live > 0) {
      note(hooks, fmt::format("{} Live Photo(s): the still frame exports edited, but its short video is the "
                              "original (unedited) — iOS provides no edited video",
                              live));
    }
  }

  std::vector<planItem> items = buildPlan(files, opts.Dest, opts.Layout, opts.Overwrite, opts.Journal,
                                          opts.IncludeEdited);
  // The plan holds its own copy of every file: the list is no longer needed.
  std::vector<MediaFile>().swap(files);
  int64_t bytes = planBytes(items);
  st.res.Total = static_cast<int>(items.size());
  if (hooks.Start) hooks.Start(st.res.Total, bytes);

  if (auto r = ensureFreeSpace(opts.Dest, bytes, env.freeBytes); !r) {
    BackupResult only;
    only.Total = st.res.Total;
    return {only, r.error()};
  }

  int index = 0;
  st.jobs.reserve(items.size());
  for (auto& it : items) {
    if (!it.Skip) index++;
    st.jobs.push_back(copyJob{std::move(it), index});
  }
  std::vector<planItem>().swap(items);
  st.count = index;

  Context runCtx = Context::withCancel(ctx);
  Clock& clock = *env.clock;
  st.lastSave = clock.now();
  runner r(ctx, runCtx, session, opts, hooks, env, st);
  size_t tasks = std::min(st.jobs.size(), static_cast<size_t>(std::max(1, opts.Parallel)));
  {
    std::vector<std::jthread> running;
    for (size_t i = 0; i < tasks; i++) running.push_back(spawnTask("backup copy", [&r] { r.copyTask(); }));
  }  // joined here

  std::lock_guard lk(st.mu);
  if (ctx.done()) st.res.Cancelled = true;
  int remaining = st.res.Total - st.res.Copied - st.res.Skipped;
  if (remaining > 0) st.res.Remaining = remaining;
  runCtx.cancel();
  return {st.res, Error()};
}

}  // namespace lumen
