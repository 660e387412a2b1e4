// buildPlan and its placing rules.
#include "backup/plan.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/copy_file.h"
#include "frame/folders.h"
#include "frame/utf8.h"
#include "library/backup_order.h"

namespace lumen {
namespace {

using takenSet = std::set<std::string>;

// Not there at all; any failure to examine the path counts as not there.
bool absent(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) != 0;
}

// `stem` followed by `tail`, the stem cut short (at a character boundary)
// where the whole would not fit in a folder entry: a phone's name of up to
// 255 bytes stays copyable with a number or "_edited" added to it.
std::string nameWithin(std::string_view stem, std::string_view tail) {
  if (stem.size() + tail.size() <= kNameMax || tail.size() >= kNameMax) return fmt::format("{}{}", stem, tail);
  size_t keep = kNameMax - tail.size();
  keep = utf8Cut(stem, keep);
  return fmt::format("{}{}", stem.substr(0, keep), tail);
}

bool regularOfSize(const std::string& p, int64_t size) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

struct placed {
  std::string path;
  bool skip = false;
};

struct planner {
  const std::string& dest;
  bool overwrite;
  const journalPtr& journal;
  takenSet taken;

  bool free(const std::string& p) const { return !taken.contains(p); }

  placed planOne(const std::string& target, const MediaFile& f) {
    if (!overwrite) {
      if (journal) {
        if (auto hit = journal->lookupEntry(f.DevPath, f.Name, f.Size, f.ModTime)) {
          std::string p = joinPath(dest, hit->rel);
          if (sameSize(p, f.Size > 0 ? f.Size : hit->size)) return {p, true};
        }
      }
      if (f.Size > 0) {
        auto fits = [&](const std::string& p) { return free(p) && (absent(p) || regularOfSize(p, f.Size)); };
        std::string p = withSuffix(target, fits);
        bool skip = sameSize(p, f.Size);
        if (skip && journal) journal->record(f.DevPath, f.Name, "afc", f.Size, f.ModTime, p, dest);
        return {p, skip};
      }
      // A file of unknown size cannot be recognised on disk, so it must not
      // take the place of whatever file is there: the journal's own earlier
      // copy of this very file is replaced, anything else is left alone.
      if (auto p = journalPlaceOf(f)) return {*p, false};
      return {withSuffix(target, [&](const std::string& p) { return free(p) && absent(p); }), false};
    }
    return {withSuffix(target, [&](const std::string& p) { return free(p); }), false};
  }

  // A new adjustment file for a freshly copied rendering: it replaces the
  // earlier copy the journal attributes to this same photo, or takes a free
  // name; another photo's file that happens to sit at the target stays.
  placed planRebuild(const std::string& target, const MediaFile& f) {
    if (auto p = journalPlaceOf(f)) return {*p, false};
    return {withSuffix(target, [&](const std::string& p) { return free(p) && absent(p); }), false};
  }

  // The path of the journal's entry keyed by exactly this device path, when
  // that path is not yet given to another item.
  std::optional<std::string> journalPlaceOf(const MediaFile& f) const {
    if (!journal || f.DevPath.empty()) return std::nullopt;
    auto e = journal->entry(f.DevPath);
    if (!e || e->Rel.empty() || !relInside(e->Rel)) return std::nullopt;
    std::string p = joinPath(dest, e->Rel);
    if (!free(p)) return std::nullopt;
    return p;
  }

  void add(std::vector<planItem>& items, MediaFile f, placed pl) {
    taken.insert(pl.path);
    items.push_back(planItem{std::move(f), std::move(pl.path), pl.skip});
  }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const BackupOptions& o) {
  j = nlohmann::ordered_json::object();
  j["dest"] = o.Dest;
  j["layout"] = o.Layout.value;
  j["overwrite"] = o.Overwrite;
  j["retry"] = o.Retry;
  j["includeEdited"] = o.IncludeEdited;
  if (o.Parallel != 0) j["parallel"] = o.Parallel;
}

std::string shortID(std::string_view id) {
  std::string out;
  for (char c : id) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) out += c;
    if (out.size() == 8) break;
  }
  return out.empty() ? "0" : out;
}

std::string withSuffix(const std::string& path, const std::function<bool(const std::string&)>& accept) {
  if (accept(path)) return path;
  std::string_view ext = nameExt(path);
  std::string_view base = std::string_view(path).substr(0, path.size() - ext.size());
  const size_t slash = base.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1);
  std::string_view stem = base.substr(dir.size());
  for (int n = 1; n <= 99999; n++) {
    std::string cand = fmt::format("{}{}", dir, nameWithin(stem, fmt::format("_{}{}", n, ext)));
    if (accept(cand)) return cand;
  }
  return path;
}

int64_t planBytes(const std::vector<planItem>& items) {
  int64_t n = 0;
  for (const auto& it : items) {
    if (!it.Skip) n += it.File.Size;
  }
  return n;
}

std::vector<planItem> buildPlan(std::vector<MediaFile> files, const std::string& dest, const Layout& layout,
                                bool overwrite, const journalPtr& journal, bool includeEdited) {
  pairMap pairs = companionGroups(files);
  auto dirTimes = companionDirTimes(files, pairs);
  auto dirKinds = companionDirKinds(files, pairs);

  planner pl{dest, overwrite, journal, {}};
  std::vector<planItem> items;
  items.reserve(files.size());
  for (auto& f : files) {
    std::string name = sanitizeName(f.Name);
    if (name.empty()) name = "unnamed_" + shortID(f.ID);
    WallTime folderTime = f.ModTime;
    MediaKind folderKind = f.Kind;
    if (dirTimes) {
      if (auto it = dirTimes->find(f.ID); it != dirTimes->end()) folderTime = it->second;
    }
    if (dirKinds) {
      if (auto it = dirKinds->find(f.ID); it != dirKinds->end()) folderKind = it->second;
    }
    std::string folder = joinPath(dest, layout.dirFor(folderTime, folderKind));
    std::string target = joinPath(folder, name);
    placed main = pl.planOne(target, f);
    if (!includeEdited || (f.EditedID.empty() && f.AdjustID.empty())) {
      pl.add(items, std::move(f), std::move(main));
      continue;
    }
    pl.add(items, f, std::move(main));
    std::string stem(nameStem(name));
    bool rebuild = false;
    if (!f.EditedID.empty()) {
      MediaFile ed;
      ed.ID = f.EditedID;
      ed.Name = nameWithin(stem, "_edited.jpg");
      ed.Size = f.EditedSize;
      ed.ModTime = folderTime;
      ed.Kind = kindPhoto;
      ed.DevPath = f.DevPath + kEditedSuffix;
      placed p = pl.planOne(joinPath(folder, ed.Name), ed);
      rebuild = !p.skip && !overwrite;
      pl.add(items, std::move(ed), std::move(p));
    }
    if (!f.AdjustID.empty()) {
      MediaFile adj;
      adj.ID = f.AdjustID;
      adj.Name = nameWithin(stem, ".AAE");
      adj.Size = f.AdjustSize;
      adj.ModTime = folderTime;
      adj.Kind = kindOther;
      adj.DevPath = f.DevPath + kAdjustSuffix;
      std::string at = joinPath(folder, adj.Name);
      placed p = rebuild ? pl.planRebuild(at, adj) : pl.planOne(at, adj);
      pl.add(items, std::move(adj), std::move(p));
    }
  }
  return items;
}

}  // namespace lumen
