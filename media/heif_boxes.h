// The HEIF box and item reader: the box walk, the `meta` box's children and
// the item tables (types, locations, references, properties and their
// associations, item data, primary item, clean aperture). Everything works on
// one buffer in memory, is pure, and returns views into that buffer; only
// heifItemData copies. Every position and length read from the file is
// checked with arithmetic that cannot overflow before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/error.h"

namespace lumen {

using bytesView = std::span<const uint8_t>;

// One box found by the walk; positions are byte offsets into the buffer.
struct heifBox {
  std::string typ;      // four bytes, as stored
  int64_t start = 0;    // the size field
  int64_t payload = 0;  // first byte after the header
  int64_t size = 0;     // header included
  int64_t end() const { return start + size; }
};

struct heifExtent {
  int64_t off = 0;  // base offset plus extent offset
  int64_t length = 0;
};

struct heifItemLoc {
  uint8_t method = 0;  // 0: offsets in the file, 1: offsets in `idat`
  std::vector<heifExtent> extents;
};

struct heifRefs {
  uint32_t from = 0;
  std::vector<uint32_t> tos;
};

struct heifPropEntry {
  std::string typ;
  bytesView data;  // payload, header excluded
};

struct heifClap {
  uint32_t wn = 0, wd = 0, hn = 0, hd = 0;
  int32_t hon = 0, hod = 0, von = 0, vod = 0;
};

using heifItemTypeTable = std::unordered_map<uint32_t, std::string>;
using heifLocationTable = std::unordered_map<uint32_t, heifItemLoc>;
using heifRefTable = std::unordered_map<std::string, std::vector<heifRefs>>;
// Item id to its 1-based property indices, essential bits dropped.
using heifAssocTable = std::unordered_map<uint32_t, std::vector<uint16_t>>;

struct heifProps {
  std::vector<heifPropEntry> list;
  std::optional<heifAssocTable> assoc;  // absent without a readable `ipma`
};

struct heifMeta {
  heifBox meta;
  std::vector<heifBox> children;
};

// The boxes between `start` and `end`; not ok when the range is impossible.
// Stops (still ok) at the first box that does not fit.
std::optional<std::vector<heifBox>> heifBoxes(bytesView buf, int64_t start, int64_t end);

// The first top-level `meta` and its children (walked from payload + 4).
std::optional<heifMeta> heifMetaChildren(bytesView buf);
// The last top-level `meta` and its children, as the thumbnail paths read it.
std::optional<heifMeta> heifLastMetaChildren(bytesView buf);
// Children of a full box (payload + 4 to the end).
std::optional<std::vector<heifBox>> heifFullBoxChildren(bytesView buf, const heifBox& box);

// The first box of `typ` in `boxes`, or nullptr.
const heifBox* heifFind(const std::vector<heifBox>& boxes, std::string_view typ);
// The last box of `typ` in `boxes`, or nullptr.
const heifBox* heifFindLast(const std::vector<heifBox>& boxes, std::string_view typ);

// The primary item id of a `pitm` box.
std::optional<uint32_t> heifPrimaryID(bytesView buf, const heifBox& pitm);

std::optional<heifItemTypeTable> heifItemTypes(bytesView buf, const heifBox& iinf);
std::optional<heifLocationTable> heifItemLocations(bytesView buf, const heifBox& iloc);
std::optional<heifRefTable> heifReferences(bytesView buf, const heifBox& iref);
std::optional<heifProps> parseHeifProps(bytesView buf, const std::vector<heifBox>& metaChildren);
std::optional<heifAssocTable> heifAllPropertyIndices(bytesView buf, const heifBox& ipma);
std::optional<std::vector<uint16_t>> heifItemPropertyIndices(bytesView buf, const heifBox& ipma, uint32_t id);

// The item's bytes (extents concatenated). `idatPayload` is -1 without an
// `idat`. Every failure is errHEIFMainUndecodable().
Result<std::vector<uint8_t>> heifItemData(bytesView buf, uint8_t method, const std::vector<heifExtent>& extents,
                                          int64_t idatPayload);

// The primary item's bytes as a view, when it is stored in one extent of the
// file (last `meta` box).
std::optional<bytesView> heifPrimaryItemBytes(bytesView buf);

std::optional<heifClap> parseHeifClap(bytesView data);

// The clockwise rotation of an `irot` property's data (0, 90, 180, 270).
int heifIrotDegrees(bytesView data);

// An item's properties as listed for it, or all of them when the
// association table lists none that exist.
std::vector<heifPropEntry> heifPropertiesOf(const heifProps& props, uint32_t id);

}  // namespace lumen
