// executeBackup: copy tasks, retries, session recovery and the result.
#include "backup/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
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
#include "library/read_ahead.h"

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

// Holds back an item's Begin and Bytes while an item before it in the same
// copy task is still finishing, so each task's hooks keep their order (Begin,
// Bytes, then Success or Fail, then the next item) although the next items
// already download. Bytes that came meanwhile are reported, summed, when the
// gate opens, right after that item's Begin. It opens once the item before
// it was reported, or once its own download ended.
class hookGate {
 public:
  explicit hookGate(const BackupHooks& h) : h_(h) {}

  void begin(const planItem& it, int index, int count) {
    std::lock_guard lk(mu_);
    if (open_) {
      if (h_.Begin) h_.Begin(it, index, count);
      return;
    }
    // A copy: the job it belongs to moves on to its finish meanwhile.
    item_ = it;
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
  // Idempotent; never called with the result lock held.
  void open() {
    std::lock_guard lk(mu_);
    if (open_) return;
    open_ = true;
    if (item_ && h_.Begin) h_.Begin(*item_, index_, count_);
    if (held_ > 0 && h_.Bytes) h_.Bytes(held_);
    item_.reset();
    held_ = 0;
  }

 private:
  const BackupHooks& h_;
  std::mutex mu_;
  bool open_ = false;
  std::optional<planItem> item_;  // a Begin held back
  int index_ = 0, count_ = 0;
  int64_t held_ = 0;
};

// A downloaded copy whose finish (sync, rename, times, then the journal entry
// and Success) runs in a task of its own while its copy task downloads the
// next items; or a skipped item waiting for its turn to be reported.
struct finishing {
  copyJob job;
  bool skip = false;
  std::unique_ptr<pendingCopy> copy;
  // Only a finish that ran to its end replaces this.
  copyOutcome out{0, newError("the finish of the copy did not complete")};
  bool done = false;                // guarded by the line's mutex
  std::shared_ptr<hookGate> gate;   // this item's own gate (none for a skip)
  std::jthread task;
};

// The finishes of one copy task, oldest first. Several run at once, so the
// disk's syncs overlap each other and the next downloads; each item is
// reported (journal entry, Success or Skip, then the next item's Begin) only
// after every item before it, so hooks and journal keep plan order. A finish
// that fails stops the reporting there until the copy task has run that
// item's retries.
struct finishLine {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::unique_ptr<finishing>> items;
  bool blocked = false;               // the oldest item's finish failed
  std::shared_ptr<hookGate> next;     // the gate of the download after the newest item
  std::optional<Context> interrupt;   // that download, broken off when a finish fails
  std::vector<std::unique_ptr<finishing>> retired;  // reported; their tasks are joined by the copy task
};

// Finishes in flight per copy task, and the listed bytes of those not yet
// finished (their writers may still hold chunks): beyond either, the copy
// task waits before it hands over another. One is always allowed.
constexpr size_t kFinishesInFlight = 16;
constexpr int64_t kFinishBytesInFlight = 32 << 20;
// The files a copy task announces to a device that reads ahead: the one it
// reads now and those after it.
constexpr size_t kReadAheadFiles = 33;

// What a copy task announced last: plan indexes and files, its current job's
// first; the plan items before `scanned` were looked at; `cut` when a file
// that resumes from its part file ended the list.
struct aheadList {
  std::deque<std::pair<size_t, readAheadFile>> files;
  size_t scanned = 0;
  bool cut = false;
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

  // Takes the jobs one by one. The finishes of downloaded copies overlap
  // each other and the downloads of the next items (finishLine). A finish
  // that fails counts as that item's attempt: the download under way is
  // broken off (on a resumable device it goes on from its part file later,
  // and the break does not count as an attempt), and the failed item's
  // remaining retries run, each finishing in place, from their back-off time
  // on, before any later item is reported. Once the run stops, a downloaded
  // copy is left unfinished (its part file kept for a later run): a stop
  // starts nothing new. The task never ends with a finish in flight.
  void copyTask(bool readAhead) {
    finishLine line;
    aheadList ahead;
    while (!runCtx_.done()) {
      copyJob job;
      {
        std::lock_guard lk(st_.mu);
        if (st_.stopped || st_.next >= st_.jobs.size()) break;
        job = std::move(st_.jobs[st_.next++]);
      }
      if (job.it.Skip) {
        std::unique_lock lk(line.mu);
        if (!line.items.empty() || line.blocked) {
          auto f = std::make_unique<finishing>();
          f->job = std::move(job);
          f->skip = true;
          f->done = true;
          line.items.push_back(std::move(f));
          continue;
        }
        lk.unlock();
        std::lock_guard sl(st_.mu);
        skipped(job);
        continue;
      }
      pollLine(line);
      if (readAhead) announceReadAhead(job, ahead);
      auto gate = std::make_shared<hookGate>(hooks_);
      Context download = Context::withCancel(runCtx_);
      bool blocked = false, openNow = false;
      {
        std::lock_guard lk(line.mu);
        blocked = line.blocked;
        openNow = line.items.empty() && !blocked;
        if (!openNow && !blocked) {
          line.next = gate;
          line.interrupt = download;
        }
      }
      if (blocked) settleAll(line);
      if (openNow || blocked) gate->open();
      std::unique_ptr<pendingCopy> ready;
      auto settled = [&] {
        settleAll(line);
        gate->open();
      };
      copyOutcome out = copyWithRetry(job, gate, settled, &ready, download, 0, Error(), &line);
      {
        std::lock_guard lk(line.mu);
        line.interrupt.reset();
      }
      if (ready && runCtx_.done()) {
        // Downloaded, but the run has stopped meanwhile: not finished.
        (void)abandonCopy(*ready, runCtx_.err());
        ready.reset();
        settled();
        break;
      }
      if (ready) {
        makeRoom(line, job.it.File.Size);
        startFinish(line, std::move(job), std::move(ready), gate);
        continue;
      }
      settled();
      if (!account(job, out)) break;
    }
    settleAll(line);
  }

