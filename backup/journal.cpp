// The destination journal: reading, matching, recording and the atomic save.
#include "backup/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame/hex.h"
#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/number_json.h"
#include "frame/own_file.h"
#include "frame/statefile.h"
#include "frame/utf8.h"

namespace lumen {
namespace {

// A journal larger than this is not a journal this program wrote (a million
// entries fit in far less); reading stops rather than exhausting memory.
constexpr size_t kJournalReadLimit = size_t(1) << 30;

// A JSON string as the standard encoder writes it with HTML-safe escaping:
// <, > and & as \u003c.., U+2028/2029 escaped, bad UTF-8 as U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': out += fmt::format("\\u00{:02x}", c); break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u00{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    utf8Char ch = decodeUTF8(s, i);
    char32_t r = ch.r;
    size_t w = ch.width;
    bool valid = ch.valid;
    if (!valid) {
      out += "\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out += '"';
}

// The name with Unicode white space around it removed.
std::string trimUnicodeSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    utf8Char ch = decodeUTF8(s, b);
    char32_t r = ch.r;
    size_t w = ch.width;
    bool valid = ch.valid;
    // Bytes that are not valid UTF-8 are not white space, so trimming stops there and they stay in
    // the name.
    if (!valid || !isUnicodeSpace(r)) break;
    b += w;
  }
  while (e > b) {
    // Step back to the start of the last character.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) k--;
    // A UTF-8 character has at most four bytes, so k went back at most three from the last one.
    // For a trailing U+3000 (E3 80 80) it stops at E3, the width is 3 and e drops by 3.
    utf8Char ch = decodeUTF8(s, k);
    char32_t r = ch.r;
    size_t w = ch.width;
    bool valid = ch.valid;
    // The decoded character must end exactly at e. After a space followed by a stray 0x80, k lands
    // on the space, whose width of 1 does not reach e, so nothing is cut.
    if (!valid || k + w != e || !isUnicodeSpace(r)) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

bool namesEqualFold(const std::string& a, const std::string& b) { return a == b || lowerName(a) == lowerName(b); }

// An unknown value on either side agrees with anything, so only two known values can conflict:
// size 0 matches a stored 500, but 400 does not. An entry without Rel names no copy and never
// matches. Stored times of 0 or less count as unknown.
bool matchEntry(const journalEntry& e, const std::string& name, int64_t size, int64_t seconds) {
  if (e.Rel.empty()) return false;
  if (!(size <= 0 || e.Size <= 0 || size == e.Size)) return false;
  if (!(seconds == 0 || e.MTime <= 0 || seconds == e.MTime)) return false;
  return name.empty() || e.Name.empty() || namesEqualFold(name, e.Name);
}

// The path of `target` relative to `root`, or nothing when it is not inside.
std::optional<std::string> relativeInside(const std::string& root, const std::string& target) {
  std::string r = cleanPath(root), t = cleanPath(target);
  // An absolute and a relative path cannot be compared without the working directory, so the mix
  // counts as not inside.
  if (r.empty() || t.empty() || (r[0] == '/') != (t[0] == '/')) return std::nullopt;
  // The slash at the end keeps sibling folders apart: "/a/bc" does not start with "/a/b/". The
  // root "/" has its slash already.
  std::string prefix = r == "/" ? r : r + "/";
  // Paths under "." carry no common prefix to strip: the target is its own relative path, unless
  // it is absolute, leads upwards or is the root itself.
  if (r == ".") {
    if (t == "." || t == ".." || t.starts_with("../") || t[0] == '/') return std::nullopt;
    return t;
  }
  if (!t.starts_with(prefix) || t.size() == prefix.size()) return std::nullopt;
  return t.substr(prefix.size());
}

// A null reads as 0, like a missing field. Any other value that does not fit an int64 is an error,
// which makes parseJournal give up the whole journal and not just this entry.
Result<int64_t> intField(const nlohmann::json& v, const char* key) {
  if (v.is_null()) return int64_t(0);
  if (v.is_number()) {
    if (auto n = jsonInteger<int64_t>(v, key)) return *n;
    return fail(errorf("json: cannot unmarshal number {} into field {} of type int64", v.dump(), key));
  }
  return fail(errorf("json: cannot unmarshal {} into field {} of type int64", v.type_name(), key));
}

Result<std::string> textField(const nlohmann::json& v, const char* key) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return fail(errorf("json: cannot unmarshal {} into field {} of type string", v.type_name(), key));
}

Result<std::map<std::string, journalEntry>> parseJournal(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail(newError("invalid JSON"));
  if (!doc.is_object()) return fail(errorf("json: cannot unmarshal {} into a journal", doc.type_name()));
  std::map<std::string, journalEntry> out;
  for (auto& [key, val] : doc.items()) {
    journalEntry e;
    // A null entry is kept with default fields. Its empty Rel keeps it out of matchEntry and
    // records.
    if (val.is_null()) {
      out[key] = e;
      continue;
    }
    if (!val.is_object()) return fail(errorf("json: cannot unmarshal {} into a journal entry", val.type_name()));
    std::string pathHex, relHex, nameHex, sourceHex;
    for (auto& [k, v] : val.items()) {
      // Field names match case-insensitively, as the standard decoder does.
      std::string lk = lowerName(k);
      // When two spellings of a field are present, the one visited last wins. This object type
      // iterates in key order, so "size" overrides "Size". Fields with other names are ignored.
      if (lk == "size") e.Size = TRY(intField(v, "size"));
      else if (lk == "mtime") e.MTime = TRY(intField(v, "mtime"));
      else if (lk == "rel") e.Rel = TRY(textField(v, "rel"));
      else if (lk == "name") e.Name = TRY(textField(v, "name"));
      else if (lk == "source") e.Source = TRY(textField(v, "source"));
      else if (lk == "pathbytes") pathHex = TRY(textField(v, "pathBytes"));
      else if (lk == "relbytes") relHex = TRY(textField(v, "relBytes"));
      else if (lk == "namebytes") nameHex = TRY(textField(v, "nameBytes"));
      else if (lk == "sourcebytes") sourceHex = TRY(textField(v, "sourceBytes"));
    }
    // Text that is not UTF-8 comes back from its bytes (see serializeJournal).
    if (auto raw = rawTextOf(e.Rel, relHex)) e.Rel = std::move(*raw);
    if (auto raw = rawTextOf(e.Name, nameHex)) e.Name = std::move(*raw);
    if (auto raw = rawTextOf(e.Source, sourceHex)) e.Source = std::move(*raw);
    // The key gets the same treatment as the text fields, from the entry's own pathBytes, so that
    // a device path with invalid UTF-8 is looked up by its real bytes. Without usable bytes the
    // key is taken as it stands.
    auto rawKey = rawTextOf(key, pathHex);
    out[rawKey ? *rawKey : key] = std::move(e);
  }
  return out;
}

}  // namespace

