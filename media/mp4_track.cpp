// The first video track of a movie box: the track search, the header
// fields (rotation, durations, frame size) and the sample tables that give
// every sample its file offset, size and duration.
#include <algorithm>
#include <cmath>

#include "frame/bytes.h"
#include "frame/errcode.h"
#include "media/mp4parse.h"

namespace lumen {
namespace {

// Turns the payload of a movie box into a flat list of samples that can be read straight from the
// file. parseVideoTrackFromMoov picks the track and its header fields, then parseStbl joins the
// separate tables: chunk offsets say where chunks start, expandStsc says which samples they hold,
// and the sizes place the samples inside them. Boxes are views into the movie buffer, so that
// buffer must stay alive while parsing runs. Table counts are checked against the bytes present
// before they size memory.
constexpr int kVisualEntryBytes = 78;  // the visual sample entry before its child boxes

bool isHEVCEntry(const std::string& t) { return t == "hvc1" || t == "hev1"; }
// Wider than what parseStbl accepts: the frame size is read for other codecs too, before parseStbl
// turns them down with errNotHEVC.
bool isVideoEntry(const std::string& t) {
  return isHEVCEntry(t) || t == "mp4v" || t == "avc1" || t == "avc3";
}

// The entries of an "stsd" payload (after version, flags and entry count).
Result<std::vector<mp4Box>> stsdEntries(byteView stsd) { return splitBoxes(stsd.subspan(8)); }

uint32_t u32At(byteView b, size_t off) {
  ByteReader r(b);
  r.skip(off);
  return r.u32be();
}

// Version 1 stores the two times before the timescale in 8 bytes instead of 4, which moves it from
// offset 12 to 20. 0 means unknown.
uint32_t mdhdTimescale(byteView mdhd) {
  if (mdhd.size() <= 15) return 0;
  if (mdhd[0] == 1 && mdhd.size() > 23) return u32At(mdhd, 20);
  return u32At(mdhd, 12);
}

}  // namespace

// Reads the upper-left 2x2 part of the display matrix as 16.16 fixed point, where 0x10000 is 1.0.
// For example a = 0, b = 1.0, c = -1.0, d = 0 gives 90. Mirrored, skewed or shrunken matrices
// match no case and give 0, as does a box too short to hold the fields.
int parseTKHDRotation(byteView tkhd) {
  if (tkhd.empty()) return 0;
  // The matrix starts 12 bytes later in version 1, whose two times and duration take 8 bytes
  // instead of 4.
  size_t start = tkhd[0] == 1 ? 52 : 40;
  if (tkhd.size() < start + 20) return 0;
  ByteReader r(tkhd.subspan(start, 20));
  auto fixed = [&] { return static_cast<int32_t>(r.u32be()); };
  int32_t a = fixed(), b = fixed();
  r.skip(4);
  int32_t c = fixed(), d = fixed();
  constexpr int32_t one = 0x10000;
  if (a >= one && d >= one) return 0;
  if (b >= one && c <= -one) return 90;
  if (a <= -one && d <= -one) return 180;
  if (b <= -one && c >= one) return 270;
  return 0;
}

// A zero result means the length is unknown. Timescale 600 with duration 6000 gives 10 seconds.
std::chrono::nanoseconds parseMVHDDuration(const std::vector<mp4Box>& moovChildren) {
  const mp4Box* mvhd = firstBox(moovChildren, "mvhd");
  if (!mvhd || mvhd->payload.empty()) return {};
  ByteReader r(mvhd->payload);
  uint64_t timescale = 0, duration = 0;
  if (mvhd->payload[0] == 1) {
    if (mvhd->payload.size() < 32) return {};
    r.skip(20);
    timescale = r.u32be();
    duration = r.u64be();
  } else {
    if (mvhd->payload.size() < 20) return {};
    r.skip(12);
    timescale = r.u32be();
    duration = r.u32be();
  }
  if (timescale == 0 || duration == 0 || duration == 0xFFFFFFFFu) return {};
  // Computed in floating point because multiplying a large 64-bit duration by 1e9 as an integer
  // would overflow.
  double ns = static_cast<double>(duration) / static_cast<double>(timescale) * 1e9;
  // A 64-bit duration may not fit in nanoseconds; such a movie's length is unknown.
  if (!(ns < 9.2e18)) return {};
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// Gives the stored size of the first usable video entry, with the track's rotation not applied.
// Width and height sit at offset 24 of the entry, well inside the 78 bytes checked for.
frameSize videoDimensions(const std::vector<mp4Box>& stblChildren) {
  const mp4Box* stsd = firstBox(stblChildren, "stsd");
  if (!stsd || stsd->payload.size() <= 7) return {};
  auto entries = stsdEntries(stsd->payload);
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (!isVideoEntry(e.typ) || e.payload.size() < kVisualEntryBytes) continue;
    ByteReader r(e.payload.subspan(24, 4));
    int w = r.u16be();
    int h = r.u16be();
    return {w, h};
  }
  return {};
}

Result<std::vector<int64_t>> parseChunkOffsets(byteView payload, bool is64) {
  if (payload.size() < 8) return fail(newError("chunk offset box too short"));
  uint64_t count = u32At(payload, 4);
  uint64_t width = is64 ? 8 : 4;
  // Checked before reserving, so a false count cannot ask for more memory than the payload
  // justifies: 20 bytes of 32-bit offsets allow (20 - 8) / 4 = 3 entries.
  if (count > (payload.size() - 8) / width) return fail(newError("chunk offset table truncated"));
  ByteReader r(payload.subspan(8, count * width));
  std::vector<int64_t> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    uint64_t v = is64 ? r.u64be() : r.u32be();
    if (v > static_cast<uint64_t>(INT64_MAX)) return fail(newError("chunk offset out of range"));
    out.push_back(static_cast<int64_t>(v));
  }
  return out;
}

