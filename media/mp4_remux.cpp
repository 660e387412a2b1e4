// The box walks of the playback path (positioned splits, the first top-level
// box, the video sample entry), the remux plan that patches the brand and
// the sample-entry type in place, and the patched stream that serves it.
#include <algorithm>
#include <cstring>

#include "frame/bytes.h"
#include "media/mp4remux.h"

namespace lumen {
namespace {

// Makes a movie playable under another brand and sample-entry type without rewriting the file.
// buildRemuxPlan reads the head and the movie box, walks down to the video sample entry and
// records byte patches at absolute file offsets; patchedStream then lays those patches over the
// bytes as they are read. Replacements are as long as what they replace, so nothing in the file
// moves and the chunk offsets inside the movie box stay valid.
constexpr int64_t kMiB = 1 << 20;
// Also caps the memory used for the movie box, since a box is only accepted when it fits inside
// the window searched.
constexpr int64_t kPlaybackMaxWindow = 32 * kMiB;
constexpr int64_t kFtypHead = 64 * 1024;

bool isVideoEntry(const std::string& t) {
  return t == "hvc1" || t == "hev1" || t == "mp4v" || t == "avc1" || t == "avc3";
}

const boxRef* firstRef(const std::vector<boxRef>& boxes, std::string_view typ) {
  for (const auto& b : boxes)
    if (b.typ == typ) return &b;
  return nullptr;
}

std::optional<std::vector<boxRef>> splitChildren(const boxRef& b) {
  auto r = splitBoxesAt(b.payload, b.payOff);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// `base` is the file offset of buf[0], which makes the offsets in the result absolute. Payloads
// are views into `buf`, so the buffer must outlive them. One malformed size fails the whole split,
// while fewer than 8 trailing bytes are ignored.
Result<std::vector<boxRef>> splitBoxesAt(std::span<uint8_t> buf, int64_t base) {
  std::vector<boxRef> out;
  size_t p = 0;
  while (buf.size() - p >= 8) {
    ByteReader r{std::span<const uint8_t>(buf.subspan(p))};
    uint64_t size = r.u32be();
    std::string typ(r.text(4));
    uint64_t header = 8;
    if (size == 1) {
      if (buf.size() - p < 16) return fail(errorf("bad box at offset {}", p));
      size = r.u64be();
      header = 16;
    }
    if (size == 0 || size < header || size > buf.size() - p) return fail(errorf("bad box at offset {}", p));
    int64_t off = base + static_cast<int64_t>(p);
    out.push_back({std::move(typ), buf.subspan(p + header, size - header), off, off + static_cast<int64_t>(header)});
    p += size;
  }
  return out;
}

// Stops at the match instead of splitting the whole buffer, because the buffer may be only the
// head of a file. With a 24-byte ftyp followed by an mdat of many megabytes, splitBoxesAt would
// fail on the mdat; here the ftyp is returned before the mdat is looked at.
std::optional<boxRef> firstTopBox(std::span<uint8_t> buf, int64_t base, std::string_view typ) {
  size_t p = 0;
  while (buf.size() - p >= 8) {
    ByteReader r{std::span<const uint8_t>(buf.subspan(p))};
    uint64_t size = r.u32be();
    std::string_view t = r.text(4);
    uint64_t header = 8;
    if (size == 1) {
      if (buf.size() - p < 16) return std::nullopt;
      size = r.u64be();
      header = 16;
    }
    if (size == 0 || size < header) return std::nullopt;
    bool inside = size <= buf.size() - p;
    if (t == typ) {
      if (!inside) return std::nullopt;
      int64_t off = base + static_cast<int64_t>(p);
      return boxRef{std::string(t), buf.subspan(p + header, size - header), off, off + static_cast<int64_t>(header)};
    }
    // A box of another type that ends past the buffer leaves the next
    // header outside it.
    if (!inside) return std::nullopt;
    p += size;
  }
  return std::nullopt;
}

// A track that is malformed, not video or without a known video entry is passed over, and the
// search goes on with the next one.
std::optional<boxRef> findVideoSampleEntryRef(const std::vector<boxRef>& moovChildren) {
  for (const auto& trak : moovChildren) {
    if (trak.typ != "trak") continue;
    auto tk = splitChildren(trak);
    const boxRef* mdia = tk ? firstRef(*tk, "mdia") : nullptr;
    if (!mdia) continue;
    auto md = splitChildren(*mdia);
    if (!md) continue;
    const boxRef* hdlr = firstRef(*md, "hdlr");
    if (!hdlr || hdlr->payload.size() <= 11 || std::memcmp(hdlr->payload.data() + 8, "vide", 4) != 0) continue;
    const boxRef* minf = firstRef(*md, "minf");
    if (!minf) continue;
    auto mi = splitChildren(*minf);
    const boxRef* stbl = mi ? firstRef(*mi, "stbl") : nullptr;
    if (!stbl) continue;
    auto st = splitChildren(*stbl);
    const boxRef* stsd = st ? firstRef(*st, "stsd") : nullptr;
    // The first 8 payload bytes are version, flags and entry count. Adding the same 8 to payOff
    // keeps the entry offsets absolute.
    if (!stsd || stsd->payload.size() <= 7) continue;
    auto entries = splitBoxesAt(stsd->payload.subspan(8), stsd->payOff + 8);
    if (!entries) continue;
    for (const auto& e : *entries)
      if (isVideoEntry(e.typ)) return e;
  }
  return std::nullopt;
}

Result<moovBox> findMoovAt(readSeeker& r, int64_t size) {
  auto loc = TRY(locateMoov(r, size, kPlaybackMaxWindow));
  Bytes box = TRY(readAtSeeker(r, loc.off, loc.size));
  return moovBox{std::move(box), loc.off};
}

std::string remuxPlan::describe() const {
  std::string out;
  for (const auto& p : patches) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}→{}@{}", p.from, p.to, p.off);
  }
  return out;
}

Result<remuxPlan> buildRemuxPlan(readSeeker& r, int64_t size) {
  // 16 bytes are the least that can hold an 8-byte ftyp header and the 8 payload bytes required
  // below.
  if (size < 16) return fail(newError("file too small"));
  auto head = readAtSeeker(r, 0, std::min(size, kFtypHead));
  if (!head) return fail(wrap(head.error(), "read ftyp"));
  auto ftyp = firstTopBox(*head, 0, "ftyp");
  if (!ftyp) return fail(newError("no ftyp box"));
  if (ftyp->payload.size() < 8) return fail(newError("ftyp too short"));
  remuxPlan plan;
  // The major brand is the first field of the payload: with a plain 8-byte header at the start of
  // the file, the patch covers bytes 8 to 11.
  if (std::memcmp(ftyp->payload.data(), "qt  ", 4) == 0) plan.patches.push_back({ftyp->payOff, "qt  ", "isom"});

  moovBox moov = TRY(findMoovAt(r, size));
  auto top = splitBoxesAt(moov.box, moov.off);
  if (!top) return fail(wrap(top.error(), "moov"));
  if (top->empty()) return fail(newError("empty moov"));
  auto children = splitBoxesAt(top->front().payload, top->front().payOff);
  if (!children) return fail(wrap(children.error(), "moov children"));
  // The type follows the 32-bit size field, hence off + 4: an entry at 1000 is patched at 1004 to
  // 1007. Finding no entry is not an error, it just adds no patch.
  if (auto entry = findVideoSampleEntryRef(*children); entry && entry->typ == "hev1")
    plan.patches.push_back({entry->off + 4, "hev1", "hvc1"});
  plan.changed = !plan.patches.empty();
  return plan;
}

patchedStream::patchedStream(readSeeker& rs, std::vector<bytePatch> patches)
    : rs_(rs), patches_(std::move(patches)) {
  // Read stops at the first patch past its range, which is right only in ascending order.
  std::sort(patches_.begin(), patches_.end(), [](const bytePatch& a, const bytePatch& b) { return a.off < b.off; });
}

// A patch may straddle two reads. For one at 8 to 11, a read of bytes 0 to 9 replaces 8 and 9, and
// the next read replaces 10 and 11. Bytes delivered together with an error are patched too.
readOutcome patchedStream::Read(std::span<uint8_t> buf) {
  readOutcome got = rs_.Read(buf);
  if (got.n > 0) {
    int64_t lo = off_, hi = off_ + static_cast<int64_t>(got.n);
    for (const auto& p : patches_) {
      if (p.off >= hi) break;
      int64_t a = std::max(p.off, lo);
      int64_t b = std::min(p.off + static_cast<int64_t>(p.to.size()), hi);
      for (int64_t i = a; i < b; i++) buf[static_cast<size_t>(i - lo)] = static_cast<uint8_t>(p.to[static_cast<size_t>(i - p.off)]);
    }
    off_ = hi;
  }
  return got;
}

// off_ must follow the position of rs_, or patches land on the wrong bytes; a failed seek leaves
// it as it was.
Result<int64_t> patchedStream::Seek(int64_t offset, int whence) {
  off_ = TRY(rs_.Seek(offset, whence));
  return off_;
}

}  // namespace lumen
