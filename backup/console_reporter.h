// The console reporter of the command-line backup: one redrawn status line
// on a terminal, one line per started file otherwise, nothing but failures,
// notes and the summary when quiet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "backup/backup.h"
#include "frame/clock.h"

namespace lumen {

// Where the reporter writes; every call is one whole piece of output.
using consoleOut = std::function<void(const std::string&)>;

// A console writer over a stdio stream, flushed after every piece.
consoleOut stdioOut(FILE* f);

// Whether the stream is a character device (a terminal).
bool isTerminal(FILE* f);

// "ETA --:--", or "ETA " and the remaining time (45s, 2m5s, 1h0m7s).
std::string eta(int64_t done, int64_t total, double elapsedSecs);

class Reporter {
 public:
  Reporter(consoleOut out, bool tty, bool quiet, Clock& clock = systemClock());

  // The callbacks that drive this reporter.
  BackupHooks Hooks();
  void Summary(const BackupResult& r);

  // The steps behind the hooks (public for the tests and the manifest wrapper).
  void begin(int total, int64_t bytes);
  void startFile(const std::string& name, int64_t size);
  void addBytes(int64_t n);
  // A copy completed with `written` bytes in all.
  void endFile(int64_t written);
  void skipFile(int64_t size);
  void failFile(const std::string& name, const Error& err);
  void noteLine(const std::string& text);

 private:
  void drawLocked();
  void clearLineLocked();
  std::string lineLocked() const;

  consoleOut out_;
  const bool tty_;
  const bool quiet_;
  Clock& clock_;

  std::mutex mu_;
  int total_ = 0;
  int64_t totalBytes_ = 0;
  int done_ = 0, skipped_ = 0, failed_ = 0;
  int64_t doneBytes_ = 0, skipBytes_ = 0;
  std::string curName_;
  int64_t curSize_ = 0, curDone_ = 0;
  TimePoint started_{}, lastDraw_{};
  size_t lastLen_ = 0;
};

}  // namespace lumen
