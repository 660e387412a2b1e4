// The one integer parser and the one checked conversion of a floating-point
// value to an integer. Every number read from outside text (environment,
// addresses, phone replies, JSON files) goes through one of these, so no
// value out of range is ever converted unchecked.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace lumen {

// A whole decimal integer of type T: an optional sign, then digits and
// nothing else; nullopt for any other text or a value T cannot hold.
template <std::integral T>
std::optional<T> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The integer `d` holds exactly when T can hold it; nullopt for NaN, the
// infinities, a fraction, or a value out of T's range.
template <std::integral T>
std::optional<T> exactInteger(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // The bounds as doubles: the lowest is a power of two (exact); one past
  // the highest is too, so `d` must stay below it.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
  constexpr double hiExclusive = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  if (d < lo || d >= hiExclusive) return std::nullopt;
  return static_cast<T>(d);
}

// `v` as a T when T can hold it.
template <std::integral T, std::integral U>
std::optional<T> narrowInteger(U v) {
  if (!std::in_range<T>(v)) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace lumen
