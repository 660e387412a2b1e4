// Edited versions of photos: where the phone keeps an edit, the per-roll
// edit index (one folder read per roll, reused for 300 s), the search of one
// photo's edit folder, and marking listed entries and backup files.
#include "library/edit_index.h"

#include <atomic>

#include "frame/debuglog.h"
#include "frame/task.h"
#include "library/device_afc.h"

namespace lumen {
namespace {

std::string mutationsFolderOf(const std::string& rollName) { return std::string(kMutationsDCIM) + "/" + rollName; }

bool isStatusError(const Error& err) { return as<afcStatusError>(err) != nullptr; }

template <typename T>
void takeFlags(T& e, const editFlags& f) {
  e.EditedID = f.editedID;
  e.EditedSize = f.editedSize;
  e.AdjustID = f.adjustID;
  e.AdjustSize = f.adjustSize;
}

}  // namespace

std::optional<std::string> mutationsRel(std::string_view devPath) {
  constexpr std::string_view kPrefix = "/DCIM/";
  if (!devPath.starts_with(kPrefix)) return std::nullopt;
  std::string_view ext = nameExt(devPath);
  std::string_view rest = devPath.substr(kPrefix.size());
  rest.remove_suffix(std::min(ext.size(), rest.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> rollRel(std::string_view rollPath) {
  constexpr std::string_view kPrefix = "/DCIM/";
  std::string p = normalizeDevPath(rollPath);
  if (!std::string_view(p).starts_with(kPrefix)) return std::nullopt;
  std::string name = p.substr(kPrefix.size());
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  return name;
}

editFlagsResult editFlagsOn(afcClient& conn, const std::string& devPath, int64_t libEditedSize) {
  editFlagsResult out;
  auto rel = mutationsRel(devPath);
  if (!rel) return out;
  const std::string folder = std::string(kMutationsDCIM) + "/" + *rel + "/Adjustments";
  auto names = conn.readDirNames(folder);
  if (!names) {
    // A status answer means the photo has no edit folder: no edit.
    if (!isStatusError(names.error())) out.err = names.error();
    return out;
  }
  editFlags& f = out.flags;
  for (const auto& n : *names) {
    if (n == kAdjustmentsName) f.adjustID = folder + "/" + n;
    if (n == kEditedRenderName) {
      f.editedID = folder + "/" + n;
      f.editedSize = libEditedSize;
    }
  }
  if (!f.adjustID.empty()) {
    // The backup compares the adjustments file with a copy already on disk
    // by its size, so the size is always looked up.
    auto st = conn.stat(f.adjustID);
    if (!st) {
      if (!isStatusError(st.error())) {
        out.err = st.error();
        return out;
      }
      f.adjustID.clear();  // gone since the folder was read
    } else if (st->IsDir) {
      f.adjustID.clear();
    } else {
      f.adjustSize = st->Size;
    }
  }
  if (!f.editedID.empty() && f.editedSize <= 0) {
    auto st = conn.stat(f.editedID);
    if (!st) {
      if (!isStatusError(st.error())) {
        out.err = st.error();
        return out;
      }
      f.editedID.clear();  // gone since the folder was read
      f.editedSize = 0;
    } else if (st->IsDir) {
      f.editedID.clear();
      f.editedSize = 0;
    } else {
      f.editedSize = st->Size;
    }
  }
  return out;
}

std::optional<std::set<std::string>> afcListings::readEditIndex(afcClient& conn, const std::string& rollName,
                                                              const char* fallbackNote) {
  const std::string folder = mutationsFolderOf(rollName);
  auto names = conn.readDirNames(folder);
  if (names) return std::set<std::string>(names->begin(), names->end());
  // No mutations folder: no photo of the roll was ever edited.
  if (isStatusError(names.error())) return std::set<std::string>{};
  Debugf("AFC edit index: listing {} failed ({}); {}", folder, names.error(), fallbackNote);
  return std::nullopt;
}

bool afcListings::editIndexCached(const std::string& roll) {
  std::string key = normalizeDevPath(roll);
  TimePoint now = clock_.now();
  std::lock_guard lk(editMu_);
  auto it = editIdx_.find(key);
  return it != editIdx_.end() && now - it->second.at < kEditIndexTTL;
}

std::shared_ptr<const std::set<std::string>> afcListings::editedIndexFor(const std::string& roll) {
  auto name = rollRel(roll);
  if (!name) return nullptr;
  std::string key = normalizeDevPath(roll);
  {
    std::lock_guard lk(editMu_);
    auto it = editIdx_.find(key);
    if (it != editIdx_.end() && clock_.now() - it->second.at < kEditIndexTTL) return it->second.names;
  }
  // Read outside editMu_: the lock is never held during a request.
  auto set = readEditIndex(*s_->mainConn(), *name, "falling back to per-photo stats");
  if (!set) return nullptr;
  auto names = std::make_shared<const std::set<std::string>>(std::move(*set));
  std::lock_guard lk(editMu_);
  editIdx_[key] = editRollIndex{clock_.now(), names};
  return names;
}

void afcListings::prefetchEditIndexes(const Context& ctx, const std::vector<std::string>& rolls) {
  if (rolls.empty()) return;
  std::vector<std::optional<std::set<std::string>>> got(rolls.size());
  // The function never fails: a roll it could not read is simply read again
  // (on the main connection) when it is marked.
  auto r = forEachRollOnLanes(ctx, rolls, [&](afcClient& lane, size_t i) -> Result<> {
    if (editIndexCached(rolls[i])) return ok();
    auto name = rollRel(rolls[i]);
    if (!name) return ok();
    got[i] = readEditIndex(lane, *name, "will fall back to per-photo stats");
    return ok();
  });
  if (!r) return;  // the context ended; the rolls read so far are not worth a partial store
  TimePoint now = clock_.now();
  std::lock_guard lk(editMu_);
  for (size_t i = 0; i < rolls.size(); ++i) {
    if (!got[i]) continue;
    std::string key = normalizeDevPath(rolls[i]);
    auto it = editIdx_.find(key);
    if (it != editIdx_.end() && now - it->second.at < kEditIndexTTL) continue;
    editIdx_[key] = editRollIndex{now, std::make_shared<const std::set<std::string>>(std::move(*got[i]))};
  }
}

void afcListings::markRollEdited(const Context& ctx, const std::string& roll, std::span<DirEntry> entries) {
  if (entries.empty()) return;
  auto index = editedIndexFor(roll);
  std::vector<size_t> work;
  for (size_t i = 0; i < entries.size(); ++i) {
    DirEntry& e = entries[i];
    if (e.editChecked) continue;
    if (e.IsDir || !e.Kind.isPhoto()) {
      e.editChecked = true;
      continue;
    }
    if (!index) continue;  // no index: the photo stays unchecked for a later look
    if (!index->contains(std::string(nameStem(e.Name)))) {
      e.editChecked = true;
      continue;
    }
    work.push_back(i);
  }
  if (work.empty()) return;

  auto lanes = s_->statLanes();
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards retry
  std::vector<size_t> retry;
  {
    std::vector<std::jthread> tasks;
    for (const auto& lane : lanes) {
      // Each task writes only the entries it claimed.
      tasks.push_back(spawnTask("afc edit flags lane", [&, lane] {
        while (!ctx.done()) {
          size_t k = next.fetch_add(1);
          if (k >= work.size()) return;
          DirEntry& e = entries[work[k]];
          auto r = editFlagsOn(*lane, e.Path, e.dbEditedSize);
          if (!r.err) {
            takeFlags(e, r.flags);
            e.editChecked = true;
            continue;
          }
          Debugf("AFC edit flags: a lane is out of sync ({}); retrying it on the main connection", r.err);
          std::lock_guard lk(mu);
          retry.push_back(work[k]);
          return;
        }
      }));
    }
  }  // every lane task has ended here
  s_->dropDeadLanes();
  for (size_t i : retry) {
    if (ctx.done()) return;
    DirEntry& e = entries[i];
    if (e.editChecked) continue;
    auto r = editFlagsOn(*s_->mainConn(), e.Path, e.dbEditedSize);
    if (r.err) {
      Debugf("AFC edit flags: {} still unreadable ({}); leaving it unmarked", e.ID, r.err);
      continue;
    }
    takeFlags(e, r.flags);
    e.editChecked = true;
  }
}

void markEntryEdited(Device& dev, DirEntry& entry) {
  auto* s = dynamic_cast<afcDevice*>(&dev);
  if (!s || entry.editChecked) return;
  if (!entry.IsDir && entry.Kind.isPhoto()) {
    // The fields are taken whatever the error: the entry is looked at once.
    auto r = editFlagsOn(*s->session().mainConn(), entry.Path, entry.dbEditedSize);
    takeFlags(entry, r.flags);
  }
  entry.editChecked = true;
}

int markEdited(const Context& ctx, Device& dev, std::vector<MediaFile>& files) {
  auto* s = dynamic_cast<afcDevice*>(&dev);
  if (!s) return 0;
  int edited = 0;
  for (auto& f : files) {
    if (!f.Kind.isPhoto()) continue;
    if (!f.editChecked && !ctx.done()) {
      // Library size 0: the rendering's size always comes from a stat.
      auto r = editFlagsOn(*s->session().mainConn(), f.DevPath.empty() ? f.ID : f.DevPath, 0);
      takeFlags(f, r.flags);
      f.editChecked = true;
    }
    if (!f.EditedID.empty()) ++edited;
  }
  return edited;
}

}  // namespace lumen