 private:
  // Under the result lock.
  void skipped(const copyJob& job) {
    st_.res.Skipped++;
    st_.res.SkippedBytes += job.it.File.Size;
    if (hooks_.Skip) hooks_.Skip(job.it);
  }

  // Tells a device that reads ahead which files this task reads next: the
  // job's own and the items to copy after it, up to the first that will
  // resume from a part file (that one reads from its offset). The list
  // carries over from one job to the next, so each item's part file is
  // looked for once.
  void announceReadAhead(const copyJob& job, aheadList& list) {
    auto dev = session_->device();
    auto* ahead = dev ? capability<fileReadAhead>(dev) : nullptr;
    if (!ahead) return;
    auto resumes = [](const planItem& it) { return ::access(partialPath(it.Dest).c_str(), F_OK) == 0; };
    {
      std::lock_guard lk(st_.mu);
      const size_t taken = st_.next - 1;  // the job's own index
      while (!list.files.empty() && list.files.front().first < taken) list.files.pop_front();
      if (list.files.empty() || list.files.front().first != taken) {
        list.files.clear();
        list.cut = resumes(job.it);
        if (!list.cut) list.files.emplace_back(taken, readAheadFile{job.it.File.ID, job.it.File.Size});
        list.scanned = st_.next;
      }
      while (!list.cut && list.files.size() < kReadAheadFiles && list.scanned < st_.jobs.size()) {
        const planItem& it = st_.jobs[list.scanned].it;
        if (!it.Skip) {
          if (resumes(it)) {
            list.cut = true;
            break;
          }
          list.files.emplace_back(list.scanned, readAheadFile{it.File.ID, it.File.Size});
        }
        list.scanned++;
      }
    }
    std::vector<readAheadFile> files;
    files.reserve(list.files.size());
    for (const auto& [index, f] : list.files) files.push_back(f);
    ahead->readAhead(files);
  }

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

  void startFinish(finishLine& line, copyJob job, std::unique_ptr<pendingCopy> copy,
                   const std::shared_ptr<hookGate>& gate) {
    auto f = std::make_unique<finishing>();
    f->job = std::move(job);
    f->copy = std::move(copy);
    f->gate = gate;
    finishing* fp = f.get();
    {
      std::lock_guard lk(line.mu);
      if (line.next == gate) line.next = nullptr;
      line.items.push_back(std::move(f));
    }
    // Started after it joined the line: its end reports it.
    fp->task = spawnTask("backup finish", [this, &line, fp] { runFinish(line, *fp); });
  }

  // The finish task: the copy task reports the outcome. A failed finish
  // breaks off the download under way at once.
  void runFinish(finishLine& line, finishing& f) {
    copyOutcome out = finishCopy(*f.copy);
    f.copy.reset();
    std::lock_guard lk(line.mu);
    f.out = out;
    f.done = true;
    if (out.err && line.interrupt) line.interrupt->cancel();
    line.changed.notify_all();
  }

  // From the copy task, between the chunks of a download and between items:
  // reports what finished meanwhile.
  void pollLine(finishLine& line) {
    std::lock_guard lk(line.mu);
    reportReady(line);
  }

