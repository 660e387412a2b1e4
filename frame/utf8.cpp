// The UTF-8 decoder and encoder.
#include "frame/utf8.h"

#include "frame/hex.h"

namespace lumen {

// Decodes, encodes and checks UTF-8 one character at a time. decodeUTF8 reports a width of at
// least one even for a bad byte, so the loops of validUTF8 and replaceBadUTF8 can advance by it.
// rawTextOf uses replaceBadUTF8 to compare hex-decoded bytes with the text shown for them.
utf8Char decodeUTF8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off at the end of the string counts as
  // malformed and is not read past.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  // 0xC0 and 0xC1 could only start overlong forms. For C3 A9, 0x03 << 6 is 0xC0, and adding 0x29
  // gives U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(i + 1)) {
    return {(char32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {};  // overlong or surrogate
    return {r, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                 (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // F0 80 80 80 would give 0, an overlong form; F4 90 80 80 gives 0x110000, one past the last
    // code point.
    if (r < 0x10000 || r > 0x10FFFF) return {};
    return {r, 4, true};
  }
  return {};
}

void appendUTF8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8Char c = decodeUTF8(s, i);
    if (!c.valid) return false;
    i += c.width;
  }
  return true;
}

std::string replaceBadUTF8(std::string_view s) {
  std::string out;
  // Each replaced byte becomes three, so the output can outgrow this reservation.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8Char c = decodeUTF8(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.width));
    } else {
      appendUTF8(out, kReplacementChar);
    }
    i += c.width;
  }
  return out;
}

std::optional<std::string> rawTextOf(std::string_view shown, std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  auto out = unhex(hex);
  // The raw bytes cannot be compared directly: FF and FE, for example, are both shown as U+FFFD.
  if (!out || replaceBadUTF8(*out) != shown) return std::nullopt;
  return out;
}

}  // namespace lumen
