// Bytes as lowercase hexadecimal text and back: digests, tokens, boundaries
// and the settings' raw destination bytes all use this one form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumen {

// Two lowercase hex digits per byte.
std::string hexLower(std::string_view bytes);
// The same for a raw buffer (digests, random bytes).
std::string hexLower(const unsigned char* bytes, size_t n);
// The bytes of an even-length text of hex digits (either case); nullopt for
// anything else.
std::optional<std::string> unhex(std::string_view text);

}  // namespace lumen
