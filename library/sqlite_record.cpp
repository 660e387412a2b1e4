// Records of the SQLite 3 file format: varints, serial types and payloads,
// and the column list of a CREATE TABLE statement.
#include "library/sqlite_record.h"

#include <bit>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "frame/format.h"

namespace lumen {

// Turns record bytes into values and table SQL into the column names that index them.
// parseRecordInto moves two cursors through the payload, one over the header and one over the
// content: sqliteVarint reads a serial type, sqliteSerialSize gives its width, and decodeSerial
// gets exactly that slice. The first failure ends the decoding. parseTableColumns works on text
// alone, and columnIndex turns a name into the position to look up in a decoded record.
Result<sqliteVarintResult> sqliteVarint(std::span<const uint8_t> buf, size_t off) {
  uint64_t v = 0;
  for (size_t k = 0; k < 9; ++k) {
    // The offset is tested first so that the subtraction cannot wrap, and k is compared with what
    // remains so that no sum can overflow.
    if (off >= buf.size() || k >= buf.size() - off) return fail(newError("truncated SQLite varint"));
    uint8_t b = buf[off + k];
    // The ninth byte gives all eight of its bits and has no continuation flag: 8 * 7 + 8 fills the
    // 64 bits exactly.
    if (k == 8) return sqliteVarintResult{(v << 8) | b, 9};
    // For 0x81 0x01 the first round leaves 1, the second gives (1 << 7) | 1 = 129, and the clear
    // top bit ends it at length 2.
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return sqliteVarintResult{v, k + 1};
  }
  return fail(newError("truncated SQLite varint"));  // not reached
}

Result<uint64_t> sqliteSerialSize(uint64_t t) {
  static constexpr uint8_t kFixed[10] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  // Widths do not follow the type number: type 5 takes 6 bytes and type 6 takes 8. Types 8 and 9
  // take none, because the type itself is the value.
  if (t < 10) return kFixed[t];
  if (t == 10 || t == 11) return fail(errorf("SQLite serial type {} is reserved", t));
  // Type 18 is a blob of 3 bytes; type 19 is text of 7 / 2 = 3 bytes.
  return (t - 12) / 2;  // blobs even, text odd: (N-12)/2 and (N-13)/2 alike
}

sqliteValue decodeSerial(uint64_t t, std::span<const uint8_t> c) {
  sqliteValue v;
  switch (t) {
    case 0:
      return v;
    case 8:
    case 9:
      v.kind = 'i';
      v.i = t == 9 ? 1 : 0;
      return v;
    case 7: {
      uint64_t bits = 0;
      for (uint8_t b : c) bits = (bits << 8) | b;
      v.kind = 'f';
      v.f = std::bit_cast<double>(bits);
      return v;
    }
    default:
      break;
  }
  if (t >= 1 && t <= 6) {
    uint64_t u = 0;
    for (uint8_t b : c) u = (u << 8) | b;
    const unsigned bits = static_cast<unsigned>(c.size() * 8);
    // A shift by 64 would be undefined, and a full 8-byte value needs no extension. The single
    // byte 0xFE gives 254 with bit 7 set, so the bits from 8 up are filled and the result is -2.
    if (bits > 0 && bits < 64 && (u >> (bits - 1)) & 1) u |= ~uint64_t{0} << bits;  // sign-extend
    v.kind = 'i';
    v.i = static_cast<int64_t>(u);
    return v;
  }
  v.kind = (t % 2 == 0) ? 'b' : 't';
  v.b = std::string_view(reinterpret_cast<const char*>(c.data()), c.size());
  return v;
}

Result<> parseRecordInto(std::span<const uint8_t> payload, std::vector<sqliteValue>& out) {
  out.clear();
  auto hs = TRY(sqliteVarint(payload, 0));
  // The header size counts its own varint, so a smaller value contradicts itself. The upper bound
  // also lets content start inside the payload or at its end.
  if (hs.value < hs.length || hs.value > payload.size()) {
    return fail(errorf("SQLite record header size {} is invalid", hs.value));
  }
  const size_t headerEnd = static_cast<size_t>(hs.value);
  size_t pos = hs.length;
  size_t content = headerEnd;
  while (pos < headerEnd) {
    // The view stops at headerEnd, so a type whose bytes would run on into the content fails as
    // truncated.
    auto st = TRY(sqliteVarint(payload.first(headerEnd), pos));
    pos += st.length;
    uint64_t size = TRY(sqliteSerialSize(st.value));
    // content never passes payload.size(), so this subtraction cannot wrap, while content + size
    // could for a huge type. On failure the values decoded so far stay in out.
    if (size > payload.size() - content) {
      return fail(errorf("SQLite record value {} runs past the payload", out.size()));
    }
    out.push_back(decodeSerial(st.value, payload.subspan(content, static_cast<size_t>(size))));
    content += static_cast<size_t>(size);
  }
  return ok();
}

Result<std::vector<sqliteValue>> parseRecord(std::span<const uint8_t> payload) {
  std::vector<sqliteValue> out;
  TRY(parseRecordInto(payload, out));
  return out;
}

namespace {

bool isConstraintPiece(const std::string& upper) {
  for (const char* w : {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"}) {
    std::string_view word(w);
    if (upper == word) return true;
    if (upper.size() > word.size() && upper.starts_with(word) && upper[word.size()] == ' ') return true;
  }
  return false;
}

std::string columnNameOf(std::string_view piece) {
  std::string p = trimSpace(piece);
  if (p.empty()) return {};
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (isConstraintPiece(upper)) return {};
  size_t end = p.find_first_of("\t\n\r (");
  std::string_view name = std::string_view(p).substr(0, end);
  constexpr std::string_view kQuotes = "\"`[]";
  while (!name.empty() && kQuotes.find(name.front()) != std::string_view::npos) name.remove_prefix(1);
  while (!name.empty() && kQuotes.find(name.back()) != std::string_view::npos) name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

std::vector<std::string> parseTableColumns(std::string_view sql) {
  std::vector<std::string> cols;
  size_t open = sql.find('(');
  if (open == std::string_view::npos) return cols;
  std::string_view list = sql.substr(open + 1);
  // Commas split only at depth 0: "a DECIMAL(10,2), b TEXT" yields two pieces, since the comma in
  // (10,2) is seen at depth 1.
  int depth = 0;
  size_t cut = 0;
  auto take = [&](size_t end) {
    if (auto name = columnNameOf(list.substr(cut, end - cut)); !name.empty()) cols.push_back(std::move(name));
  };
  for (size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // This parenthesis closes the column list itself, so table options after it are not looked
      // at.
      if (depth == 0) {
        take(i);
        return cols;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      take(i);
      cut = i + 1;
    }
  }
  // A list that is never closed still gives its last piece.
  take(list.size());
  return cols;
}

int columnIndex(const std::vector<std::string>& cols, std::string_view name) {
  for (size_t i = 0; i < cols.size(); ++i) {
    // The sizes must match first: it rules out prefixes and keeps the comparison inside both
    // strings, as a view need not end in a NUL.
    if (cols[i].size() == name.size() && strncasecmp(cols[i].data(), name.data(), name.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace lumen
