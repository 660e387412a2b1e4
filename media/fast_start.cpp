// The fast-start plan (the head, a rewritten copy of the movie box with its
// chunk offsets raised, and where things lie), the virtual file that serves
// it, and the small cache of plans for the files played lately.
#include <algorithm>
#include <cstring>

#include "frame/bytes.h"
#include "frame/errcode.h"
#include "media/mp4remux.h"

namespace lumen {
namespace {

// Presents an MP4 whose movie box lies behind its media data as if the box came right after
// "ftyp", without rewriting the file. buildFastStartPlan patches copies of the two boxes, and
// fastStartStream::Read serves those copies followed by the file's own bytes. The total length
// stays the same, because the box is moved and not added. planFor shares finished plans as const
// objects, so several streams can use one plan while each keeps its own position.
constexpr int64_t kFtypHead = 64 * 1024;
// Real files nest chunk tables four boxes deep; a corrupt one cannot make
// the walk recurse without end.
constexpr int kMaxContainerDepth = 16;

// "moov" is not listed because the walk starts from its children.
bool isContainer(const std::string& t) {
  return t == "trak" || t == "mdia" || t == "minf" || t == "stbl" || t == "edts" || t == "dinf" || t == "udta" ||
         t == "mvex";
}

void putBE(std::span<uint8_t> at, uint64_t v, int width) {
  // Most significant byte first: 0x01020304 with width 4 is stored as 01 02 03 04.
  for (int i = 0; i < width; i++) at[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

Result<int> remapBoxes(const std::vector<boxRef>& boxes, int64_t ftypEnd, int64_t moovOff, int64_t moovLen,
                       int depth) {
  int total = 0;
  for (const auto& b : boxes) {
    if (isContainer(b.typ)) {
      if (depth >= kMaxContainerDepth) continue;
      auto kids = splitBoxesAt(b.payload, b.payOff);
      // A container that does not parse is left as it is; only an offset that cannot be
      // represented makes the whole walk fail.
      if (!kids) continue;
      total += TRY(remapBoxes(*kids, ftypEnd, moovOff, moovLen, depth + 1));
    } else if (b.typ == "stco") {
      total += TRY(remapChunkTable(b, 4, ftypEnd, moovOff, moovLen));
    } else if (b.typ == "co64") {
      total += TRY(remapChunkTable(b, 8, ftypEnd, moovOff, moovLen));
    }
  }
  return total;
}

}  // namespace

Result<int> remapChunkTable(const boxRef& box, int width, int64_t ftypEnd, int64_t moovOff, int64_t moovLen) {
  // The payload starts with 4 bytes of version and flags and a 4-byte count; the entries follow
  // from byte 8.
  if (box.payload.size() <= 7) return 0;
  ByteReader hdr{std::span<const uint8_t>(box.payload)};
  hdr.skip(4);
  uint64_t count = hdr.u32be();
  // Dividing the room by the width avoids overflow from a huge count. A 20-byte payload of width 4
  // holds (20 - 8) / 4 = 3 entries; a table claiming more is left untouched.
  if (count == 0 || count > (box.payload.size() - 8) / static_cast<uint64_t>(width)) return 0;
  for (uint64_t i = 0; i < count; i++) {
    auto at = box.payload.subspan(8 + i * width, width);
    ByteReader r{std::span<const uint8_t>(at)};
    uint64_t v = r.uintBE(width);
    // Only data between "ftyp" and the movie box moves. With ftypEnd 32, moovOff 1000 and moovLen
    // 200, offset 100 becomes 300 while 1500 stays.
    if (v < static_cast<uint64_t>(ftypEnd) || v >= static_cast<uint64_t>(moovOff)) continue;
    uint64_t moved = v + static_cast<uint64_t>(moovLen);  // both below 2^63
    // A 32-bit table cannot point past 4 GiB: such a file is refused rather
    // than served with offsets cut to their low bits.
    if (width == 4 && moved > 0xFFFFFFFFu)
      return fail(errorf("chunk offset {} no longer fits in 32 bits once the movie box moves before it", v));
    putBE(at, moved, width);
  }
  // The count covers all entries of the table, including those left unchanged.
  return static_cast<int>(count);
}

Result<int> remapChunkOffsets(const std::vector<boxRef>& boxes, int64_t ftypEnd, int64_t moovOff, int64_t moovLen) {
  return remapBoxes(boxes, ftypEnd, moovOff, moovLen, 0);
}

Result<std::optional<fastStartPlan>> buildFastStartPlan(readSeeker& r, int64_t size) {
  if (size < 16) return fail(newError("file too small"));
  auto headRead = readAtSeeker(r, 0, std::min(size, kFtypHead));
  if (!headRead) return fail(wrap(headRead.error(), "read ftyp"));
  Bytes head = std::move(*headRead);
  auto ftyp = firstTopBox(head, 0, "ftyp");
  if (!ftyp) return fail(newError("no ftyp box"));

  moovBox moov = TRY(findMoovAt(r, size));
  int64_t ftypEnd = ftyp->payOff + static_cast<int64_t>(ftyp->payload.size());
  // The movie box is already in front of the data: the empty optional means no plan is needed,
  // which is not an error.
  if (ftypEnd >= moov.off) return std::optional<fastStartPlan>();

  fastStartPlan p;
  p.ftypEnd = ftypEnd;
  p.moovOff = moov.off;
  p.moovLen = static_cast<int64_t>(moov.box.size());
  p.fileSize = size;
  // The payload is a view into head, so the patch lands in the bytes served later. The new brand
  // has the same length, so nothing shifts.
  if (ftyp->payload.size() >= 8 && std::memcmp(ftyp->payload.data(), "qt  ", 4) == 0)
    std::memcpy(ftyp->payload.data(), "isom", 4);
  head.resize(static_cast<size_t>(ftypEnd));
  p.head = std::move(head);

  // moovLen was taken above, before this move empties moov.box.
  p.moovNew = std::move(moov.box);
  auto top = splitBoxesAt(p.moovNew, p.moovOff);
  if (!top) return fail(wrap(top.error(), "moov"));
  if (top->empty()) return fail(newError("empty moov"));
  auto children = splitBoxesAt(top->front().payload, top->front().payOff);
  if (!children) return fail(wrap(children.error(), "moov children"));
  // Some players accept HEVC only under "hvc1". Box offsets here are file offsets, so moovOff is
  // subtracted: an entry at 5600 in a box at 5000 is patched at index 604.
  if (auto entry = findVideoSampleEntryRef(*children); entry && entry->typ == "hev1") {
    // The entry's type field sits 4 bytes into its header, in the copy.
    std::memcpy(p.moovNew.data() + (entry->off + 4 - p.moovOff), "hvc1", 4);
  }
  p.chunks = TRY(remapChunkOffsets(*children, p.ftypEnd, p.moovOff, p.moovLen));
  return std::optional<fastStartPlan>(std::move(p));
}

readOutcome fastStartStream::Read(std::span<uint8_t> buf) {
  const fastStartPlan& p = *p_;
  size_t got = 0;
  // One call may cross several regions; each pass copies from a single region and moves pos_ on.
  while (got < buf.size() && pos_ < p.fileSize) {
    auto out = buf.subspan(got);
    if (pos_ < p.ftypEnd) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), p.ftypEnd - pos_));
      std::memcpy(out.data(), p.head.data() + pos_, n);
      got += n;
      pos_ += static_cast<int64_t>(n);
      continue;
    }
    int64_t moovEnd = p.ftypEnd + p.moovLen;
    if (pos_ < moovEnd) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), moovEnd - pos_));
      std::memcpy(out.data(), p.moovNew.data() + (pos_ - p.ftypEnd), n);
      got += n;
      pos_ += static_cast<int64_t>(n);
      continue;
    }
    // The file's own bytes: what lay between "ftyp" and the movie box is
    // shifted up by the movie box's length; what followed it stays put.
    bool shifted = pos_ < p.moovOff + p.moovLen;
    // With ftypEnd 32, moovOff 1000 and moovLen 200, position 300 reads file byte 100 and 1199
    // reads 999, while 1200 reads 1200.
    int64_t src = shifted ? pos_ - p.moovLen : pos_;
    // The read stops at the region's end, since the source position jumps there.
    int64_t rangeEnd = shifted ? p.moovOff + p.moovLen : p.fileSize;
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), rangeEnd - pos_));
    if (auto sk = rs_.Seek(src, seekStart); !sk) return {got, sk.error()};
    readOutcome r = rs_.Read(out.first(want));
    got += r.n;
    pos_ += static_cast<int64_t>(r.n);
    if (r.err) {
      if (is(r.err, errEndOfFile())) break;
      return {got, r.err};
    }
    // A read of zero bytes without an error would otherwise loop forever.
    if (r.n == 0) break;
  }
  // The end is reported only when nothing was copied; a partial read succeeds and the next call
  // reports the end.
  if (got == 0 && !buf.empty()) return {0, errEndOfFile()};
  return {got, Error()};
}

