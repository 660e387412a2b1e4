// The running-instance record: a small file beside the settings file naming
// the window instance that runs now, its local API address (which carries
// the API token, hence owner-only permissions) and its start time. Window
// mode claims it at start, records the API address once it listens and
// removes it at exit; a second instance that finds a live owner reuses it
// instead of starting another session service.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "frame/error.h"

namespace lumen {

// One record. `offset` is the UTC offset (seconds) the start time was
// written with, kept so the start can be shown as its owner wrote it.
struct instanceInfo {
  int PID = 0;
  std::string UIURL;
  std::chrono::system_clock::time_point StartedAt{};
  int offset = 0;

  // The process is alive and, when the address is not blank, it answers.
  bool runningNow() const;
};

class instanceLock {
 public:
  std::string path;                     // instance.json in dataDir; "" when unknown
  instanceInfo self;                    // this process
  bool owned = false;                   // this process created the file
  std::optional<instanceInfo> existing;  // another live owner found at claim time

  // Records the API address and, when owned, rewrites the file through
  // path + ".tmp" (0600) and a rename. Failures are only logged.
  void setUIURL(const std::string& url);
  // Removes the file when owned and it still names this pid and start.
  void release();
};

// "instance.json" in dataDir, or "" when dataDir is unknown.
std::string instanceFilePath();

// Claims the record; never fails (problems are logged and leave it unowned).
instanceLock claimInstance();

// The record at `path`: nothing for a missing, unreadable or unparsable
// file (the last logged) and for a pid of 0 or less.
std::optional<instanceInfo> loadInstance(const std::string& path);

// The record's JSON text: {pid, uiUrl, startedAt}, two-space indentation and
// a final line feed; the start in RFC 3339 with nanoseconds as needed.
std::string encodeInstanceRecord(const instanceInfo& info);

// Writes the record to an open descriptor.
Result<> writeInstanceRecord(int fd, const instanceInfo& info);

// kill(pid, 0) succeeds or is refused for lack of permission.
bool processAlive(int pid);

// An address that does not parse or names no host counts as answering;
// otherwise a TCP connection to its host and port within 500 ms.
bool listeningAt(const std::string& url);

// The notice of a running owner on `out` (standard output by default). The
// API address is shown without its query, so the token never appears.
void reuseRunningInstance(const instanceInfo& other, std::ostream& out);

}  // namespace lumen