// An entry holds for its first chunk and those after it, up to the next entry's first chunk. With
// 5 chunks, the entries (1, 3) and (4, 2) give chunks 1 to 3 three samples and chunks 4 and 5 two,
// so their first samples are 0, 3, 6, 9 and 11.
Result<std::vector<chunkInfo>> expandStsc(byteView payload, int64_t chunks) {
  uint64_t count = payload.size() >= 8 ? u32At(payload, 4) : 0;
  if (payload.size() < 8 || count > (payload.size() - 8) / 12) return fail(newError("stsc table truncated"));
  ByteReader r(payload.subspan(8, count * 12));
  struct entry {
    int64_t first, per;
  };
  std::vector<entry> entries;
  entries.reserve(count);
  for (uint64_t j = 0; j < count; j++) {
    int64_t first = r.u32be();
    int64_t per = r.u32be();
    r.skip(4);  // sample description index
    entries.push_back({first, per});
  }
  // Chunk numbers past the last offset have no offset, so the expansion
  // stops there: a bogus "first chunk" cannot make it unbounded.
  std::vector<chunkInfo> out;
  int64_t samplesSoFar = 0;
  for (size_t j = 0; j < entries.size(); j++) {
    // Chunk numbers start at 1 and `end` is exclusive, so the last entry runs to chunks + 1.
    int64_t end = j + 1 < entries.size() ? entries[j + 1].first : chunks + 1;
    end = std::min(end, chunks + 1);
    for (int64_t c = entries[j].first; c < end; c++) {
      out.push_back({samplesSoFar, entries[j].per});
      samplesSoFar += entries[j].per;  // at most 2^32 chunks of 2^32 samples: no overflow
    }
  }
  if (out.empty()) return fail(newError("stsc has no chunks"));
  return out;
}