int64_t unixSeconds(WallTime t) {
  if (isZeroTime(t)) return 0;
  // Rounds down, not towards zero: half a second before 1970 gives -1, where a plain cast would
  // give 0, the value that stands for an unknown time.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool relInside(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  std::string c = cleanPath(rel);
  // Only a whole ".." component leads outside; a name that merely starts with two dots, such as
  // "..photo", is accepted.
  return c != "." && c != ".." && !c.starts_with("../");
}

// An empty result means there is no usable fingerprint (time unknown, or nothing left of the
// name), and callers must neither store it nor look it up.
std::string journalFingerprint(const std::string& name, int64_t seconds) {
  if (seconds == 0) return "";
  std::string n = lowerName(trimUnicodeSpace(name));
  if (n.empty()) return "";
  // The NUL keeps the name and the digits apart: without it "a1" at second 23 and "a" at second
  // 123 would both give "a123".
  n += '\0';
  n += std::to_string(seconds);
  return n;
}

// A cheap mark of the file's state for mergeFromDisk: 1,700,000,000 s plus 500,000,000 ns and 2048
// bytes give "1700000000500000000:2048". It is empty when the file cannot be examined.
std::string journalFileStamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("{}:{}", ns, static_cast<int64_t>(st.st_size));
}

bool sameSize(const std::string& path, int64_t size) {
  // An unknown size cannot confirm a copy, so it is never reported as the same.
  if (size <= 0) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

// The text is built by hand to fix its layout and field order. Size, mtime and rel are written for
// each entry, name and source only when not empty; parseJournal reads a missing field as its
// default.
std::string serializeJournal(const std::map<std::string, journalEntry>& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, e] : entries) {  // std::map orders keys by bytes
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    appendJSONString(out, key);
    out += ": {\n";
    out += fmt::format("    \"size\": {},\n    \"mtime\": {},\n    \"rel\": ", e.Size, e.MTime);
    appendJSONString(out, e.Rel);
    if (!e.Name.empty()) {
      out += ",\n    \"name\": ";
      appendJSONString(out, e.Name);
    }
    if (!e.Source.empty()) {
      out += ",\n    \"source\": ";
      appendJSONString(out, e.Source);
    }
    // A JSON string holds only UTF-8: text that is not (a phone's file name
    // may be anything) is written with U+FFFD above and, only then, its
    // bytes in hex here, so that it reads back exactly.
    for (auto [field, text] : {std::pair<const char*, const std::string*>{"pathBytes", &key}, {"relBytes", &e.Rel},
                               {"nameBytes", &e.Name}, {"sourceBytes", &e.Source}}) {
      // For a name of the bytes 61 ff, the field above holds "a" and U+FFFD, and this one holds
      // "61ff".
      if (!validUTF8(*text)) out += fmt::format(",\n    \"{}\": \"{}\"", field, hexLower(*text));
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

std::optional<std::map<std::string, journalEntry>> readJournalFile(const std::string& path) {
  // Never through a link, and never blocking on a FIFO or device at the name.
  auto text = readRegularFileLimited(path, kJournalReadLimit);
  if (!text && is(text.error(), errNotRegularFile())) {
    Debugf("cannot read the backup journal; treating this run as a fresh backup: {}", text.error());
  }
  if (!text) return std::nullopt;  // missing or unreadable: silently nothing
  auto parsed = parseJournal(*text);
  if (!parsed) {
    Debugf("cannot read the backup journal; treating this run as a fresh backup: {}", parsed.error());
    return std::nullopt;
  }
  // A "rel" is joined to the destination folder and the result is read,
  // skipped over and shown; one that climbs out of the folder (or is
  // absolute) could make a backup skip a file because of some unrelated file
  // elsewhere, so such entries count as absent.
  for (auto it = parsed->begin(); it != parsed->end();) {
    // Entries with an empty Rel stay: they join to no path, and matchEntry and records pass over
    // them.
    if (!it->second.Rel.empty() && !relInside(it->second.Rel)) {
      Debugf("journal: ignoring the entry of {}: its copy path leads outside the destination", it->first);
      it = parsed->erase(it);
    } else {
      ++it;
    }
  }
  return std::move(*parsed);
}

journalPtr openJournal(const std::string& dest) {
  auto j = std::make_shared<backupJournal>(joinPath(dest, kJournalFileName), dest);
  // When the file gives nothing, the journal starts without its entries and the caller still gets
  // a usable object. absorb leaves dirty_ alone, as what came from the disk needs no saving.
  if (auto read = readJournalFile(j->path())) j->absorb(*read);
  return j;
}

void backupJournal::absorb(const std::map<std::string, journalEntry>& read) {
  std::lock_guard lk(mu_);
  for (const auto& [devPath, e] : read) {
    // What this run recorded is newer than the file, so a reread must not replace it.
    if (entries_.contains(devPath)) continue;  // memory wins
    entries_[devPath] = e;
    if (e.MTime > 0) {
      std::string fp = journalFingerprint(e.Name, e.MTime);
      // Entries sharing a name and time share one fingerprint, which then leads to the one set
      // last.
      if (!fp.empty()) byPrint_[fp] = devPath;
    }
  }
}

void backupJournal::mergeFromDisk() {
  if (path_.empty()) return;
  // Taken before the read on purpose: if the file is replaced in between, the older stamp is
  // remembered and the next merge reads again. A stamp taken afterwards could hide that change.
  std::string stamp = journalFileStamp(path_);
  {
    std::lock_guard lk(mu_);
    if (!stamp.empty() && stamp == modStamp_) return;
  }
  // absorb locks mu_ itself, so the lock must not be held here; lookups also go on while the file
  // is read.
  if (auto read = readJournalFile(path_)) absorb(*read);
  std::lock_guard lk(mu_);
  // Set even when the read failed, so an unreadable file is not parsed again until it changes.
  modStamp_ = stamp;
}

std::optional<journalHit> backupJournal::lookupEntry(const std::string& devPath, const std::string& name,
                                                     int64_t size, WallTime mtime) const {
  int64_t secs = unixSeconds(mtime);
  std::lock_guard lk(mu_);
  if (!devPath.empty()) {
    // A path whose entry does not match (a device may reuse a name for another file) is not the
    // end: the search goes on by fingerprint.
    if (auto it = entries_.find(devPath); it != entries_.end() && matchEntry(it->second, name, size, secs)) {
      return journalHit{it->second.Rel, it->second.Size};
    }
  }
  // Finds a file that has moved on the device by its name and time. Without a known time there is
  // no fingerprint and only the path can match.
  std::string fp = journalFingerprint(name, secs);
  if (fp.empty()) return std::nullopt;
  auto p = byPrint_.find(fp);
  if (p == byPrint_.end()) return std::nullopt;
  auto it = entries_.find(p->second);
  // A fingerprint may be out of date: when a path recorded at second 100 is recorded again at 200,
  // the old one still leads to it. Checking the entry itself rejects such a hit, and a differing
  // known size too.
  if (it == entries_.end() || !matchEntry(it->second, name, size, secs)) return std::nullopt;
  return journalHit{it->second.Rel, it->second.Size};
}

void backupJournal::record(const std::string& devPath, const std::string& name, const std::string& source,
                           int64_t size, WallTime mtime, const std::string& destPath, const std::string& root) {
  if (devPath.empty() || destPath.empty()) return;
  auto rel = relativeInside(root, destPath);
  // A copy outside the root has no relative path to store, so it is not recorded.
  if (!rel) return;
  int64_t secs = unixSeconds(mtime);
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(devPath); it != entries_.end()) {
    const auto& e = it->second;
    // Recording the same copy again leaves dirty_ unset, which spares a rewrite of the file.
    // Source is not compared, so a change in it alone is not recorded.
    if (e.Size == size && e.MTime == secs && e.Rel == *rel && e.Name == name) return;
  }
  entries_[devPath] = journalEntry{size, secs, *rel, name, source};
  std::string fp = journalFingerprint(name, secs);
  if (!fp.empty()) byPrint_[fp] = devPath;
  dirty_ = true;
  rev_++;
}

void backupJournal::save() {
  if (path_.empty()) return;
  std::string text;
  uint64_t rev;
  {
    std::lock_guard lk(mu_);
    if (!dirty_ || entries_.empty()) return;
    text = serializeJournal(entries_);
    // The text and its revision are taken under one lock, so they belong together. The slow write
    // then runs without the lock, and record can go on meanwhile.
    rev = rev_;
  }
  text += '\n';
  // The atomic writer syncs the file before its rename and the folder after
  // it, so a crash never leaves a journal claiming copies the disk lost.
  auto w = writeFileAtomic(path_, text, 0644);
  if (!w) {
    if (is(w.error(), errAtomicRename())) {
      Debugf("journal save failed: {}", w.error());
    } else {
      Debugf("cannot write the journal (destination not writable?): {}", w.error());
    }
    // dirty_ stays set, so a later save tries again.
    return;
  }
  std::string stamp = journalFileStamp(path_);
  std::lock_guard lk(mu_);
  // Remembering the stamp of its own write lets mergeFromDisk skip rereading what is already in
  // memory.
  modStamp_ = stamp;
  // If revision 7 was written while record moved rev_ to 8, the journal stays dirty and the next
  // save writes the newer entry.
  if (rev_ == rev) dirty_ = false;
}

size_t backupJournal::count() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool backupJournal::dirty() const {
  std::lock_guard lk(mu_);
  return dirty_;
}

std::optional<journalEntry> backupJournal::entry(const std::string& devPath) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(devPath);
  if (it == entries_.end()) return std::nullopt;
  // The caller gets a copy, which stays valid after the lock is released.
  return it->second;
}

