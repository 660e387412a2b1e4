// Backup order (natural, highest roll and number first) and Live Photo
// pairing by folder, stem and time.
#include "library/backup_order.h"

#include <algorithm>
#include <unordered_map>

namespace lumen {
namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// The path of a file below the browse root, split into folders and name.
std::vector<std::string> backupParts(const MediaFile& f, const std::string& root) {
  std::string p = normalizeDevPath(f.DevPath);
  if (p.empty()) {
    // No device path: place the file by its ID's folder and its name.
    size_t slash = f.ID.rfind('/');
    p = (slash != std::string::npos && slash > 0) ? f.ID.substr(0, slash) + "/" + f.Name : "/" + f.Name;
  }
  std::string_view rest = p;
  if (!root.empty() && rest.size() > root.size() && rest.starts_with(root) && rest[root.size()] == '/') {
    rest.remove_prefix(root.size() + 1);
  } else if (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(rest.substr(start));
      break;
    }
    parts.emplace_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The sort key of one file: its place in the input, its path's parts and
// those parts joined. The files themselves stay where they are until the
// order is known, so ordering costs no copy of them.
struct queueItem {
  size_t index = 0;
  std::vector<std::string> parts;
  std::string joined;  // parts joined with "/": the last tie-break
};

// Whether a goes before b. Every rule either decides or falls through, so
// two items are equivalent only when their joined paths are equal: a strict
// weak ordering whatever the input order.
bool backupBefore(const queueItem& a, const queueItem& b) {
  const auto& pa = a.parts;
  const auto& pb = b.parts;
  size_t levels = std::min(pa.size(), pb.size()) - 1;
  for (size_t i = 0; i < levels; i++) {
    if (pa[i] == pb[i]) continue;
    int c = naturalCompare(pa[i], pb[i]);
    // Folder names equal as numbers ("007" and "7") do not decide: the next
    // level, then the later rules do.
    if (c != 0) return c > 0;
  }
  if (pa.size() != pb.size()) return pa.size() < pb.size();
  int c = naturalCompare(pa.back(), pb.back());
  if (c != 0) return c > 0;
  return a.joined < b.joined;
}

bool timesClose(WallTime a, WallTime b) {
  auto d = a > b ? a - b : b - a;
  return d <= std::chrono::seconds(10);
}

}  // namespace

int naturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size()) {
    if (j >= b.size()) return 1;
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (isDigit(ca) && isDigit(cb)) {
      size_t si = i, sj = j;
      while (i < a.size() && isDigit(static_cast<unsigned char>(a[i]))) i++;
      while (j < b.size() && isDigit(static_cast<unsigned char>(b[j]))) j++;
      std::string_view ra = a.substr(si, i - si), rb = b.substr(sj, j - sj);
      while (!ra.empty() && ra.front() == '0') ra.remove_prefix(1);
      while (!rb.empty() && rb.front() == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      int c = ra.compare(rb);
      if (c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    unsigned char fa = fold(ca), fb = fold(cb);
    if (fa != fb) return fa < fb ? -1 : 1;
    // The same letter in two cases decides at once, upper case first.
    if (ca != cb) return ca < cb ? -1 : 1;
    i++;
    j++;
  }
  return j < b.size() ? -1 : 0;
}

std::vector<MediaFile> orderForBackup(std::vector<MediaFile> files, std::string_view root) {
  if (files.size() < 2) return files;
  std::string r = normalizeDevPath(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  std::vector<queueItem> items;
  items.reserve(files.size());
  for (size_t i = 0; i < files.size(); i++) {
    queueItem it{i, backupParts(files[i], r), {}};
    for (size_t k = 0; k < it.parts.size(); k++) {
      if (k) it.joined += '/';
      it.joined += it.parts[k];
    }
    items.push_back(std::move(it));
  }
  std::stable_sort(items.begin(), items.end(), backupBefore);
  // Moves the files into that order in place, one cycle of the permutation
  // at a time, so no second list of them is ever held.
  std::vector<bool> placed(files.size());
  for (size_t start = 0; start < files.size(); start++) {
    if (placed[start]) continue;
    MediaFile held = std::move(files[start]);
    size_t to = start;
    while (items[to].index != start) {
      files[to] = std::move(files[items[to].index]);
      placed[to] = true;
      to = items[to].index;
    }
    files[to] = std::move(held);
    placed[to] = true;
  }
  return files;
}

std::string livePhotoStem(const MediaFile& f) {
  size_t slash = f.DevPath.rfind('/');
  std::string key = slash == std::string::npos ? std::string() : f.DevPath.substr(0, slash);
  key += '\0';
  key += lowerName(nameStem(f.Name));
  return key;
}

void companionState::add(const std::vector<MediaFile>& batch) {
  for (const auto& f : batch) {
    if (f.ID.empty() || f.Name.empty()) continue;
    if (!seen_.insert(f.ID).second) continue;
    companionGroup& g = groups_[livePhotoStem(f)];
    if (f.Kind.isPhoto()) {
      if (!g.photo.empty()) {
        g.ambiguous = true;
      } else {
        g.photo = f.ID;
        g.photoTime = f.ModTime;
      }
    } else if (f.Kind.isVideo()) {
      if (!g.video.empty()) {
        g.ambiguous = true;
      } else {
        g.video = f.ID;
        g.videoTime = f.ModTime;
      }
    } else {
      continue;
    }
    refresh(g);
  }
}

void companionState::refresh(companionGroup& g) {
  bool qualifies = !g.ambiguous && !g.photo.empty() && !g.video.empty() && hasModTime(g.photoTime) &&
                   hasModTime(g.videoTime) && timesClose(g.photoTime, g.videoTime);
  if (qualifies && !g.paired) {
    g.paired = true;
    pairs_[g.photo] = g.video;
    pairs_[g.video] = g.photo;
  } else if (!qualifies && g.paired) {
    g.paired = false;
    pairs_.erase(g.photo);
    pairs_.erase(g.video);
  }
}

void companionState::addDevicePair(const std::string& id, const std::string& partner) {
  device_[id] = partner;
}

pairMap companionState::merged() const {
  pairMap out = pairs_;
  for (const auto& [id, partner] : device_) out[id] = partner;
  return out;
}

pairMap companionGroups(const std::vector<MediaFile>& files) {
  companionState st;
  st.add(files);
  return st.pairs();
}

std::vector<MediaFile> withCompanions(const std::vector<MediaFile>& selection, const pairMap& pairs,
                                      const mediaLookup& lookup) {
  if (pairs.empty()) return selection;
  std::vector<MediaFile> out = selection;
  std::set<std::string> have;
  for (const auto& f : selection) have.insert(f.ID);
  for (const auto& f : selection) {
    auto it = pairs.find(f.ID);
    if (it == pairs.end() || have.contains(it->second)) continue;
    std::optional<MediaFile> partner = lookup ? lookup(it->second) : std::nullopt;
    if (!partner) continue;
    have.insert(it->second);
    out.push_back(std::move(*partner));
  }
  return out;
}

namespace {

// Calls give(id, anchor) for both members of every pair found in `files`.
template <typename Give>
void forEachAnchoredPair(const std::vector<MediaFile>& files, const pairMap& pairs, Give give) {
  std::unordered_map<std::string, const MediaFile*> byID;
  for (const auto& f : files) byID[f.ID] = &f;
  for (const auto& [id, partnerID] : pairs) {
    auto a = byID.find(id);
    auto b = byID.find(partnerID);
    if (a == byID.end() || b == byID.end()) continue;
    const MediaFile* anchor = a->second;
    if (!anchor->Kind.isPhoto() && b->second->Kind.isPhoto()) anchor = b->second;
    give(id, *anchor);
    give(partnerID, *anchor);
  }
}

}  // namespace

std::optional<std::map<std::string, WallTime>> companionDirTimes(const std::vector<MediaFile>& files,
                                                                 const pairMap& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::map<std::string, WallTime> out;
  forEachAnchoredPair(files, pairs, [&](const std::string& id, const MediaFile& anchor) { out[id] = anchor.ModTime; });
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, MediaKind>> companionDirKinds(const std::vector<MediaFile>& files,
                                                                  const pairMap& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::map<std::string, MediaKind> out;
  forEachAnchoredPair(files, pairs, [&](const std::string& id, const MediaFile& anchor) { out[id] = anchor.Kind; });
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace lumen
