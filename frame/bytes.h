// ByteReader: a bounded reader over bytes from outside (a phone, a file, a
// network peer). Every read is checked against what remains; a short read
// marks the reader failed and yields zeros, so parsers check ok() once at
// the end of a structure instead of after every field. Sub-readers can
// never read past their parent's range.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace lumen {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  explicit ByteReader(std::string_view s)
      : data_(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}

  bool ok() const { return !failed_; }
  size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }

  uint8_t u8() { return static_cast<uint8_t>(readUnsigned(1, false)); }
  uint16_t u16be() { return static_cast<uint16_t>(readUnsigned(2, true)); }
  uint32_t u32be() { return static_cast<uint32_t>(readUnsigned(4, true)); }
  uint64_t u64be() { return readUnsigned(8, true); }
  uint16_t u16le() { return static_cast<uint16_t>(readUnsigned(2, false)); }
  uint32_t u32le() { return static_cast<uint32_t>(readUnsigned(4, false)); }
  uint64_t u64le() { return readUnsigned(8, false); }
  // A big-endian unsigned integer of `n` bytes (0..8).
  uint64_t uintBE(size_t n) { return readUnsigned(n, true); }

  // SQLite's big-endian varint (1 to 9 bytes).
  uint64_t varint();

  std::span<const uint8_t> bytes(size_t n) {
    if (!take(n)) return {};
    return data_.subspan(pos_ - n, n);
  }
  std::string_view text(size_t n) {
    auto b = bytes(n);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  // A reader over the next `n` bytes; the parent moves past them.
  ByteReader sub(size_t n) {
    auto b = bytes(n);
    ByteReader r(b);
    r.failed_ = failed_;
    return r;
  }
  void skip(size_t n) { take(n); }
  void seek(size_t absolute) {
    if (absolute > data_.size()) {
      failed_ = true;
    } else {
      pos_ = absolute;
    }
  }
  void fail() { failed_ = true; }

 private:
  bool take(size_t n) {
    if (failed_ || n > data_.size() - pos_) {
      failed_ = true;
      return false;
    }
    pos_ += n;
    return true;
  }
  uint64_t readUnsigned(size_t n, bool bigEndian) {
    if (n > 8 || !take(n)) return 0;
    uint64_t v = 0;
    const uint8_t* p = data_.data() + pos_ - n;
    for (size_t i = 0; i < n; i++) {
      size_t k = bigEndian ? i : n - 1 - i;
      v = (v << 8) | p[k];
    }
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

inline uint64_t ByteReader::varint() {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) {
    uint8_t b = u8();
    if (failed_) return 0;
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return v;
  }
  uint8_t b = u8();
  return failed_ ? 0 : (v << 8) | b;
}

// Little-endian and big-endian writers for building frames.
inline void putU32be(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
inline void putU32le(std::string& out, uint32_t v) {
  for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
inline void putU64le(std::string& out, uint64_t v) {
  for (int s = 0; s <= 56; s += 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
inline void putU16be(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace lumen