std::vector<journalRecord> backupJournal::records(const std::string& query, int limit) const {
  if (limit < 1) return {};
  std::vector<journalRecord> rows;
  {
    // The rows are copied under the lock; filtering, sorting and the file checks below work on the
    // copies without holding it.
    std::lock_guard lk(mu_);
    for (const auto& [devPath, e] : entries_) {
      if (e.Rel.empty()) continue;
      journalRecord r;
      r.Name = e.Name.empty() ? baseName(e.Rel) : e.Name;
      r.Rel = e.Rel;
      r.Size = e.Size;
      r.At = e.MTime;
      r.Source = e.Source;
      rows.push_back(std::move(r));
    }
  }
  std::string q = lowerName(trimUnicodeSpace(query));
  // A query of white space alone trims to nothing and keeps all rows.
  if (!q.empty()) {
    std::erase_if(rows, [&](const journalRecord& r) { return lowerName(r.Name).find(q) == std::string::npos; });
  }
  std::stable_sort(rows.begin(), rows.end(), [](const journalRecord& a, const journalRecord& b) {
    bool da = a.At > 0, db = b.At > 0;
    // Rows with an unknown time go last, the others newest first: 0, 200, 300 becomes 300, 200, 0.
    // Equal times fall back to the folded name, then to Rel.
    if (da != db) return da;
    if (a.At != b.At) return a.At > b.At;
    std::string la = lowerName(a.Name), lb = lowerName(b.Name);
    if (la != lb) return la < lb;
    return a.Rel < b.Rel;
  });
  // Cut before the disk is touched: with 10,000 rows and a limit of 50, only 50 files are
  // examined.
  if (rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
  for (auto& r : rows) {
    r.Dest = joinPath(root_, r.Rel);
    struct stat st{};
    if (r.Size > 0) {
      r.Present = sameSize(r.Dest, r.Size);
    } else {
      // Without a known size, anything that exists at the path counts as present, whereas sameSize
      // also demands a regular file of the exact length.
      r.Present = ::stat(r.Dest.c_str(), &st) == 0;
    }
  }
  return rows;
}

// One body for both JSON types keeps their fields the same; ordered_json also keeps this order,
// while json sorts the keys.
template <typename J>
static void recordToJSON(J& j, const journalRecord& r) {
  j = J::object();
  j["name"] = r.Name;
  j["rel"] = r.Rel;
  j["dest"] = r.Dest;
  j["size"] = r.Size;
  j["at"] = r.At;
  if (!r.Source.empty()) j["source"] = r.Source;
  j["present"] = r.Present;
}

void to_json(nlohmann::ordered_json& j, const journalRecord& r) { recordToJSON(j, r); }
void to_json(nlohmann::json& j, const journalRecord& r) { recordToJSON(j, r); }

}  // namespace lumen
