// The destination journal as the session sees it: cached per destination,
// the marks of files already backed up, and the folder of a record.
#include <nlohmann/json.hpp>

#include "service/records.h"

#include <filesystem>

#include <fmt/format.h>

#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/numbers.h"
#include "service/server.h"

namespace fs = std::filesystem;

namespace lumen {

// One journal is cached at a time, so going from A to B and back opens A again. The exclusive lock
// is held while opening, so two callers cannot open the same destination at once.
journalPtr journalFor(Server& s, const std::string& dest) {
  std::unique_lock l(s.records.journalMu);
  if (dest.empty()) {
    s.records.journal.reset();
    s.records.journalDest.clear();
    return nullptr;
  }
  // A null journal is also retried here, even when the destination has not changed.
  if (!s.records.journal || s.records.journalDest != dest) {
    s.records.journal = openJournal(dest);
    s.records.journalDest = dest;
  }
  return s.records.journal;
}

void markBackedUp(Server& s, std::vector<MediaFile>& files) {
  if (files.empty()) return;
  std::string dest;
  journalPtr journal;
  {
    // Path and journal are copied under one lock so that they belong together. It is released
    // before the loop, whose size checks touch the disk.
    std::shared_lock l(s.records.journalMu);
    dest = s.records.journalDest;
    journal = s.records.journal;
  }
  if (!journal || dest.empty()) return;
  for (auto& f : files) {
    if (f.DevPath.empty()) continue;
    auto hit = journal->lookupEntry(f.DevPath, f.Name, f.Size, f.ModTime);
    if (!hit) continue;
    // A journal entry alone is not proof, as the copy may since have been removed or cut short.
    // Files of size 0 are not marked.
    if (f.Size > 0 && sameSize(joinPath(dest, hit->rel), f.Size)) f.BackedUp = true;
  }
}

bool withinDir(const std::string& base, const std::string& path) {
  std::error_code ec;
  // Works on the text of the paths: links are not followed and nothing has to exist. For base
  // "/b", "/b/x" gives "x" and passes, while "/bc" gives "../bc" and fails.
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(base).lexically_normal());
  // Empty when no relative path can be formed, as between an absolute and a relative one.
  if (rel.empty()) return false;
  std::string r = rel.generic_string();
  if (r == ".") return true;
  return r != ".." && !r.starts_with("../");
}

bool isExistingDir(const std::string& path) {
  std::error_code ec;
  // The error-code form returns false on a failure instead of throwing.
  return fs::is_directory(path, ec);
}

Result<std::string> resolveRecordDir(Server& s, const std::string& relIn) {
  std::string dest = trimSpace(s.settingsCopy().Dest);
  if (dest.empty()) return fail(withCode("no_dest", newError("no destination folder")));
  std::string rel = trimSpace(relIn);
  if (rel.empty() || rel[0] == '/' || rel.find("..") != std::string::npos) {
    return fail(newError("rel must be a relative path inside the destination folder"));
  }
  // The added slash anchors the path for normalising and is removed again below: "2024//./a.jpg/"
  // ends up as "2024/a.jpg".
  std::string clean = fs::path("/" + rel).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  clean = clean.substr(1);
  if (clean.empty() || clean == ".") return fail(newError("missing rel"));
  std::string abs = absPath(dest);
  if (abs.empty() || abs[0] != '/') {
    Error cause = newError("cannot make the path absolute");
    return fail(withCodeArgs("bad_dest_path", {{"detail", cause.text()}}, wrap(cause, "invalid destination path")));
  }
  abs = fs::path(abs).lexically_normal().generic_string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::string full = joinPath(abs, clean);
  if (!withinDir(abs, full)) return fail(newError("that record is outside the destination folder"));
  // The search starts at the record's parent. With destination "/b", record "2024/05/a.jpg" and
  // only "/b/2024" present, it steps from "/b/2024/05" up to "/b/2024".
  std::string dir = fs::path(full).parent_path().generic_string();
  while (!isExistingDir(dir)) {
    std::string up = fs::path(dir).parent_path().generic_string();
    // Stops at the file system's root or before leaving the destination.
    if (up == dir || !withinDir(abs, up)) break;
    dir = up;
  }
  return isExistingDir(dir) ? dir : abs;
}

Result<int> parseRecordsLimit(const std::string& text) {
  std::string t = trimSpace(text);
  if (t.empty()) return kRecordsDefaultLimit;
  // Signs and points fail this test, so "-3" and "1.5" are refused, as is "0" further down. "5000"
  // and a number of twenty nines both give 1000.
  const bool digitsOnly = t.find_first_not_of("0123456789") == std::string::npos;
  const std::optional<int64_t> n = digitsOnly ? parseInteger<int64_t>(t) : std::nullopt;
  // A number too large to read is still a whole number above 0.
  if (digitsOnly && !n) return kRecordsMaxLimit;
  if (!n || *n <= 0) return fail(newError(fmt::format("limit must be a positive number, got {}", quote(t))));
  return static_cast<int>(std::min<int64_t>(*n, kRecordsMaxLimit));
}

}  // namespace lumen
