// Reads the Photos library index from the library database: ZASSET for the
// per-file facts, ZINTERNALRESOURCE for byte sizes and Live Photo clips, the
// album table and its join table for album titles.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>

#include "frame/debuglog.h"
#include "frame/eventlog.h"
#include "frame/format.h"
#include "library/photosdbindex.h"

namespace lumen {
namespace {

// Builds the library index by walking ZASSET once and then joining album titles, byte sizes and
// Live Photo clips onto it. The first walk keys each usable row by directory and file name and
// remembers which row id has which key; the later passes find their assets through those row ids,
// so the walk has to come first. Columns are located by name in each table's SQL because their
// positions can differ between schemas. A failure in a later pass is logged and leaves its facts
// unset, while a failure in the walk fails the load. checkAgainstDCIM then compares a finished
// index with the files on disk.
const sqliteValue kAbsent{};

// The value at column `c`, or an absent one past the row's end (rows
// written before a column was added are short) or for a missing column.
const sqliteValue& valueAt(std::span<const sqliteValue> vals, int c) {
  // The negative test must come before the cast, which would turn -1 into a huge index. It lets
  // callers pass a failed columnIndex result straight in.
  if (c < 0 || static_cast<size_t>(c) >= vals.size()) return kAbsent;
  return vals[static_cast<size_t>(c)];
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A float from the file turned into whole units, truncated toward zero; a
// value no 64-bit integer can hold (or not a number) reads as 0.
int64_t truncToInt64(double v) {
  // Casting a double outside the 64-bit range is undefined in C++. The limit 9.2e18 lies just
  // below 2^63, about 9.223e18.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return static_cast<int64_t>(v);
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool hasColumns(const std::vector<std::string>& cols, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (columnIndex(cols, n) < 0) return false;
  }
  return true;
}

// The last column whose upper-cased name starts with "Z_", holds no
// "_FOK_" and ends with `suffix`; -1 when none.
int lastLinkColumn(const std::vector<std::string>& cols, std::string_view suffix) {
  int found = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    std::string u = upper(cols[i]);
    if (u.starts_with("Z_") && u.find("_FOK_") == std::string::npos && u.ends_with(suffix)) {
      // The scan goes on after a match, so a later matching column replaces an earlier one.
      found = static_cast<int>(i);
    }
  }
  return found;
}

// The digits of a join table named Z_<digits>ASSETS; empty when the name
// has another form.
std::string joinDigits(std::string_view name) {
  std::string u = upper(name);
  // The prefix takes 2 characters and the suffix 6, so a name needs more than 8 to hold a digit.
  // Z_28ASSETS has 10, and substr(2, 2) yields "28".
  if (!u.starts_with("Z_") || !u.ends_with("ASSETS") || u.size() <= 8) return {};
  std::string digits = u.substr(2, u.size() - 8);
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return {};
  }
  return digits;
}

// `table` does not own its target: it points into the list returned by tables(), which must
// outlive this and must not be resized.
struct tableInfo {
  const sqliteTable* table = nullptr;
  std::vector<std::string> cols;
};

}  // namespace

// Copies the object and runs the consuming overload on the copy, leaving this one intact.
photoMetaIndex photoDBAssets::index() const& { return photoDBAssets(*this).index(); }

// Consumes the object: the asset map and the clips are moved out. A clip whose key equals that of
// a ZASSET row replaces that row's entry.
photoMetaIndex photoDBAssets::index() && {
  photoMetaIndex out = std::move(meta);
  if (liveVideos) {
    for (auto& [k, m] : *liveVideos) out.insert_or_assign(k, std::move(m));
  }
  return out;
}

// DCIM/100APPLE/IMG_0001.HEIC gives DCIM/100APPLE/IMG_0001.MOV. A dot before the last slash
// belongs to a folder name, so such a path has no extension and yields an empty key, which callers
// must check for.
std::string liveVideoKey(std::string_view still) {
  size_t slash = still.rfind('/');
  size_t dot = still.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(still.substr(0, dot)) + ".MOV";
}