// Expands the (count, duration) pairs: (2, 100), (1, 200) becomes 100, 100, 200. A missing or
// truncated table gives an empty list rather than an error, and parseStbl then sets the durations
// to 0.
std::vector<uint32_t> parseStts(const mp4Box* stts, int64_t limit) {
  if (!stts || stts->payload.size() <= 7) return {};
  byteView p = stts->payload;
  uint64_t count = u32At(p, 4);
  if (count > (p.size() - 8) / 8) return {};
  ByteReader r(p.subspan(8, count * 8));
  std::vector<uint32_t> out;
  // Only the first `limit` durations are ever looked at.
  for (uint64_t j = 0; j < count && static_cast<int64_t>(out.size()) < limit; j++) {
    uint64_t n = r.u32be();
    uint32_t delta = r.u32be();
    // A single pair can claim up to 2^32 - 1 samples; the cut keeps the list within `limit`.
    n = std::min<uint64_t>(n, static_cast<uint64_t>(limit) - out.size());
    out.insert(out.end(), n, delta);
  }
  return out;
}

Result<> hevcTrack::parseStbl(const std::vector<mp4Box>& stbl, int64_t fileSize) {
  const mp4Box* stsd = firstBox(stbl, "stsd");
  if (!stsd || stsd->payload.size() <= 7) return fail(newError("no stsd"));
  auto entries = stsdEntries(stsd->payload);
  if (!entries) return fail(wrap(entries.error(), "stsd entries"));
  byteView config;
  for (const auto& e : *entries) {
    // One AVC entry rejects the track, even if an HEVC entry stands beside it.
    if (e.typ == "avc1" || e.typ == "avc3") return fail(errNotHEVC());
    // An HEVC entry shorter than the visual sample entry has no children to read.
    if (!isHEVCEntry(e.typ) || e.payload.size() < kVisualEntryBytes) continue;
    auto children = splitBoxes(e.payload.subspan(kVisualEntryBytes));
    if (!children) continue;
    // There is no break, so the last entry with an hvcC box decides.
    if (const mp4Box* h = firstBox(*children, "hvcC")) config = h->payload;
  }
  if (config.empty()) return fail(errNotHEVC());
  TRY(parseHvcC(config));

  std::vector<int64_t> offsets;
  if (const mp4Box* stco = firstBox(stbl, "stco")) {
    offsets = TRY(parseChunkOffsets(stco->payload, false));
  } else if (const mp4Box* co64 = firstBox(stbl, "co64")) {
    offsets = TRY(parseChunkOffsets(co64->payload, true));
  } else {
    return fail(newError("neither stco nor co64"));
  }

  const mp4Box* stsz = firstBox(stbl, "stsz");
  if (!stsz || stsz->payload.size() <= 11) return fail(newError("no stsz"));
  uint32_t fixedSize = u32At(stsz->payload, 4);
  int64_t n = u32At(stsz->payload, 8);
  if (fixedSize == 0) {
    // A fixed size of 0 means a table of 4-byte sizes follows; this check keeps the reads in the
    // sample loop inside it.
    if (static_cast<uint64_t>(n) > (stsz->payload.size() - 12) / 4) return fail(newError("stsz variable sizes truncated"));
  } else {
    // Every sample of a fixed size takes room in the file: a count beyond
    // that is a corrupt table, and would size memory by a lie.
    int64_t bound = fileSize > 0 ? fileSize / fixedSize : kMaxSamplesUnknownFile;
    // For example, a file of 1,000,000 bytes holds at most 2000 samples of 500 bytes.
    if (n > bound) return fail(errorf("stsz claims {} samples of {} bytes, more than the file holds", n, fixedSize));
  }

  const mp4Box* stsc = firstBox(stbl, "stsc");
  if (!stsc || stsc->payload.size() <= 7) return fail(newError("no stsc"));
  std::vector<chunkInfo> chunks = TRY(expandStsc(stsc->payload, static_cast<int64_t>(offsets.size())));
  std::vector<uint32_t> durs = parseStts(firstBox(stbl, "stts"), n);

  ByteReader sizes(stsz->payload.subspan(12));
  samples.clear();
  samples.reserve(static_cast<size_t>(n));
  size_t chunk = 0;
  int64_t running = 0;
  for (int64_t k = 0; k < n; k++) {
    // Samples come in order, so the chunk only ever moves forward; this
    // gives the same chunk as a binary search for the last one starting
    // at or before k.
    size_t c = chunk;
    while (c + 1 < chunks.size() && chunks[c + 1].firstSample <= k) c++;
    // `running` is the number of bytes before this sample in its chunk, so it restarts with a new
    // chunk. Sizes 10, 20, 30 in a chunk at 100 give offsets 100, 110 and 130.
    if (c != chunk || k == 0) running = 0;
    chunk = c;
    // An stsc table whose chunk numbers go backwards can expand to more chunks than there are
    // offsets, so the index is checked before use.
    if (chunk >= offsets.size())
      return fail(errorf("sample {} lies in chunk {}, beyond the {} chunk offsets", k, chunk + 1, offsets.size()));
    int64_t size = fixedSize != 0 ? fixedSize : sizes.u32be();
    int64_t off = 0;
    // The offset has to be taken before this sample's size is added to `running`.
    if (__builtin_add_overflow(offsets[chunk], running, &off) || __builtin_add_overflow(running, size, &running))
      return fail(errorf("sample {} offset overflows", k));
    // Samples past the end of the duration table repeat its last value.
    uint32_t dur = durs.empty() ? 0 : static_cast<size_t>(k) < durs.size() ? durs[k] : durs.back();
    samples.push_back({off, size, dur});
  }
  return ok();
}

