// A pre-check of binary property lists before libplist parses them.
//
// libplist keeps keys and strings as C strings with a separate length and
// aborts the process (an assertion) when the two disagree, which happens as
// soon as a key read from a binary list holds a NUL character. No list that
// a phone, the multiplexer or a pair-record file legitimately sends has a NUL
// inside a string (XML cannot even express one), so such a list is refused
// here, before any node of it is touched. Structures this scan cannot follow
// are left for libplist, which refuses them itself.
#include "protocol/bplist_check.h"


#include <optional>

#include "frame/bytes.h"

namespace lumen {

namespace {

constexpr size_t kTrailerSize = 32;

// The length of a string object whose marker's low nibble is `nibble`: the
// nibble itself, or (0xF) the integer object that follows the marker.
std::optional<uint64_t> objectLength(ByteReader& r, uint8_t nibble) {
  if (nibble != 0xF) return nibble;
  uint8_t intMarker = r.u8();
  if (!r.ok() || (intMarker >> 4) != 0x1) return std::nullopt;
  size_t width = size_t(1) << (intMarker & 0x3);
  uint64_t n = r.uintBE(width);
  if (!r.ok()) return std::nullopt;
  return n;
}

bool hasNul(std::span<const uint8_t> bytes, size_t unit) {
  for (size_t i = 0; i + unit <= bytes.size(); i += unit) {
    bool zero = true;
    for (size_t k = 0; k < unit; k++) zero = zero && bytes[i + k] == 0;
    if (zero) return true;
  }
  return false;
}

}  // namespace

Result<> checkBinaryPlistStrings(std::string_view data) {
  if (data.size() < 8 + kTrailerSize || data.substr(0, 6) != "bplist") return ok();
  ByteReader trailer(data.substr(data.size() - kTrailerSize));
  trailer.skip(6);
  const uint8_t offsetSize = trailer.u8();
  trailer.u8();  // object reference size: not needed to find the objects
  const uint64_t count = trailer.u64be();
  trailer.u64be();  // top object
  const uint64_t tableOffset = trailer.u64be();
  const uint64_t body = data.size() - kTrailerSize;
  if (!trailer.ok() || offsetSize == 0 || offsetSize > 8 || tableOffset > body) return ok();
  if (count > (body - tableOffset) / offsetSize) return ok();

  ByteReader table(data.substr(tableOffset, count * offsetSize));
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t at = table.uintBE(offsetSize);
    // An object this scan cannot reach is still looked at by libplist only
    // if something refers to it, and then refused there; the others go on.
    if (!table.ok()) return ok();
    if (at >= body) continue;
    ByteReader obj(data.substr(at, body - at));
    const uint8_t marker = obj.u8();
    const uint8_t kind = marker >> 4;
    if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 strings (keys are strings too)
    auto len = objectLength(obj, marker & 0xF);
    if (!len) continue;
    const size_t unit = kind == 0x5 ? 1 : 2;
    if (*len > obj.remaining() / unit) continue;
    if (hasNul(obj.bytes(*len * unit), unit)) {
      return fail(newError("not a valid property list: a string holds a NUL character"));
    }
  }
  return ok();
}

}  // namespace lumen
