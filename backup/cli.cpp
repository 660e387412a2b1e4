// runCLI: the command-line backup from opening the phone to the exit status.
#include "backup/cli.h"

#include <fmt/format.h>

#include "backup/dest_lock.h"
#include "backup/journal.h"
#include "backup/manifest.h"
#include "frame/console_text.h"
#include "frame/interrupt_watch.h"
#include "frame/backend_hooks.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/statefile.h"
#include "frame/version.h"
#include "library/backup_order.h"
#include "library/edit_index.h"

namespace lumen {
namespace {

// Smallest gap between two redraws of the scan progress line; the scanner may report far more
// often than a console can usefully show.
constexpr Duration kScanDrawEvery = std::chrono::milliseconds(150);

const char* kNoFiles =
    "no matching photos or videos on the device. Please check:\n"
    "  · whether the iPhone is unlocked and you tapped Trust This Computer in the dialog\n"
    "  · whether -list shows the device\n"
    "  · whether you need to point at a start folder manually, e.g. -root \"/Internal Storage/DCIM\"";

// Adds half a second before the integer division, so 1499 ms gives 1 s and 1500 ms gives 2 s.
Duration roundToSeconds(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::chrono::seconds((ms + 500) / 1000);
}

// Runs `fn` when the scope ends, whichever way.
template <typename F>
struct atExit {
  F fn;
  ~atExit() { fn(); }
};
// Lets F be deduced from the lambda in the braces, whose type cannot be written out.
template <typename F>
atExit(F) -> atExit<F>;

}  // namespace

// Returns ok for a dry run or for a backup with nothing failed, unread or cut short; other endings
// carry an error. Locals are destroyed in reverse order, so the declaration order here is also the
// shutdown order: manifest, device, interrupt watch, destination lock. Keep it when adding a
// resource.
Result<> runCLI(const Filter& filter, const Layout& layout, const options& o, const cliEnv& env) {
  consoleOut out = env.out ? env.out : stdioOut(stdout);
  Clock& clock = env.engine.clock ? *env.engine.clock : systemClock();

  std::string dest = absPath(trimSpace(o.dest));
  if (dest.empty() || dest[0] != '/') {
    return fail(wrap(errorf("cannot resolve {}", quote(o.dest)), "cannot resolve the destination folder"));
  }
  if (auto r = makeDirs(dest, 0755); !r) return fail(wrap(r.error(), "cannot create the destination folder"));
  // Held until the run ends; a dry run writes nothing and needs none.
  destinationLock destLock;
  // Both steps come before the phone is opened, so a failure here ends the run without touching
  // the device.
  if (!o.dryRun) {
    destLock = TRY(lockDestination(dest));
    TRY(checkJournalName(dest));
  }

  // Released last: the interrupt handler outlives the device and the manifest.
  std::optional<interruptWatch> watch;
  // A caller that passes its own context keeps control of cancellation, and no interrupt watch is
  // set up here.
  if (!env.ctx) watch.emplace(Context::background());
  const Context ctx = env.ctx ? *env.ctx : watch->context();

  out(fmt::format("LumenBox v{}\n", kVersion));
  // The device library fills in edited versions unless the caller brings its own.
  const markEditedFn markFn = env.markEdited ? env.markEdited : markEditedFn(markEdited);

  auto openFn = env.openDevice;
  if (!openFn) {
    openFn = [](const Context&, const std::string& filter) -> Result<std::shared_ptr<Device>> {
      auto& h = hooks();
      // An unset hook is turned into an error here, because calling an empty std::function would
      // throw.
      if (!h.openDevice) return fail(hookMissing("openDevice"));
      return h.openDevice(filter);
    };
  }
  std::shared_ptr<Device> dev = TRY(openFn(ctx, o.device));
  // Registered only once the open succeeded, so the early returns above have nothing to close,
  // while each return below closes the session.
  atExit closeDevice{[&] { dev->Close(); }};

  DeviceInfo info = dev->Info();
  // The phone names itself: what it says is shown escaped.
  out(fmt::format("device: {} ({})\n", consoleSafe(info.DisplayName()), consoleSafe(info.Description)));
  if (!info.Model.empty()) out(fmt::format("model: {}\n", consoleSafe(info.Model)));
  out(fmt::format("destination: {}\n", consoleSafe(dest)));
  out("scanning the device…\n");

  TimePoint scanStart = clock.now();
  bool drewProgress = false;
  TimePoint lastProgress{};
  ScanProgress progress = [&](int folders, int files, const std::string&) {
    if (o.quiet) return;
    TimePoint now = clock.now();
    // The first report is drawn at once; later ones wait for the interval. The flag also tells the
    // code after the scan whether there is a line to wipe.
    if (drewProgress && now - lastProgress < kScanDrawEvery) return;
    drewProgress = true;
    lastProgress = now;
    // A carriage return moves the cursor back without erasing, so the trailing spaces cover what a
    // slightly longer line left behind.
    out(fmt::format("\r  scanned {} folders, {} files…{}", folders, files, std::string(10, ' ')));
  };
  // Folders the phone refuses to list are reported, and the rest of the
  // phone is still backed up; the run then cannot count as complete.
  std::vector<Error> unreadable;
  // Called on the spot so that both kinds of scan yield one result. A device with the
  // partialScanner capability reports refused folders through the callback, which collects them
  // for the messages and the final status.
  auto scanned = [&] {
    if (auto* partial = capability<partialScanner>(dev)) {
      return partial->scanReadable(ctx, o.root, filter, progress,
                                   [&](const std::string&, const Error& err) { unreadable.push_back(err); });
    }
    return dev->Scan(ctx, o.root, filter, progress);
  }();
  // Wiped before the result is checked, so an error or a list of unread folders starts on a blank
  // row.
  if (drewProgress && !o.quiet) out("\r" + std::string(56, ' ') + "\r");
  if (!scanned) return fail(wrap(scanned.error(), "scanning the device failed"));
  for (const auto& err : unreadable) out(fmt::format("  ✗ {}\n", consoleSafe(err.text())));
  std::vector<MediaFile> files = orderForBackup(*scanned, o.root);
  // Tested before the plain empty case: the general hints would hide that folders were found but
  // refused.
  if (files.empty() && !unreadable.empty()) {
    return fail(errorf("no photos or videos could be listed: {} folder(s) on the device could not be read",
                       unreadable.size()));
  }
  if (files.empty()) return fail(newError(kNoFiles));

  int photos = 0, videos = 0;
  int64_t total = 0;
  for (const auto& f : files) {
    if (f.Kind.isPhoto()) photos++;
    if (f.Kind.isVideo()) videos++;
    total += f.Size;
  }
  out(fmt::format("scan finished in {}: {} photos, {} videos, {} total\n",
                  formatDuration(roundToSeconds(clock.now() - scanStart)), photos, videos, humanBytes(total)));

  if (o.dryRun) {
    // Edited versions are filled in before planning, so that the plan can take them into account.
    if (o.edited) markFn(ctx, *dev, files);
    auto items = buildPlan(files, dest, layout, o.overwrite, nullptr, o.edited);
    std::string text = "\n[dry-run] plan (nothing will be written):\n";
    for (const auto& it : items) {
      text += fmt::format("  [{}] {}\n          ← {}\n", it.Skip ? "skip" : "copy", consoleSafe(it.Dest),
                          consoleSafe(it.File.ID));
    }
    out(text);
    return ok();
  }

  std::unique_ptr<manifestWriter> manifest;
  // Opened only after the scan found files and the dry run has returned; a manifest that cannot be
  // opened ends the run before anything is copied.
  if (!o.manifest.empty()) manifest = TRY(newManifestWriter(o.manifest));
  // Closed first when the run ends.
  atExit closeManifest{[&] {
    if (manifest) manifest->Close();
  }};

  bool tty = env.tty ? *env.tty : isTerminal(stdout);
  Reporter rep(out, tty, o.quiet, clock);
  BackupHooks hooks = rep.Hooks();
  // The reporter's callbacks are copied out first because the wrappers replace those same members;
  // calling through hooks.Skip inside its own wrapper would recurse without end. Each wrapper
  // updates the console, then writes its row. These three hooks run under the run's result lock,
  // so rows are not written concurrently.
  if (manifest) {
    auto skip = hooks.Skip;
    auto success = hooks.Success;
    auto failed = hooks.Fail;
    // A plain pointer is enough: the unique_ptr above outlives the run that calls these hooks.
    manifestWriter* m = manifest.get();
    hooks.Skip = [skip, m](const planItem& it) {
      skip(it);
      m->Write("skipped", "", it);
    };
    hooks.Success = [success, m](const planItem& it, int64_t n) {
      success(it, n);
      m->Write("copied", "", it);
    };
    hooks.Fail = [failed, m](const planItem& it, const Error& err) {
      failed(it, err);
      m->Write("failed", err.text(), it);
    };
  }

  BackupOptions bo;
  bo.Dest = dest;
  bo.Layout = layout;
  bo.Overwrite = o.overwrite;
  // Limited while still a long long, so narrowing to int cannot overflow: -1 becomes 0 and 5000000
  // becomes 1000000.
  bo.Retry = static_cast<int>(std::clamp<long long>(o.retry, 0, 1000000));
  bo.IncludeEdited = o.edited;
  bo.Journal = openJournal(dest);
  auto session = std::make_shared<deviceSession>(dev);
  // env is const, so the marking function is filled in on a copy; one already set in the engine
  // settings wins over markFn.
  backupEnv benv = env.engine;
  if (!benv.markEdited) benv.markEdited = markFn;
  backupOutcome run = executeBackup(ctx, session, std::move(files), bo, hooks, benv);
  // Set when the run never started for lack of room, so there is no result to summarise.
  if (run.err) return fail(run.err);

  // Printed ahead of the status checks below, so an interrupted or aborted run still shows what it
  // achieved.
  rep.Summary(run.result);
  if (!unreadable.empty()) {
    out(fmt::format("incomplete: {} folder(s) on the device could not be read; the files in them were not backed "
                    "up\n",
                    unreadable.size()));
  }
  // Checked before the other outcomes, so a run the user stopped is reported as interrupted even
  // if files had failed by then.
  if (ctx.done()) return fail(newError(kInterruptedByUser));
  // Only a complete run reports success, so scripts and schedulers notice a
  // backup that left files behind.
  if (run.result.Aborted) {
    return fail(errorf("the backup was stopped after repeated losses of the device session; {} file(s) not copied",
                       run.result.Remaining));
  }
  std::string unreadText = fmt::format("{} folder(s) on the device could not be read", unreadable.size());
  // Both problems go into one message. With 3 failures and 2 unread folders it reads "3 file(s)
  // could not be copied; run again to retry them; 2 folder(s) on the device could not be read".
  if (run.result.Failed > 0) {
    std::string text = fmt::format("{} file(s) could not be copied; run again to retry them", run.result.Failed);
    if (!unreadable.empty()) text += "; " + unreadText;
    return fail(newError(text));
  }
  if (!unreadable.empty()) return fail(newError(unreadText + ", so the backup is not complete"));
  return ok();
}

// A bad filter or layout is returned before the destination or the phone is touched.
Result<> runCLIMode(const options& o, const std::string& layoutText) {
  Filter filter = TRY(newFilter(o.mode, o.ext));
  parsedLayout pl = parseLayout(layoutText);
  if (pl.err) return fail(pl.err);
  return runCLI(filter, pl.layout, o);
}

}  // namespace lumen