// Accepts 36 characters in the 8-4-4-4-12 layout, in either letter case, with or without an
// extension. The dashes therefore sit at indexes 8, 13, 18 and 23.
bool isUUIDFileName(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  if (stem.size() != 36) return false;
  for (size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The kind comes from the extension alone: .mp4, .m4v and .mov are videos and everything else,
// including no extension, is a photo.
cloudAsset cloudAssetFrom(const std::string& key, const photoDBMeta& m) {
  cloudAsset a;
  a.ID = "/" + key;
  size_t slash = key.rfind('/');
  std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  std::string lower = toLower(ext);
  a.Kind = (lower == ".mp4" || lower == ".m4v" || lower == ".mov") ? kindVideo : kindPhoto;
  a.Name = base;
  // A UUID tells a reader nothing, so the shown name is built from the capture time in the
  // computer's local time zone, such as iCloud-20240305-140709.HEIC. Without a capture time it is
  // just iCloud.HEIC, so several items can share a name; ID still holds the real path.
  if (isUUIDFileName(base)) {
    a.Name = "iCloud";
    if (m.TakenMs > 0) {
      std::time_t secs = static_cast<std::time_t>(m.TakenMs / 1000);
      std::tm tm{};
      if (::localtime_r(&secs, &tm)) {
        a.Name += fmt::format("-{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
      }
    }
    a.Name += ext;
  }
  a.Taken = m.TakenMs;
  a.W = m.Width;
  a.H = m.Height;
  a.Dur = m.DurationMs;
  a.Sub = m.KindSubtype;
  a.Size = m.Size;
  a.Albums = m.Albums;
  return a;
}

// The counts and the cloud list are filled even when the guard is set, so a caller must test
// `guard` before using them.
photoMetaCheck checkAgainstDCIM(const photoMetaIndex& index, const dcimKeys& files) {
  photoMetaCheck out;
  for (const auto& [key, m] : index) {
    if (files.contains(key)) continue;
    ++out.missing;
    // Trashed items count as missing but are not offered as cloud items.
    if (!m.Trashed) out.cloud.push_back(cloudAssetFrom(key, m));
  }
  // Newest first, with the name deciding between equal times.
  std::sort(out.cloud.begin(), out.cloud.end(), [](const cloudAsset& a, const cloudAsset& b) {
    if (a.Taken != b.Taken) return a.Taken > b.Taken;
    return a.Name < b.Name;
  });
  const int64_t f = static_cast<int64_t>(files.size());
  const int64_t r = static_cast<int64_t>(index.size());
  const int64_t matched = r - out.missing;
  // No match at all is refused for any number of files, a partial one only from 200 files up. With
  // 1000 files and 400 matches, 800 < 1000 sets the guard; 150 files with 10 matches pass. With no
  // files on disk there is nothing to compare, so the guard stays unset.
  if (f > 0 && (matched <= 0 || (f >= 200 && 2 * matched < f))) {
    out.guard = errorf("the photo library does not match this device: {} assets in the library for {} files on disk",
                       r, f);
  }
  return out;
}

// Collects the byte sizes by asset row id. ZVERSION is not among the required columns, unlike the
// four tested below.
Result<mainFileSizes> loadMainFileSizes(sqliteSource& src, const assetKeys& keys) {
  auto t = TRY(src.findTable("ZINTERNALRESOURCE"));
  auto cols = parseTableColumns(t.sql);
  const int cAsset = columnIndex(cols, "ZASSET"), cType = columnIndex(cols, "ZRESOURCETYPE"),
            cSub = columnIndex(cols, "ZDATASTORESUBTYPE"), cLen = columnIndex(cols, "ZDATALENGTH"),
            cVer = columnIndex(cols, "ZVERSION");
  if (cAsset < 0 || cType < 0 || cSub < 0 || cLen < 0) {
    return fail(newError(
        "ZINTERNALRESOURCE is missing ZASSET/ZRESOURCETYPE/ZDATASTORESUBTYPE/ZDATALENGTH (iOS schema changed?)"));
  }
  mainFileSizes out;
  TRY(src.forEachRow(t.root, [&](int64_t, std::span<const sqliteValue> v) -> Result<> {
    const int64_t asset = valueAt(v, cAsset).asInt();
    const int64_t len = valueAt(v, cLen).asInt();
    // Leaving out unknown assets here means each id in the result has an entry in `keys`, which
    // loadPhotoDBAssets relies on when it looks the path up.
    if (len <= 0 || !keys.contains(asset)) return ok();
    const int64_t type = valueAt(v, cType).asInt(), sub = valueAt(v, cSub).asInt(),
                  ver = valueAt(v, cVer).asInt();
    if (type == 0 && ver == 2 && sub == 2) {
      auto& e = out.edited[asset];
      // Several rows can describe the same asset; the largest length wins whatever the row order.
      // A new map entry starts at 0, so the first length is taken as is.
      e = std::max(e, len);
    } else if (ver == 0 && (type == 0 || type == 1) && sub == 1) {
      auto& o = out.original[asset];
      o = std::max(o, len);
    }
    return ok();
  }));
  return out;
}

// Builds one index entry per clip, keyed by the still's path with a .MOV extension. `meta` must
// already hold the stills, since the clip borrows facts from them.
Result<photoMetaIndex> loadLivePhotoVideos(sqliteSource& src, const assetKeys& stills,
                                           const std::unordered_map<int64_t, int64_t>& clipMs,
                                           const photoMetaIndex& meta) {
  photoMetaIndex clips;
  // Returning before the table lookup lets a library without Live Photos succeed even if
  // ZINTERNALRESOURCE is absent.
  if (stills.empty()) return clips;
  auto t = TRY(src.findTable("ZINTERNALRESOURCE"));
  auto cols = parseTableColumns(t.sql);
  const int cAsset = columnIndex(cols, "ZASSET"), cType = columnIndex(cols, "ZRESOURCETYPE"),
            cVer = columnIndex(cols, "ZVERSION"), cSub = columnIndex(cols, "ZDATASTORESUBTYPE"),
            cW = columnIndex(cols, "ZUNORIENTEDWIDTH"), cH = columnIndex(cols, "ZUNORIENTEDHEIGHT"),
            cLen = columnIndex(cols, "ZDATALENGTH");
  if (cAsset < 0 || cType < 0) {
    return fail(newError("ZINTERNALRESOURCE is missing ZASSET/ZRESOURCETYPE (iOS schema changed?)"));
  }
  int typeRows = 0, version0 = 0;
  std::unordered_map<std::string, int64_t> takenSubtype;
  TRY(src.forEachRow(t.root, [&](int64_t, std::span<const sqliteValue> v) -> Result<> {
    const sqliteValue& type = valueAt(v, cType);
    if (type.kind != 'i' || type.i != kLiveClipResourceType) return ok();
    ++typeRows;
    // Without a ZVERSION column this test is skipped, and version0 then equals typeRows.
    if (cVer >= 0 && valueAt(v, cVer).asInt() != 0) return ok();
    ++version0;
    const int64_t asset = valueAt(v, cAsset).asInt();
    auto still = stills.find(asset);
    if (still == stills.end()) return ok();
    std::string key = liveVideoKey(still->second);
    if (key.empty()) return ok();
    const int64_t sub = valueAt(v, cSub).asInt();
    auto taken = takenSubtype.find(key);
    // The first row for a key stays unless a later one has the preferred subtype and the kept one
    // does not. For rows other, preferred, preferred, the second replaces the first and the third
    // is dropped.
    if (taken != takenSubtype.end() &&
        !(sub == kLiveClipPreferredSubtype && taken->second != kLiveClipPreferredSubtype)) {
      return ok();
    }
    takenSubtype[key] = sub;
    photoDBMeta clip;
    clip.Width = clampInt(valueAt(v, cW).asInt());
    clip.Height = clampInt(valueAt(v, cH).asInt());
    clip.Size = valueAt(v, cLen).asInt();
    if (auto d = clipMs.find(asset); d != clipMs.end()) clip.DurationMs = d->second;
    // The clip follows its still, so trashing a Live Photo also keeps its clip out of the cloud
    // list in checkAgainstDCIM.
    if (auto s = meta.find(still->second); s != meta.end()) {
      clip.TakenMs = s->second.TakenMs;
      clip.Favorite = s->second.Favorite;
      clip.Trashed = s->second.Trashed;
    }
    clips[key] = std::move(clip);
    return ok();
  }));
  const int found = static_cast<int>(clips.size());
  const int nStills = static_cast<int>(stills.size());
  if (found > 0) {
    // Under half is logged as suspicious: 49 clips for 100 stills are, 50 are not. The clips found
    // are returned either way.
    if (2 * found < nStills) {
      Debugf("photosdb: only {} of {} live stills have a paired video (resource type {}: {} rows) — partial "
             "enum/schema change?",
             found, nStills, kLiveClipResourceType, typeRows);
    } else {
      Debugf("photosdb: live clips {}/{} stills (resource type {}: {} rows, {} of them version 0)", found, nStills,
             kLiveClipResourceType, typeRows, version0);
    }
  } else {
    Debugf("photosdb: {} live stills but no paired video matched (resource type {}: {} rows, {} of them version 0) "
           "— the enum values may differ on this iOS version",
           nStills, kLiveClipResourceType, typeRows, version0);
    // No match is reported but is not an error; the caller gets an empty map.
    Eventf("photosdb.enum_suspect", fmt::format("stills={} matched=0 type{}_rows={} type{}_version0={}", nStills,
                                                kLiveClipResourceType, typeRows, kLiveClipResourceType, version0));
  }
  return clips;
}

// Maps asset row ids to album titles. Table names and column numbers vary, so both tables are
// first identified by name and then by the columns they have.
Result<std::unordered_map<int64_t, std::vector<std::string>>> loadAlbumAssignments(sqliteSource& src) {
  auto all = TRY(src.tables());
  std::vector<tableInfo> infos;
  infos.reserve(all.size());
  for (const auto& t : all) infos.push_back({&t, parseTableColumns(t.sql)});

  const tableInfo* album = nullptr;
  for (const auto& ti : infos) {
    if (upper(ti.table->name) == "ZGENERICALBUM") {
      album = &ti;
      break;
    }
  }
  // Used when no table is called ZGENERICALBUM. Each column set is tried on every table before the
  // next, so a table with ZKIND anywhere in the list beats an earlier one without it.
  for (auto cols : {std::initializer_list<const char*>{"Z_PK", "ZTITLE", "ZKIND"},
                    std::initializer_list<const char*>{"Z_PK", "ZTITLE"}}) {
    for (const auto& ti : infos) {
      if (album) break;
      if (hasColumns(ti.cols, cols)) album = &ti;
    }
  }

  const tableInfo* join = nullptr;
  int joinAlbum = -1, joinAsset = -1;
  for (const auto& ti : infos) {
    std::string digits = joinDigits(ti.table->name);
    if (digits.empty()) continue;
    // The number in the table name must recur in its album column: Z_28ASSETS needs Z_28ALBUMS.
    // This keeps other join tables from being taken.
    int a = columnIndex(ti.cols, "Z_" + digits + "ALBUMS");
    int s = lastLinkColumn(ti.cols, "ASSETS");
    if (a >= 0 && s >= 0) {
      join = &ti;
      joinAlbum = a;
      joinAsset = s;
      break;
    }
  }
  // Falls back to the first table that links albums and assets by its columns, whatever its name.
  if (!join) {
    for (const auto& ti : infos) {
      int a = lastLinkColumn(ti.cols, "ALBUMS");
      int s = lastLinkColumn(ti.cols, "ASSETS");
      if (a >= 0 && s >= 0) {
        join = &ti;
        joinAlbum = a;
        joinAsset = s;
        break;
      }
    }
  }
  if (!album || !join) return fail(newError("no album table / no album↔asset join table"));

  const int cKind = columnIndex(album->cols, "ZKIND"), cTitle = columnIndex(album->cols, "ZTITLE");
  std::unordered_map<int64_t, std::string> titles;
  TRY(src.forEachRow(album->table->root, [&](int64_t rowid, std::span<const sqliteValue> v) -> Result<> {
    if (cKind >= 0) {
      const sqliteValue& kind = valueAt(v, cKind);
      // With a ZKIND column, albums of any kind but 2 are dropped; without one, every titled album
      // is kept.
      if (kind.kind != 'i' || kind.i != 2) return ok();
    }
    const sqliteValue& title = valueAt(v, cTitle);
    if (title.isText() && !title.b.empty()) titles[rowid] = std::string(title.b);
    return ok();
  }));
  std::unordered_map<int64_t, std::vector<std::string>> out;
  // With no titles to attach, the join table need not be read.
  if (titles.empty()) return out;
  TRY(src.forEachRow(join->table->root, [&](int64_t, std::span<const sqliteValue> v) -> Result<> {
    // Short rows are skipped, since both link columns must be present.
    if (static_cast<size_t>(std::max(joinAlbum, joinAsset)) >= v.size()) return ok();
    auto t = titles.find(valueAt(v, joinAlbum).asInt());
    const int64_t asset = valueAt(v, joinAsset).asInt();
    if (t != titles.end() && asset != 0) out[asset].push_back(t->second);
    return ok();
  }));
  // Sorting makes the lists independent of the join table's row order. Two albums with the same
  // title leave it in the list twice.
  for (auto& [_, list] : out) std::sort(list.begin(), list.end());
  return out;
}

// Runs the whole read and returns clips apart from the assets; index() merges them. `readAt` and
// `batch` are moved into the source, which lives until this returns.
Result<photoDBAssets> loadPhotoDBAssets(const Context& ctx, sqliteReadFn readAt, sqliteBatchFn batch) {
  auto src = TRY(sqliteSource::open(std::move(readAt)));
  src->batch = std::move(batch);
  src->ctx = ctx;
  photoDBAssets out;
  // Kept so that loadPhotoDB can compare it with the identity taken before the read and decide
  // whether to save a snapshot.
  out.ident = src->ident();

  auto t = TRY(src->findTable("ZASSET"));
  auto cols = parseTableColumns(t.sql);
  auto col = [&](const char* name) { return columnIndex(cols, name); };
  const int cDir = col("ZDIRECTORY"), cName = col("ZFILENAME");
  // Without these two columns no key can be built, so the load fails. Other columns may be
  // missing.
  if (cDir < 0 || cName < 0) return fail(newError("ZASSET is missing ZDIRECTORY/ZFILENAME (iOS schema changed?)"));
  const int cW = col("ZWIDTH"), cH = col("ZHEIGHT"), cDur = col("ZDURATION"), cDate = col("ZDATECREATED"),
            cFav = col("ZFAVORITE"), cPlay = col("ZPLAYBACKSTYLE"), cSub = col("ZKINDSUBTYPE"),
            cAdj = col("ZHASADJUSTMENTS"), cTrash = col("ZTRASHEDDATE"), cClip = col("ZVIDEOCPDURATIONVALUE");

  assetKeys keys, stills;
  std::unordered_map<int64_t, int64_t> clipMs;
  int playbackLive = 0;
  TRY(src->forEachRow(t.root, [&](int64_t rowid, std::span<const sqliteValue> v) -> Result<> {
    // Counts rows skipped below as well, so `rows` can exceed the size of `meta`.
    ++out.rows;
    const sqliteValue &dir = valueAt(v, cDir), &name = valueAt(v, cName);
    if (!dir.isText() || !name.isText() || dir.b.empty() || name.b.empty()) return ok();
    std::string key;
    key.reserve(dir.b.size() + 1 + name.b.size());
    key.append(dir.b).append("/").append(name.b);

    photoDBMeta m;
    m.Width = clampInt(valueAt(v, cW).asInt());
    m.Height = clampInt(valueAt(v, cH).asInt());
    // Seconds become milliseconds with the fraction cut off: 2.7509 gives 2750.
    m.DurationMs = truncToInt64(valueAt(v, cDur).asFloat() * 1000);
    // Apple dates count seconds from 2001, so the offset moves them to the 1970 epoch before
    // scaling. A date of zero or less leaves TakenMs at 0, meaning unknown.
    if (double created = valueAt(v, cDate).asFloat(); created > 0) {
      m.TakenMs = truncToInt64((created + kAppleEpochOffset) * 1000);
    }
    m.Favorite = valueAt(v, cFav).asInt() != 0;
    m.PlaybackStyle = clampInt(valueAt(v, cPlay).asInt());
    m.KindSubtype = clampInt(valueAt(v, cSub).asInt());
    m.Adjusted = valueAt(v, cAdj).asInt() != 0;
    if (m.Adjusted) ++out.adjusted;
    m.Trashed = valueAt(v, cTrash).asFloat() > 0;
    if (m.PlaybackStyle == 3 || m.PlaybackStyle == 5) ++playbackLive;
    if (m.KindSubtype == kLiveStillSubtype) {
      stills[rowid] = key;
      // The clip duration goes from nanoseconds to milliseconds: 2500000000 becomes 2500. It is
      // held by row id until loadLivePhotoVideos attaches it to the clip.
      if (int64_t ns = valueAt(v, cClip).asInt(); ns > 0) clipMs[rowid] = ns / 1000000;
    }
    // The key is copied here because the next statement moves it away. If two rows share a path,
    // the later facts win and both row ids lead to that one entry.
    keys[rowid] = key;
    out.meta.insert_or_assign(std::move(key), std::move(m));
    return ok();
  }));

  out.liveStills = static_cast<int>(stills.size());
  // Playback styles 3 and 5 serve as a cross-check: if they occur while no row has the expected
  // subtype, clips would be missing without a trace, so this is logged and reported.
  if (out.liveStills == 0 && playbackLive > 0) {
    Debugf("photosdb: {} rows look like live photos by playbackStyle but ZKINDSUBTYPE={} matched none — the "
           "subtype enum may have changed on this iOS version",
           playbackLive, kLiveStillSubtype);
    Eventf("photosdb.enum_suspect",
           fmt::format("playback_live={} subtype_matched=0 subtype={}", playbackLive, kLiveStillSubtype));
  }

  if (auto albums = loadAlbumAssignments(*src); !albums) {
    Debugf("photosdb: albums were not attached ({})", albums.error());
  } else {
    for (auto& [asset, titles] : *albums) {
      auto k = keys.find(asset);
      if (k == keys.end()) continue;
      auto m = out.meta.find(k->second);
      if (m == out.meta.end()) continue;
      m->second.Albums = std::move(titles);
      // Counts assets that received titles, not albums.
      ++out.albums;
    }
  }

  if (auto sizes = loadMainFileSizes(*src, keys); !sizes) {
    Debugf("photosdb: main file sizes were not attached ({})", sizes.error());
  } else {
    for (const auto& [asset, size] : sizes->original) {
      if (auto m = out.meta.find(keys[asset]); m != out.meta.end()) m->second.Size = size;
    }
    for (const auto& [asset, size] : sizes->edited) {
      if (auto m = out.meta.find(keys[asset]); m != out.meta.end()) m->second.EditedSize = size;
    }
  }

  // Runs after the walk because it reads the stills' facts from out.meta. `liveVideos` stays unset
  // when no clip was found.
  if (auto clips = loadLivePhotoVideos(*src, stills, clipMs, out.meta); !clips) {
    Debugf("photosdb: live photo clips were not attached ({})", clips.error());
  } else if (!clips->empty()) {
    out.liveVideos = std::move(*clips);
  }
  return out;
}

}  // namespace lumen