Result<int64_t> fastStartStream::Seek(int64_t offset, int whence) {
  // A refused target returns before the assignment, so pos_ keeps its value. The source itself is
  // positioned in Read.
  pos_ = TRY(seekTarget(pos_, p_->fileSize, offset, whence));
  return pos_;
}

Result<std::shared_ptr<const fastStartPlan>> fastStartPlanCache::planFor(const std::string& id, readSeeker& r,
                                                                         int64_t size, int64_t modTimeNs) {
  // Size and modification time are in the key so that a changed file gets a new plan.
  std::string key = fmt::format("{}|{}|{}", id, size, modTimeNs);
  {
    std::lock_guard lk(mu_);
    if (auto it = plans_.find(key); it != plans_.end()) return it->second;
  }
  // The lock is not held while the file is read, so two callers may build the same plan; the later
  // one replaces the earlier, which stays alive for its holders.
  auto built = TRY(buildFastStartPlan(r, size));
  // A null pointer tells the caller to serve the file as it is; this answer is not cached.
  if (!built) return std::shared_ptr<const fastStartPlan>();
  auto plan = std::make_shared<const fastStartPlan>(std::move(*built));
  std::lock_guard lk(mu_);
  // The entry that comes first in the map's order is dropped, whatever its age. Replacing an
  // existing key needs no room.
  if (plans_.size() >= kMaxPlans && !plans_.contains(key)) plans_.erase(plans_.begin());
  plans_[key] = plan;
  return plan;
}

size_t fastStartPlanCache::size() {
  std::lock_guard lk(mu_);
  return plans_.size();
}

}  // namespace lumen
