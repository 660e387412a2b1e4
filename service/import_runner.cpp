// The import runner: one job at a time on a task of its own, its progress
// record, the engine's callbacks turned into "progress" and "log" events,
// and the plans an import request names.
#include "service/import_runner.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backup/dest_lock.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/statefile.h"
#include "frame/format.h"
#include "library/backup_order.h"
#include "library/edit_index.h"
#include "service/server.h"
#include "worker/worker.h"

namespace lumen {
namespace {

// Runs one import at a time on its own thread and reports it as events. start reserves the runner,
// locks the destination, resets the record and launches run, which gets the files from the plan,
// passes them to executeBackup and records the result. The engine's hooks change the record under
// mu_, and the view is published after the lock is released. Three flags mark the stages:
// starting_ during the disk work, running_ until the result is recorded, and taskBusy_ until the
// last event is out; ended_ wakes whoever waits on them.
std::string timeText(sysTime t) {
  return rfc3339Nano(t, localOffsetAt(t));
}

int64_t millisBetween(sysTime a, sysTime b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// A job whose scan skipped folders the phone refused to list is not a
// complete import: the result names those folders among its failure lines,
// after the engine's stop message (when it stopped itself) and before the
// files' lines, within the same limit of lines.
void withUnreadableFolders(BackupResult& r, const std::vector<std::string>& folders) {
  // With Errors {stop, a, b}, Aborted set and folders {x}, the result is {stop, x, a, b}. The cut
  // below takes lines from the end, so file lines go first.
  auto at = r.Errors.begin() + (r.Aborted && !r.Errors.empty() ? 1 : 0);
  r.Errors.insert(at, folders.begin(), folders.end());
  if (r.Errors.size() > kImportErrorLines) r.Errors.resize(kImportErrorLines);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ImportProgress& p) {
  j = nlohmann::ordered_json::object();
  j["running"] = p.Running;
  j["phase"] = p.Phase;
  j["scanDirs"] = p.ScanDirs;
  j["scanFiles"] = p.ScanFiles;
  j["scanPath"] = p.ScanPath;
  j["total"] = p.Total;
  j["done"] = p.Done;
  j["skipped"] = p.Skipped;
  j["failed"] = p.Failed;
  j["totalBytes"] = p.TotalBytes;
  j["doneBytes"] = p.DoneBytes;
  j["current"] = p.Current;
  j["currentSize"] = p.CurrentSize;
  j["currentDone"] = p.CurrentDone;
  j["startedAt"] = timeText(p.StartedAt);
  j["finishedAt"] = timeText(p.FinishedAt);
  // Result, paused, its reason, errors and links are left out when unset or empty, so a reader
  // must take a missing key as none. The times are written even when they are zero.
  if (p.Result) j["result"] = *p.Result;
  if (p.Paused) j["paused"] = true;
  if (!p.PausedReason.empty()) j["pausedReason"] = p.PausedReason;
  j["pausedSince"] = timeText(p.PausedSince);
  j["elapsedMs"] = p.Elapsed;
  j["speed"] = p.Speed;
  if (!p.Errors.empty()) j["errors"] = p.Errors;
  if (!p.Links.empty()) {
    auto links = nlohmann::ordered_json::array();
    for (const auto& l : p.Links) {
      links.push_back({{"key", l.Key}, {"label", l.Label}, {"files", l.Files}, {"bytes", l.Bytes}, {"speed", l.Speed}});
    }
    j["links"] = std::move(links);
  }
}

std::string fileLabel(const MediaFile& f) {
  if (!f.Name.empty()) return f.Name;
  // Without a name the last part of the device path serves: "/DCIM/a.jpg" gives "a.jpg", and a
  // path without a slash is used whole.
  auto slash = f.DevPath.rfind('/');
  return slash == std::string::npos ? f.DevPath : f.DevPath.substr(slash + 1);
}

importRunner::importRunner(eventBus& bus, std::function<void()> onFinish)
    : bus_(bus), onFinish_(std::move(onFinish)) {}

importRunner::~importRunner() {
  {
    std::lock_guard l(mu_);
    onFinish_ = nullptr;  // what it refreshes may already be gone
  }
  stop();
  // The task works on this object's members, so they must not be destroyed before it has ended.
  if (task_.joinable()) task_.join();
}

Result<> importRunner::start(const std::shared_ptr<deviceWorker>& w, BackupOptions opts, importPlan plan) {
  {
    std::unique_lock l(mu_);
    if (running_ || starting_) return fail(withCode("import_running", newError("an import is already running")));
    // The previous job has ended (running_ is false); its task may still be
    // publishing its last progress, which takes the lock, so that is waited
    // for with the lock let go.
    ended_.wait(l, [this] { return !taskBusy_; });
    // Checked again because the wait lets go of mu_, and another start may have got in meanwhile.
    if (running_ || starting_) return fail(withCode("import_running", newError("an import is already running")));
    starting_ = true;
  }
  // One run at a time owns a destination, window or command line: the lock
  // is held by the job's task until the job has saved its journal. A folder
  // that cannot be made is left to the job, which reports it. Both are disk
  // work, done outside mu_ so that progress reads never wait on the disk;
  // starting_ keeps a second start out meanwhile.
  destinationLock destLock;
  Error destErr;
  if (makeDirs(opts.Dest, 0755)) {
    auto locked = lockDestination(opts.Dest);
    if (locked) {
      destLock = std::move(*locked);
    } else {
      destErr = withCode("dest_busy", locked.error());
    }
  }
  std::unique_lock l(mu_);
  // Cleared in the same lock hold that sets running_ and taskBusy_ below, so no other thread finds
  // the runner free in between.
  starting_ = false;
  if (destErr) {
    // stopAndWait also waits for starting_ to clear, so a start that gives up has to wake it.
    ended_.notify_all();
    return fail(destErr);
  }
  // The previous job has ended (running_ is false), so this join is short.
  if (task_.joinable()) task_.join();
  Context ctx = Context::withCancel(Context::background());
  // cancel_ and the task's ctx are copies of one context: cancelling the one ends the other.
  cancel_ = ctx;
  running_ = true;
  taskBusy_ = true;
  // Drops the last job's device, so its link counters do not show up in this job's progress.
  worker_.reset();
  // A parallel count of zero or less means the caller has no preference. This must be settled
  // before opts is moved into the task, where run also uses it to choose the kind of hooks.
  if (opts.Parallel <= 0) opts.Parallel = w->downloadConcurrency();
  prog_ = ImportProgress{};
  prog_.Running = true;
  prog_.Phase = plan.NeedsScan ? "scanning" : "copying";
  prog_.StartedAt = std::chrono::system_clock::now();
  errors_.clear();
  unreadableCount_ = 0;
  unreadableLines_.clear();
  lastBytes_ = {};
  // Taken before the task exists, so the first event shows the starting state however fast the job
  // moves.
  ImportProgress view = viewLocked();
  // The lambda is mutable so that options, plan and destination lock can be moved on into run. The
  // lock travels with the task and not with this call, which returns while the job is still
  // running.
  task_ = std::jthread([this, ctx, w, opts = std::move(opts), plan = std::move(plan),
                        destLock = std::move(destLock)]() mutable {
    auto parts = workerBackupSession(w);
    {
      // The session's device is the job's own, whose link counters feed `links`.
      std::lock_guard l(mu_);
      worker_ = parts.dev;
    }
    auto session = std::make_shared<deviceSession>(parts.dev, parts.revive, parts.waitRevive);
    run(ctx, parts.dev, session, std::move(opts), std::move(plan), std::move(destLock));
  });
  l.unlock();
  bus_.publish("progress", nlohmann::ordered_json(view));
  return ok();
}

void importRunner::stop() {
  std::optional<Context> c;
  {
    std::lock_guard l(mu_);
    // The context is copied under the lock and cancelled outside it, because cancelling may run
    // callbacks on this thread, and one that needed mu_ would deadlock.
    c = cancel_;
  }
  if (c) c->cancel();
}

void importRunner::stopAndWait() {
  stop();
  std::unique_lock l(mu_);
  // Waits on taskBusy_ and not running_, so on return the job's last progress event has been
  // published too.
  ended_.wait(l, [this] { return !taskBusy_ && !starting_; });
}

ImportProgress importRunner::snapshot() {
  std::lock_guard l(mu_);
  return viewLocked();
}

// The caller must hold mu_. Elapsed time, speed, error lines and links are worked out on the copy,
// so prog_ itself does not carry them.
ImportProgress importRunner::viewLocked() {
  ImportProgress v = prog_;
  if (v.StartedAt != sysTime{}) {
    sysTime end = v.Running ? std::chrono::system_clock::now() : v.FinishedAt;
    // Wall-clock times can step backwards, so a negative span counts as zero. Time spent paused is
    // included.
    v.Elapsed = std::max<int64_t>(0, millisBetween(v.StartedAt, end));
  }
  // An average over the whole run in bytes per second: 5,000,000 bytes in 2,000 ms gives
  // 2,500,000. The check avoids dividing by zero in the first millisecond.
  v.Speed = v.Elapsed > 0 ? v.DoneBytes * 1000 / v.Elapsed : 0;
  v.Errors = errors_;
  if (v.Running && worker_) {
    auto link = [&](const char* key, const char* label, int64_t files, int64_t bytes) {
      // A link that has carried nothing yet is left out of the list.
      if (bytes <= 0 && files <= 0) return;
      v.Links.push_back({key, label, files, bytes, v.Elapsed >= 1 ? bytes * 1000 / v.Elapsed : 0});
    };
    link("usb", "USB", worker_->linkUsbFiles.load(), worker_->linkUsbBytes.load());
    link("wifi", "Wi-Fi", worker_->linkWifiFiles.load(), worker_->linkWifiBytes.load());
  }
  return v;
}

void importRunner::update(const std::function<void(ImportProgress&)>& change) {
  ImportProgress view;
  {
    std::lock_guard l(mu_);
    // The change runs with mu_ held, so it must not call a method of the runner that takes the
    // lock, such as addError or snapshot.
    change(prog_);
    view = viewLocked();
  }
  bus_.publish("progress", nlohmann::ordered_json(view));
}

void importRunner::pushBytes(const std::function<void(ImportProgress&)>& change) {
  std::optional<ImportProgress> view;
  {
    std::lock_guard l(mu_);
    change(prog_);
    auto now = std::chrono::steady_clock::now();
    // Only the publishing is limited, not the counting: each change is applied, and a view held
    // back here is made up for by the next event, which carries the full totals. An empty
    // lastBytes_ lets a job's first report through at once.
    if (lastBytes_ == std::chrono::steady_clock::time_point{} || now - lastBytes_ >= kBytesPublishEvery) {
      lastBytes_ = now;
      view = viewLocked();
    }
  }
  if (view) bus_.publish("progress", nlohmann::ordered_json(*view));
}

void importRunner::addError(const std::string& line) {
  std::lock_guard l(mu_);
  errors_.push_back(line);
  // Drops from the front, so the newest lines stay.
  if (errors_.size() > kImportErrorLines) errors_.erase(errors_.begin(), errors_.end() - kImportErrorLines);
}

void importRunner::publishLog(const std::string& line) {
  bus_.publish("log", nlohmann::ordered_json(line));
}

void importRunner::logStep(int done, int total, const char* mark, const MediaFile& f, const char* word) {
  publishLog(fmt::format("[{}/{}] {} {} · {} · {}", done, total, mark, fileLabel(f), humanBytes(f.Size), word));
}

void importRunner::reportScan(int dirs, int files, const std::string& path) {
  // Scan reports can come in quick succession, so they go through the same limit as the byte
  // counts.
  pushBytes([&](ImportProgress& p) {
    p.ScanDirs = dirs;
    p.ScanFiles = files;
    p.ScanPath = path;
  });
}

void importRunner::reportUnreadable(const std::string& path, const Error& err) {
  Debugf("import: the device will not list {}; its files are not imported", quote(path));
  std::string line = err.text();  // the phone's answer, naming the folder
  {
    std::lock_guard l(mu_);
    // The count goes on past the line limit, since run needs to know how many folders were refused
    // and not just which lines were kept.
    ++unreadableCount_;
    if (unreadableLines_.size() < kImportErrorLines) unreadableLines_.push_back(line);
  }
  // addError takes mu_ itself, which is why the block above has to end first.
  addError(line);
  // Changes nothing, but publishes at once a view that includes the new error line, past the limit
  // that pushBytes applies.
  update([](ImportProgress&) {});
  publishLog("✗ " + line);
}

// The hooks capture this and are called during the job; the destructor's join keeps the runner
// alive for them. `multi` says that several files may be copied at the same time.
BackupHooks importRunner::hooks(bool multi) {
  BackupHooks h;
  // Counters right after a change, read under the same lock, for the log lines.
  auto counted = [this](const std::function<void(ImportProgress&)>& change) {
    int done = 0, total = 0;
    update([&](ImportProgress& p) {
      change(p);
      done = p.Done;
      total = p.Total;
    });
    // The locals captured by reference are already filled in, because update runs its change
    // before it returns.
    return std::pair{done, total};
  };
  h.Start = [this](int items, int64_t bytes) {
    update([&](ImportProgress& p) {
      p.Total = items;
      p.TotalBytes = bytes;
    });
  };
  h.Begin = [this, multi](const planItem& item, int, int) {
    update([&](ImportProgress& p) {
      // With parallel copies there is no single current file, so the name stays empty, and the
      // Bytes hook then leaves CurrentDone alone.
      p.Current = multi ? std::string() : item.File.Name;
      p.CurrentSize = multi ? 0 : item.File.Size;
      p.CurrentDone = 0;
    });
  };
  h.Bytes = [this](int64_t n) {
    pushBytes([&](ImportProgress& p) {
      // n is the amount since the last call, not a running total.
      p.DoneBytes += n;
      if (!p.Current.empty()) p.CurrentDone += n;
    });
  };
  h.Skip = [this, counted](const planItem& item) {
    auto [done, total] = counted([](ImportProgress& p) {
      // Done counts skipped and failed files as well as copied ones, so the number copied is Done
      // minus Skipped minus Failed.
      p.Done++;
      p.Skipped++;
      p.CurrentSize = p.CurrentDone = 0;
    });
    logStep(done, total, "–", item.File, "already exists, skipped");
  };
  h.Success = [this, counted](const planItem& item, int64_t) {
    auto [done, total] = counted([](ImportProgress& p) {
      p.Done++;
      p.CurrentSize = p.CurrentDone = 0;
    });
    logStep(done, total, "✓", item.File, "copied");
  };
  h.Fail = [this, counted](const planItem& item, const Error& err) {
    auto [done, total] = counted([](ImportProgress& p) {
      p.Done++;
      p.Failed++;
      p.CurrentSize = p.CurrentDone = 0;
    });
    addError(fmt::format("{}：{}", fileLabel(item.File), err.text()));
    publishLog(fmt::format("[{}/{}] ✗ {}：{}", done, total, fileLabel(item.File), err.text()));
  };
  h.Note = [this](const std::string& text) { publishLog(text); };
  h.Pause = [this](const std::string& reason) {
    update([&](ImportProgress& p) {
      // A second pause keeps the reason and start time of the first, so pausedSince covers the
      // whole break.
      if (p.Paused) return;
      p.Paused = true;
      p.PausedReason = reason;
      p.PausedSince = std::chrono::system_clock::now();
    });
  };
  h.Resume = [this] {
    update([](ImportProgress& p) {
      if (!p.Paused) return;
      p.Paused = false;
      p.PausedReason.clear();
      p.PausedSince = {};
    });
  };
  return h;
}

void importRunner::run(Context ctx, std::shared_ptr<workerDevice> dev, std::shared_ptr<deviceSession> session,
                       BackupOptions opts, importPlan plan, destinationLock destLock) {
  Error jobErr;
  BackupResult result;
  // This either scans the device, which can take long, or returns a list fixed when the plan was
  // made. The scan callbacks feed reportScan and reportUnreadable, so the count of refused folders
  // is read only afterwards.
  auto files = plan.Files(ctx, *session->device());
  int refused = 0;
  {
    std::lock_guard l(mu_);
    refused = unreadableCount_;
  }
  // The order of these cases matters: a cancelled scan may come back with an empty list, and
  // without the ctx check before the empty ones it would be reported as no media found.
  if (!files) {
    jobErr = files.error();
  } else if (ctx.done()) {
    jobErr = ctx.err();
  } else if (files->empty() && refused > 0) {
    jobErr = withCode("no_media", errorf("no photos or videos could be listed: {} folder(s) on the device could "
                                         "not be read",
                                         refused));
  } else if (files->empty()) {
    jobErr = withCode("no_media", newError("no photos or videos found"));
  } else {
    update([&](ImportProgress& p) {
      p.Phase = "copying";
      // Set from the real list, so the copying phase has a total even before the engine's Start
      // hook reports one.
      p.Total = static_cast<int>(files->size());
      p.ScanPath.clear();
    });
    backupEnv env;
    // Edits are read on the metadata plane, where the session's own
    // connection may be used.
    auto w = dev->worker().shared();
    env.markEdited = [w](const Context& c, Device&, std::vector<MediaFile>& list) -> int {
      auto n = call<int>(*w, [&c, &list](deviceHolder& h) -> Result<int> {
        auto d = h.device();
        return d ? markEdited(c, *d, list) : 0;
      });
      // If the call fails, the count is zero and the import goes on instead of failing over the
      // edit marks.
      return n ? *n : 0;
    };
    // The list is moved away here, so its size had to be read above.
    auto out = executeBackup(ctx, session, std::move(*files), opts, hooks(opts.Parallel > 1), env);
    result = out.result;
    jobErr = out.err;
  }
  // The journal is saved: the destination is free for the next run, and the
  // finish callback (which reads the journal back) runs before the end is
  // announced, so whoever sees the end sees the refreshed journal.
  destLock = destinationLock();
  std::function<void()> finish;
  {
    std::lock_guard l(mu_);
    // Copied under the lock because the destructor clears it there, then called without the lock,
    // so that a slow refresh does not block progress reads.
    finish = onFinish_;
  }
  if (finish) finish();
  ImportProgress view;
  {
    std::lock_guard l(mu_);
    // running_ and the result change in one lock hold, so no snapshot shows an ended job without
    // its result.
    running_ = false;
    cancel_.reset();
    prog_.Running = false;
    prog_.FinishedAt = std::chrono::system_clock::now();
    // A job can end while paused, for example when it is cancelled, and no Resume hook need
    // follow, so the pause is cleared here.
    prog_.Paused = false;
    prog_.PausedReason.clear();
    prog_.PausedSince = {};
    if (jobErr) {
      BackupResult r;
      // Being stopped is not a failure: either the error is a cancellation itself, or the context
      // has ended and the error is the one it gave. Other errors count as one failure, with a code
      // and arguments for the client.
      if (isCancelError(jobErr) || (ctx.done() && is(jobErr, ctx.err()))) {
        r.Cancelled = true;
      } else {
        auto c = classifyError(jobErr);
        r.Failed = 1;
        r.Errors = {jobErr.text()};
        r.Code = c.code;
        r.Args = c.args;
      }
      prog_.Result = r;
    } else {
      prog_.Result = result;
    }
    // Both branches above have set Result, so it can be dereferenced. The folder lines are added
    // to cancelled and failed jobs as well.
    if (unreadableCount_ > 0) withUnreadableFolders(*prog_.Result, unreadableLines_);
    view = viewLocked();
  }
  bus_.publish("progress", nlohmann::ordered_json(view));
  {
    std::lock_guard l(mu_);
    // Cleared only after the final event is out; otherwise a new job's first event could be
    // overtaken by the old job's last one.
    taskBusy_ = false;
  }
  ended_.notify_all();
}

// `all` wins over `paths`, and `paths` over `ids`; the weaker choices are then ignored. Ids are
// resolved here from the index, while the other two only set up a scan that the job's task runs
// later.
Result<importPlan> newImportPlan(const std::vector<std::string>& ids, const std::vector<std::string>& paths, bool all,
                                 const std::string& root, const std::unordered_map<std::string, MediaFile>& byID,
                                 ScanProgress progress, const Filter& filter, unreadableFolderSink unreadable) {
  importPlan plan;
  std::vector<std::string> scanPaths;
  if (all) {
    scanPaths.push_back(root);
  } else if (!paths.empty()) {
    for (const auto& p : paths) scanPaths.push_back(normalizeDevPath(p));
  } else if (ids.empty()) {
    return fail(withCode("nothing_selected", newError("no items selected")));
  } else {
    std::vector<MediaFile> picked;
    std::vector<MediaFile> registered;
    registered.reserve(byID.size());
    for (const auto& [id, f] : byID) registered.push_back(f);
    for (const auto& id : ids) {
      // Ids that are no longer in the index are passed over: of three ids with one gone, two are
      // picked. Only a selection with no known id is refused as stale.
      if (auto it = byID.find(id); it != byID.end()) picked.push_back(it->second);
    }
    if (picked.empty()) {
      return fail(withCode("stale_selection", newError("selection is stale; reopen the folder and retry")));
    }
    // The groups are built from the whole index and not from the picked files, so a companion the
    // user did not select can be found and added.
    auto pairs = companionGroups(registered);
    auto list = withCompanions(picked, pairs, [&byID](const std::string& id) -> std::optional<MediaFile> {
      if (auto it = byID.find(id); it != byID.end()) return it->second;
      return std::nullopt;
    });
    // The list is captured by value, because byID belongs to the caller and may be gone when the
    // job asks for the files.
    plan.Files = [list](const Context&, Device&) -> Result<std::vector<MediaFile>> { return list; };
    return plan;
  }
  plan.NeedsScan = true;
  plan.Files = [scanPaths, progress, filter, unreadable](const Context& ctx,
                                                        Device& dev) -> Result<std::vector<MediaFile>> {
    std::vector<MediaFile> out;
    // Skipping refused folders needs both a sink to report them to and a device that offers this
    // kind of scan; otherwise the plain Scan is used.
    auto* partial = unreadable ? capability<partialScanner>(&dev) : nullptr;
    for (const auto& p : scanPaths) {
      auto found = partial ? partial->scanReadable(ctx, p, filter, progress, unreadable)
                           : dev.Scan(ctx, p, filter, progress);
      // An error in one path fails the whole plan, and what the earlier paths found is dropped.
      if (!found) return fail(found.error());
      // Files are ordered within each scanned path, and the paths keep the order of the request.
      auto ordered = orderForBackup(*found, p);
      out.insert(out.end(), ordered.begin(), ordered.end());
    }
    return out;
  };
  return plan;
}

importRunner& importRunnerOf(Server& s) {
  // Requests on several threads may ask first at the same time; call_once lets one of them build
  // the runner while the others wait for it.
  std::call_once(s.imports.runnerOnce, [&s] {
    s.imports.runner = std::make_shared<importRunner>(s.bus, [&s] { s.refreshBacked(true); });
    // The raw pointer is valid only as long as s.imports.runner holds the runner.
    s.imports.snapshot = [r = s.imports.runner.get()] { return nlohmann::ordered_json(r->snapshot()); };
  });
  return *s.imports.runner;
}

Error importFiles(Server& s, const std::vector<MediaFile>& files, bool overwrite) {
  Settings cur = s.settingsCopy();
  std::string dest = trimSpace(cur.Dest);
  if (dest.empty()) return withCode("no_dest", newError("no destination folder"));
  if (files.empty()) return withCode("nothing_selected", newError("no items selected"));
  auto layout = parseLayout(cur.Layout);
  if (layout.err) return layout.err;
  if (!s.worker) return errServiceStopped();
  // Done before the journal is copied below, so the job gets the journal as it stands after the
  // refresh.
  s.refreshBacked(true);
  BackupOptions o;
  o.Dest = dest;
  o.Layout = layout.layout;
  o.Overwrite = overwrite;
  o.Retry = 3;
  o.IncludeEdited = true;
  {
    std::shared_lock l(s.records.journalMu);
    o.Journal = s.records.journal;
  }
  importPlan plan;
  // Captured by value because the job goes on after this call has returned.
  plan.Files = [files](const Context&, Device&) -> Result<std::vector<MediaFile>> { return files; };
  auto r = importRunnerOf(s).start(s.worker, std::move(o), std::move(plan));
  // An empty error means that the job has started, not that it has finished; a busy runner or
  // destination comes back as the error.
  return r ? Error() : r.error();
}

}  // namespace lumen
