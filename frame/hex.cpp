// Hexadecimal text of bytes, both ways.
#include "frame/hex.h"

namespace lumen {

// Converts bytes to hex digits and back, high half first; decoding returns either the whole result
// or nothing, so callers do not receive partial bytes.
std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up do not give a negative index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string hexLower(const unsigned char* bytes, size_t n) {
  return hexLower(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 * 16 + 15 = 79, the letter "O".
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace lumen
