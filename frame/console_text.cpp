// Escaping of outside text for the terminal.
#include "frame/console_text.h"

#include <fmt/format.h>

#include "frame/utf8.h"

namespace lumen {
namespace {

constexpr std::string_view kIndentedBreak = "\n  ";

// Appends one character of `s` in its shown form and moves `i` past it. `i` must be inside `s`; it
// always advances, which is what ends the callers' loops.
void appendEscaped(std::string& out, std::string_view s, size_t& i) {
  utf8Char ch = decodeUTF8(s, i);
  if (!ch.valid) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    // Only the one bad byte is consumed, so a valid character right after it is still decoded.
    i++;
    return;
  }
  const char32_t r = ch.r;
  if (r == '\t') {
    out += "\\t";
  } else if (r == '\n') {
    out += "\\n";
  } else if (r == '\r') {
    out += "\\r";
  } else if (r < 0x20 || r == 0x7f) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r >= 0x80 && r <= 0x9f) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out.append(s.substr(i, ch.width));
  }
  i += ch.width;
}

}  // namespace

std::string consoleSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) appendEscaped(out, s, i);
  return out;
}

std::string consoleSafeMessage(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // In "a\n  b\nc" the first break is kept and the second is printed as a literal \n, because no
    // two spaces follow it.
    if (s.substr(i).starts_with(kIndentedBreak)) {
      out += kIndentedBreak;
      i += kIndentedBreak.size();
      continue;
    }
    appendEscaped(out, s, i);
  }
  return out;
}

}  // namespace lumen
