// UTF-8 decoding and encoding: the one decoder of the program. A byte that
// does not start a well-formed character (overlong forms, surrogates and
// values past U+10FFFF included) decodes as U+FFFD with a width of one, so
// every caller steps over bad bytes the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumen {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct utf8Char {
  char32_t r = kReplacementChar;
  size_t width = 1;
  bool valid = false;  // false: a bad byte, decoded as U+FFFD
};

// The character at s[i] (i < s.size()).
utf8Char decodeUTF8(std::string_view s, size_t i);
// Appends the UTF-8 form of `r` (U+FFFD for a value that is no character).
void appendUTF8(std::string& out, char32_t r);
// Unicode white space (the White_Space property).
bool isUnicodeSpace(char32_t r);
// Whether every byte of `s` belongs to a well-formed character.
bool validUTF8(std::string_view s);
// `s` with U+FFFD in place of each bad byte: the form a JSON string can hold.
std::string replaceBadUTF8(std::string_view s);

// Text that is not UTF-8 in our JSON files (a destination path, a phone's
// file name): the string field holds replaceBadUTF8 of it, and a second
// field the bytes in hex (hexLower, frame/hex.h); rawTextOf gives the
// bytes back only while they still match the shown text beside them (a
// file edited by hand keeps its edit), else nothing.
std::optional<std::string> rawTextOf(std::string_view shown, std::string_view hex);

}  // namespace lumen
