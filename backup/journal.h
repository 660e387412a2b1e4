// The destination journal ".drovelin.json": for every phone file copied into
// a destination folder, the size and time it had and where its copy lies
// below the folder. A repeated backup asks it whether a file is already
// there; other processes sharing the folder are picked up by mergeFromDisk.
// A device path, name or copy path that is not UTF-8 is written with U+FFFD
// and, beside it, its bytes in hex ("pathBytes", "nameBytes", "relBytes"),
// so that it reads back exactly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "frame/statefile.h"
#include "library/media.h"

namespace lumen {

inline constexpr const char* kJournalFileName = ".drovelin.json";

// One value of the journal file.
struct journalEntry {
  int64_t Size = 0;   // as the phone reported it, or the bytes written when it reported none
  int64_t MTime = 0;  // whole seconds since 1970 UTC; 0 when unknown
  std::string Rel;    // the copy's path relative to the destination
  std::string Name;   // the file's name on the phone
  std::string Source; // where the copy came from ("afc")
  bool operator==(const journalEntry&) const = default;
};

// One row of the backup log as the window and the local API show it.
struct journalRecord {
  std::string Name;
  std::string Rel;
  std::string Dest;  // the destination joined with Rel
  int64_t Size = 0;
  int64_t At = 0;    // the entry's mtime
  std::string Source;
  bool Present = false;  // the local copy is still in place
};
void to_json(nlohmann::ordered_json& j, const journalRecord& r);
void to_json(nlohmann::json& j, const journalRecord& r);

// What lookupEntry found.
struct journalHit {
  std::string rel;
  int64_t size = 0;
};

// Whole seconds since 1970 of a listed time; 0 for the unset time.
int64_t unixSeconds(WallTime t);

// One open journal. Holders that may have none keep a null pointer and treat
// it as the absent journal: nothing recorded, nothing found, count 0.
class backupJournal {
 public:
  backupJournal(std::string path, std::string root) : path_(std::move(path)), root_(std::move(root)) {}

  // The recorded copy of a file: by device path first, then by the
  // fingerprint of name and time (a file moved to another roll folder).
  std::optional<journalHit> lookupEntry(const std::string& devPath, const std::string& name, int64_t size,
                                        WallTime mtime) const;
  // Enters or updates a copy at `destPath`; nothing when it lies outside `root`.
  void record(const std::string& devPath, const std::string& name, const std::string& source, int64_t size,
              WallTime mtime, const std::string& destPath, const std::string& root);
  // Writes the file (atomically, through a temporary file) when something changed.
  void save();
  // Takes in entries another process wrote since this one last read or wrote
  // the file; entries in memory win.
  void mergeFromDisk();
  size_t count() const;
  // The backup log's rows whose name contains `query` (ignoring case),
  // dated ones first, newest first; at most `limit`.
  std::vector<journalRecord> records(const std::string& query, int limit) const;

  const std::string& path() const { return path_; }
  const std::string& root() const { return root_; }
  bool dirty() const;
  // A copy of one entry, for tests and diagnostics.
  std::optional<journalEntry> entry(const std::string& devPath) const;

  // Takes in entries read from the file; an entry already in memory wins.
  void absorb(const std::map<std::string, journalEntry>& read);

 private:

  mutable std::mutex mu_;
  const std::string path_;
  std::map<std::string, journalEntry> entries_;
  const std::string root_;
  std::string modStamp_;
  // Fingerprint -> the device path of the latest entry with it: the key of
  // that entry itself (map nodes stay in place and entries are never
  // removed), so no path is held twice.
  std::map<std::string, const std::string*> byPrint_;
  bool dirty_ = false;
  uint64_t rev_ = 0;
};

using journalPtr = std::shared_ptr<backupJournal>;

// The journal of destination folder `dest`, loaded; a missing or unreadable
// file gives an empty journal. Never fails.
journalPtr openJournal(const std::string& dest);

// The journal file's entries, or nothing when it cannot be read or is not a
// journal (logged). Entries whose "rel" would lead outside the destination
// are dropped as if they were absent.
std::optional<std::map<std::string, journalEntry>> readJournalFile(const std::string& path);

// The journal text as written: two-space indentation, keys in byte order,
// HTML-safe escaping, no final newline.
std::string serializeJournal(const std::map<std::string, journalEntry>& entries);
// The same text handed to `write` in pieces of about 64 KiB; the first
// failed write ends it.
Result<> writeJournalText(const std::map<std::string, journalEntry>& entries, const pieceWriter& write);

// The journal file's stamp: modification time in nanoseconds ":" size; empty
// when it cannot be examined.
std::string journalFileStamp(const std::string& path);

// The fingerprint of a file: trimmed lower-cased name, NUL, seconds; empty
// for an empty name or an unknown time.
std::string journalFingerprint(const std::string& name, int64_t seconds);

// True when `path` is a regular file (links followed) of exactly `size` > 0 bytes.
bool sameSize(const std::string& path, int64_t size);

// `rel` names a place strictly inside the destination folder.
bool relInside(const std::string& rel);

}  // namespace lumen