  // With the line's mutex held, on the copy task (so the next item's Begin
  // comes from it, as it always does): reports the items at the head of the
  // line that are done, in order, and opens the gate of the item after each.
  // A failed finish stops it and breaks off the download under way.
  void reportReady(finishLine& line) {
    while (!line.items.empty() && !line.blocked && line.items.front()->done) {
      finishing& f = *line.items.front();
      if (!f.skip && f.out.err) {
        line.blocked = true;
        if (line.interrupt) line.interrupt->cancel();
        return;
      }
      {
        // Only now is the copy durable under its final name: the journal
        // entry and Success come after the sync and the rename.
        std::lock_guard sl(st_.mu);
        if (f.skip) {
          skipped(f.job);
        } else {
          succeeded(f.job, f.out.written);
        }
      }
      line.retired.push_back(std::move(line.items.front()));
      line.items.pop_front();
      openAfterHead(line);
    }
  }

  // With the line's mutex held: the gate of the item now at the head of the
  // line (or of the download under way when the line is empty) opens.
  static void openAfterHead(finishLine& line) {
    auto g = line.items.empty() ? line.next : line.items.front()->gate;
    if (g) g->open();
  }

  // The line's oldest item, whose finish failed: its remaining retries run
  // here, each finishing in place; then the reporting goes on.
  void settleFront(finishLine& line) {
    std::unique_ptr<finishing> f;
    {
      std::lock_guard lk(line.mu);
      f = std::move(line.items.front());
      line.items.pop_front();
    }
    if (f->task.joinable()) f->task.join();
    Debugf("finishing the copy failed: {}: {}", f->job.it.Dest, f->out.err);
    copyOutcome out = copyWithRetry(f->job, nullptr, [] {}, nullptr, runCtx_, 1, f->out.err);
    // An ending task is noticed at the top of its loop.
    (void)account(f->job, out);
    std::lock_guard lk(line.mu);
    line.blocked = false;
    openAfterHead(line);
    reportReady(line);
  }

  // Joins the tasks of reported items.
  static void joinRetired(finishLine& line) {
    std::vector<std::unique_ptr<finishing>> done;
    {
      std::lock_guard lk(line.mu);
      done.swap(line.retired);
    }
    done.clear();  // each jthread joins as it goes
  }

  // Waits until every item of the line was reported, running the retries of
  // any whose finish failed.
  void settleAll(finishLine& line) {
    for (;;) {
      std::unique_lock lk(line.mu);
      line.changed.wait(lk, [&] {
        reportReady(line);
        return line.items.empty() || line.blocked;
      });
      if (line.items.empty()) break;
      lk.unlock();
      settleFront(line);
    }
    joinRetired(line);
  }

  // Waits until the line has room for one more finish of `size` bytes.
  void makeRoom(finishLine& line, int64_t size) {
    for (;;) {
      std::unique_lock lk(line.mu);
      auto room = [&] {
        size_t n = 0;
        int64_t bytes = 0;
        for (const auto& f : line.items) {
          if (f->skip || f->done) continue;
          n++;
          bytes += std::max<int64_t>(0, f->job.it.File.Size);
        }
        return n == 0 || (n < kFinishesInFlight && bytes + std::max<int64_t>(0, size) <= kFinishBytesInFlight);
      };
      line.changed.wait(lk, [&] {
        reportReady(line);
        return line.blocked || room();
      });
      if (!line.blocked) break;
      lk.unlock();
      settleFront(line);
    }
    joinRetired(line);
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
                      std::unique_ptr<pendingCopy>* ready, finishLine* line) {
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
      if (line) onRead = [this, line] { pollLine(*line); };
      return downloadCopy(ctx, *dev, it.Dest, onChunk, it.File, *ready, onRead);
    }
    return copyFromDevice(ctx, *dev, it.Dest, onChunk, it.File);
  }

  // One item with its retries, from attempt `from` (a later one when an
  // earlier attempt failed elsewhere, with that error as `last`). `settled`
  // runs after a failed attempt, before any note or wait: the caller's
  // finishes in flight are reported first. The first attempt downloads under
  // `download`, which the failure of that finish ends early; the attempt is
  // then made again once the finish's retries are over, without counting.
  copyOutcome copyWithRetry(const copyJob& job, const std::shared_ptr<hookGate>& gate,
                            const std::function<void()>& settled, std::unique_ptr<pendingCopy>* ready,
                            Context download, int from = 0, Error last = Error(), finishLine* line = nullptr) {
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
      copyOutcome out = copyOne(download, it, gate, ready, line);
      if (!out.err) return out;
      settled();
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
    // A single copy task reads its files one after another: it tells a
    // device that can read ahead which come next.
    const bool readAhead = tasks == 1;
    for (size_t i = 0; i < tasks; i++) {
      running.push_back(spawnTask("backup copy", [&r, readAhead] { r.copyTask(readAhead); }));
    }
  }  // joined here

  std::lock_guard lk(st.mu);
  if (ctx.done()) st.res.Cancelled = true;
  int remaining = st.res.Total - st.res.Copied - st.res.Skipped;
  if (remaining > 0) st.res.Remaining = remaining;
  runCtx.cancel();
  return {st.res, Error()};
}

}  // namespace lumen
