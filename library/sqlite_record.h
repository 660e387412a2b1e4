// The record layer of the SQLite 3 file format as the Photos library reader
// needs it: variable-length integers, serial types, record payloads decoded
// into values, and the column names of a CREATE TABLE statement. Everything
// here works on bytes handed in and never reads past them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace lumen {

// One decoded column value. Text and blobs are views into the payload they
// were decoded from (no text decoding, no terminator).
struct sqliteValue {
  char kind = 'n';  // 'n' null, 'i' integer, 'f' float, 'b' blob, 't' text
  int64_t i = 0;
  double f = 0;
  std::string_view b;

  // The integer; 0 for every other kind (a float is not converted).
  int64_t asInt() const { return kind == 'i' ? i : 0; }
  // The float, or the integer as a float; 0 for other kinds.
  double asFloat() const {
    if (kind == 'f') return f;
    if (kind == 'i') return static_cast<double>(i);
    return 0;
  }
  // The bytes of text or a blob; empty for other kinds.
  std::string asText() const { return kind == 't' || kind == 'b' ? std::string(b) : std::string(); }
  bool isText() const { return kind == 't' || kind == 'b'; }
};

struct sqliteVarintResult {
  uint64_t value = 0;
  size_t length = 0;
};

// A big-endian varint of 1 to 9 bytes at `off`.
Result<sqliteVarintResult> sqliteVarint(std::span<const uint8_t> buf, size_t off);

// The content size of a serial type; the reserved types 10 and 11 fail.
Result<uint64_t> sqliteSerialSize(uint64_t serialType);

// The value of a serial type from exactly its content bytes.
sqliteValue decodeSerial(uint64_t serialType, std::span<const uint8_t> content);

// Decodes a record payload into `out` (cleared first); the values point into
// `payload`.
Result<> parseRecordInto(std::span<const uint8_t> payload, std::vector<sqliteValue>& out);
Result<std::vector<sqliteValue>> parseRecord(std::span<const uint8_t> payload);

// The column names of a CREATE TABLE statement in declaration order; a
// column's position is its value index in every record of the table.
std::vector<std::string> parseTableColumns(std::string_view createSQL);

// The index of `name` among `cols`, compared without regard to ASCII case;
// -1 when absent.
int columnIndex(const std::vector<std::string>& cols, std::string_view name);

}  // namespace lumen
