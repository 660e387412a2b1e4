// The console reporter's drawing and its summary.
#include "backup/console_reporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "frame/console_text.h"
#include "frame/format.h"

namespace lumen {
namespace {

constexpr Duration kDrawEvery = std::chrono::milliseconds(80);
constexpr size_t kNameShown = 34;

// Unicode characters (code points) of UTF-8 text; stray bytes count one each.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the top bits 10 and are passed over, so the two bytes of "é"
    // count as one.
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

// The last `n` characters of `s`.
std::string lastRunes(std::string_view s, size_t n) {
  size_t i = s.size();
  size_t seen = 0;
  // Walks back from the end and counts on lead bytes, so the cut falls at the start of a
  // character. A text with fewer than n characters comes back whole.
  while (i > 0 && seen < n) {
    i--;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) seen++;
  }
  return std::string(s.substr(i));
}

// Whole seconds with h, m and s units, larger units left out while zero.
std::string hms(int64_t secs) {
  // For example, 3607 gives 1h0m7s and 125 gives 2m5s; once hours show, zero minutes are kept.
  int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

Duration roundToSeconds(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::chrono::seconds((ms + 500) / 1000);
}

}  // namespace

consoleOut stdioOut(FILE* f) {
  return [f](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    // The status line ends without a newline, so it could sit in the stream's buffer unless
    // flushed.
    std::fflush(f);
  };
}

bool isTerminal(FILE* f) {
  struct stat st{};
  // The null test comes first because fileno needs a valid stream.
  return f && ::fstat(fileno(f), &st) == 0 && S_ISCHR(st.st_mode);
}

std::string eta(int64_t done, int64_t total, double elapsedSecs) {
  // Rules out a zero rate, and so a division by zero below, as well as a finished or unknown
  // total. With 100 of 400 bytes after 15 seconds, the remaining 300 take 45 more: "ETA 45s".
  if (done < 1 || total < 1 || elapsedSecs <= 0 || done >= total) return "ETA --:--";
  double rate = static_cast<double>(done) / elapsedSecs;
  double left = static_cast<double>(total - done) / rate;
  return "ETA " + hms(static_cast<int64_t>(std::llround(left)));
}

Reporter::Reporter(consoleOut out, bool tty, bool quiet, Clock& clock)
    : out_(std::move(out)), tty_(tty), quiet_(quiet), clock_(clock) {}

// The callbacks hold a plain pointer to this reporter, which must outlive the run using them.
// Pause and Resume stay empty and are therefore not called. Each step locks mu_ itself, since
// Begin and Bytes are not covered by the run's result lock.
BackupHooks Reporter::Hooks() {
  BackupHooks h;
  h.Start = [this](int total, int64_t bytes) { begin(total, bytes); };
  h.Begin = [this](const planItem& it, int, int) { startFile(it.File.Name, it.File.Size); };
  h.Bytes = [this](int64_t n) { addBytes(n); };
  h.Skip = [this](const planItem& it) { skipFile(it.File.Size); };
  h.Success = [this](const planItem&, int64_t written) { endFile(written); };
  h.Fail = [this](const planItem& it, const Error& err) { failFile(it.File.Name, err); };
  h.Note = [this](const std::string& text) { noteLine(text); };
  return h;
}

void Reporter::begin(int total, int64_t bytes) {
  std::lock_guard lk(mu_);
  total_ = total;
  totalBytes_ = bytes;
  // Speed, ETA and the summary's duration are measured from here.
  started_ = clock_.now();
}

void Reporter::startFile(const std::string& name, int64_t size) {
  std::lock_guard lk(mu_);
  // The name is only ever shown: it is kept as the terminal may see it.
  curName_ = consoleSafe(name);
  curSize_ = size;
  curDone_ = 0;
  drawLocked();
}

void Reporter::addBytes(int64_t n) {
  std::lock_guard lk(mu_);
  curDone_ += n;
  // Limits redraws while bytes stream in; the start and end of a file draw regardless of the
  // interval.
  if (clock_.now() - lastDraw_ >= kDrawEvery) drawLocked();
}

void Reporter::endFile(int64_t written) {
  std::lock_guard lk(mu_);
  // The whole copy counts once, a resumed part included; the file's bytes
  // leave the current-file figure in the same step.
  doneBytes_ += written;
  curDone_ = 0;
  done_++;
  curName_.clear();
  drawLocked();
}

void Reporter::skipFile(int64_t size) {
  std::lock_guard lk(mu_);
  // Skipped files advance the file counter but not the copied bytes; the new count appears with
  // the next draw.
  done_++;
  skipped_++;
  skipBytes_ += size;
}

void Reporter::failFile(const std::string& name, const Error& err) {
  std::lock_guard lk(mu_);
  done_++;
  failed_++;
  curName_.clear();
  // Bytes of the failed copy are dropped rather than moved to doneBytes_, so the percentage can go
  // back.
  curDone_ = 0;
  // Takes the status line off the row first, so the failure gets its own line; the next draw puts
  // the status back. Failures are written in quiet mode too.
  clearLineLocked();
  out_(fmt::format("  ✗ {}: {}\n", consoleSafe(name), consoleSafe(err.text())));
}

void Reporter::noteLine(const std::string& text) {
  std::lock_guard lk(mu_);
  clearLineLocked();
  out_("  " + consoleSafe(text) + "\n");
}

std::string Reporter::lineLocked() const {
  // Never past the plan's total: a file whose size the plan did not know
  // may bring more bytes than it counted.
  int64_t bytesDone = doneBytes_ + curDone_;
  if (totalBytes_ > 0) bytesDone = std::min(bytesDone, totalBytes_);
  double pct = totalBytes_ > 0 ? static_cast<double>(bytesDone) / static_cast<double>(totalBytes_) * 100 : 0;
  double elapsed = std::chrono::duration<double>(clock_.now() - started_).count();
  // Just after the start the elapsed time is near zero, and dividing by it would give a
  // meaningless speed.
  int64_t speed = elapsed > 0.01 ? static_cast<int64_t>(static_cast<double>(bytesDone) / elapsed) : 0;
  std::string name = curName_;
  // Keeps the end of a long name, where the number and extension usually are: 40 characters become
  // "…" plus the last 33, which is 34 again.
  if (runeCount(name) > kNameShown) name = "…" + lastRunes(name, kNameShown - 1);
  return fmt::format("[{}/{} {:5.1f}%] {:>9}/{:<9} {:>8}/s {}  {}", done_, total_, pct, humanBytes(bytesDone),
                     humanBytes(totalBytes_), humanBytes(speed), eta(bytesDone, totalBytes_, elapsed), name);
}

// The caller must hold mu_.
void Reporter::drawLocked() {
  if (quiet_) return;
  if (tty_) {
    std::string line = lineLocked();
    // Pads a shorter line over the previous one: 90 bytes after 100 get 10 spaces. The padded size
    // is then remembered, so it does not shrink until clearLineLocked resets it.
    if (line.size() < lastLen_) line.append(lastLen_ - line.size(), ' ');
    out_("\r" + line);
    lastLen_ = line.size();
    lastDraw_ = clock_.now();
    return;
  }
  // Without a terminal, the name marks a file not yet announced. It is cleared after printing, so
  // later calls from addBytes and endFile print nothing and each started file gets one line.
  if (curName_.empty()) return;
  out_(fmt::format("[{}/{}] {} ({})\n", done_ + 1, total_, curName_, humanBytes(curSize_)));
  curName_.clear();
}

void Reporter::clearLineLocked() {
  // A zero length means no status line is on screen, so there is nothing to wipe.
  if (!tty_ || lastLen_ == 0) return;
  out_("\r" + std::string(lastLen_, ' ') + "\r");
  lastLen_ = 0;
}

void Reporter::Summary(const BackupResult& r) {
  std::lock_guard lk(mu_);
  clearLineLocked();
  // Totals come from the run's result, not from the reporter's own counters; only the duration is
  // measured here.
  out_(fmt::format("\nfinished in {}, wrote {} (skipped {})\n", formatDuration(roundToSeconds(clock_.now() - started_)),
                   humanBytes(r.CopiedBytes), humanBytes(r.SkippedBytes)));
  out_(fmt::format("result: {} copied, {} skipped, {} failed\n", r.Copied, r.Skipped, r.Failed));
  if (r.Aborted) {
    out_("aborted: the device session was lost. Make sure the phone is unlocked and connected, then run again "
         "(files already exported are not copied twice)\n");
  }
}

}  // namespace lumen
