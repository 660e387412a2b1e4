// Box splitting and the search for a complete movie box: the byte-by-byte
// "moov" scan over a buffer, and the tail-window search over a file that
// reads it in bounded pieces from the end.
#include <algorithm>
#include <cstring>

#include "frame/bytes.h"
#include "media/mp4parse.h"

namespace lumen {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kFirstWindow = 2 * kMiB;
constexpr int64_t kHeadWindow = 2 * kMiB;
// The tail is read in pieces of at most this many bytes.
constexpr int64_t kScanPiece = 8 * kMiB;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// A complete "moov" whose header starts at buf[i], with `room` bytes from i
// to the end of the window being searched. The buffer holds at least
// min(room, 16) bytes from i.
std::optional<moovHit> moovAt(byteView buf, size_t i, uint64_t room) {
  if (room < 8 || std::memcmp(buf.data() + i + 4, "moov", 4) != 0) return std::nullopt;
  uint64_t size = be32(buf.data() + i);
  uint64_t header = 8;
  if (size == 1) {
    if (room < 16) return std::nullopt;
    size = be64(buf.data() + i + 8);
    header = 16;
  }
  if (size == 0 || size < header || size > room) return std::nullopt;
  return moovHit{static_cast<int64_t>(i), static_cast<int64_t>(header), static_cast<int64_t>(size)};
}

// The tail windows: 2 MiB doubling, never beyond the file or maxWindow; the
// last is the file itself when it fits under maxWindow.
std::vector<int64_t> tailWindows(int64_t size, int64_t maxWindow) {
  std::vector<int64_t> out;
  for (int64_t w = kFirstWindow; w <= size;) {
    out.push_back(w);
    if (w == size || w >= maxWindow) break;
    w = std::min({w > INT64_MAX / 2 ? INT64_MAX : 2 * w, size, maxWindow});
  }
  return out;
}

// The smallest position p in [lo, hi) where a complete "moov" ending by the
// end of the file starts, reading the range in pieces from its end. The
// whole range is read, as the window it completes would be.
Result<std::optional<moovLocation>> scanTailRange(readSeeker& r, int64_t size, int64_t lo, int64_t hi) {
  std::optional<moovLocation> best;
  for (int64_t b = hi; b > lo;) {
    int64_t a = std::max(lo, b - kScanPiece);
    // Positions up to b - 1 need their 16 header bytes.
    int64_t end = std::min(size, b + 15);
    Bytes piece = TRY(readAtSeeker(r, a, end - a));
    byteView buf(piece);
    for (int64_t p = a; p < b && size - p >= 8; p++) {
      size_t i = static_cast<size_t>(p - a);
      if (buf[i + 4] != 'm') continue;
      if (auto hit = moovAt(buf, i, static_cast<uint64_t>(size - p))) {
        best = moovLocation{p, hit->header, hit->size};  // lower pieces come later and win
        break;
      }
    }
    b = a;
  }
  return best;
}

}  // namespace

Result<std::vector<mp4Box>> splitBoxes(byteView buf) {
  std::vector<mp4Box> out;
  size_t p = 0;
  while (buf.size() - p >= 8) {
    ByteReader r(buf.subspan(p));
    uint64_t size = r.u32be();
    std::string typ(r.text(4));
    uint64_t header = 8;
    if (size == 1) {
      if (buf.size() - p < 16) return fail(errorf("bad box at offset {}", p));
      size = r.u64be();
      header = 16;
    }
    if (size == 0 || size < header || size > buf.size() - p) return fail(errorf("bad box at offset {}", p));
    out.push_back({std::move(typ), buf.subspan(p + header, size - header)});
    p += size;
  }
  return out;
}

const mp4Box* firstBox(const std::vector<mp4Box>& boxes, std::string_view typ) {
  for (const auto& b : boxes)
    if (b.typ == typ) return &b;
  return nullptr;
}

std::optional<moovHit> scanMoov(byteView buf) {
  for (size_t i = 0; i + 8 <= buf.size(); i++) {
    if (buf[i + 4] != 'm') continue;
    if (auto hit = moovAt(buf, i, buf.size() - i)) return hit;
  }
  return std::nullopt;
}

std::optional<byteView> completeMoov(byteView buf) {
  auto hit = scanMoov(buf);
  if (!hit) return std::nullopt;
  return buf.subspan(static_cast<size_t>(hit->pos + hit->header), static_cast<size_t>(hit->size - hit->header));
}

Result<moovLocation> locateMoov(readSeeker& r, int64_t size, int64_t maxWindow) {
  if (size < 0) return fail(newError("negative file size"));
  // Windows share their end, so window k adds the range between its start
  // and the previous window's start; the first window with a fitting box
  // decides, and inside it the smallest position wins.
  int64_t scannedFrom = size;
  for (int64_t w : tailWindows(size, maxWindow)) {
    int64_t lo = size - w;
    auto hit = TRY(scanTailRange(r, size, lo, scannedFrom));
    if (hit) return *hit;
    scannedFrom = lo;
  }
  if (size > 0) {
    Bytes head = TRY(readAtSeeker(r, 0, std::min(size, kHeadWindow)));
    if (auto hit = scanMoov(head)) return moovLocation{hit->pos, hit->header, hit->size};
  }
  return fail(newError("no complete moov found"));
}

Result<Bytes> readMoovPayload(readSeeker& r, int64_t size) {
  auto loc = TRY(locateMoov(r, size, INT64_MAX));
  if (loc.size > kMaxMoovBytes) return fail(errorf("moov box of {} bytes is too large", loc.size));
  return readAtSeeker(r, loc.off + loc.header, loc.size - loc.header);
}

}  // namespace lumen