// Settles on the first video track with a non-empty stbl. Tracks lacking a needed box are skipped,
// but once one is chosen its errors are final: if it is not HEVC, later tracks are not tried.
Result<hevcTrack> parseVideoTrackFromMoov(byteView moov, int64_t fileSize) {
  auto children = splitBoxes(moov);
  if (!children) return fail(wrap(children.error(), "moov"));
  hevcTrack t;
  std::vector<mp4Box> stblChildren;
  bool found = false;
  for (const auto& trak : *children) {
    if (trak.typ != "trak") continue;
    auto tk = splitBoxes(trak.payload);
    if (!tk) continue;
    const mp4Box* mdia = firstBox(*tk, "mdia");
    if (!mdia) continue;
    auto md = splitBoxes(mdia->payload);
    if (!md) continue;
    const mp4Box* hdlr = firstBox(*md, "hdlr");
    if (!hdlr || hdlr->payload.size() <= 11 ||
        std::string_view(reinterpret_cast<const char*>(hdlr->payload.data()) + 8, 4) != "vide")
      continue;
    // Kept in locals until the track is accepted, so a skipped track leaves nothing behind in `t`.
    int rotation = 0;
    if (const mp4Box* tkhd = firstBox(*tk, "tkhd")) rotation = parseTKHDRotation(tkhd->payload);
    uint32_t timescale = 0;
    if (const mp4Box* mdhd = firstBox(*md, "mdhd")) timescale = mdhdTimescale(mdhd->payload);
    const mp4Box* minf = firstBox(*md, "minf");
    if (!minf) continue;
    auto mi = splitBoxes(minf->payload);
    if (!mi) continue;
    const mp4Box* stbl = firstBox(*mi, "stbl");
    if (!stbl) continue;
    auto st = splitBoxes(stbl->payload);
    if (!st) return fail(wrap(st.error(), "stbl"));
    if (st->empty()) continue;
    stblChildren = std::move(*st);
    frameSize fs = videoDimensions(stblChildren);
    t.width = fs.width;
    t.height = fs.height;
    t.rotation = rotation;
    t.timescale = timescale;
    found = true;
    break;
  }
  if (!found) return fail(newError("no video track"));
  t.movieDur = parseMVHDDuration(*children);
  TRY(t.parseStbl(stblChildren, fileSize));
  return t;
}

// `size` serves twice: to locate the movie box, and to bound the sample count of a fixed-size
// table.
Result<hevcTrack> parseHEVCTrack(readSeeker& r, int64_t size) {
  Bytes moov = TRY(readMoovPayload(r, size));
  return parseVideoTrackFromMoov(moov, size);
}

}  // namespace lumen
