// The one conversion of a JSON number to an integer, for every reader of
// JSON from files and peers. Included only by the files that read JSON, so
// the JSON library stays out of widely included headers.
#pragma once

#include <concepts>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/error.h"
#include "frame/numbers.h"

namespace lumen {

// `v` as a T: an integer value T can hold, or a floating-point value that is
// such an integer exactly (3.0, 1e3); anything else (a fraction, 1e300, a
// string, null) is an error naming `key`.
template <std::integral T, typename J>
Result<T> jsonInteger(const J& v, std::string_view key) {
  std::optional<T> out;
  if (v.is_number_unsigned()) {
    out = narrowInteger<T>(v.template get<uint64_t>());
  } else if (v.is_number_integer()) {
    out = narrowInteger<T>(v.template get<int64_t>());
  } else if (v.is_number_float()) {
    out = exactInteger<T>(v.template get<double>());
  } else {
    return fail(errorf("JSON key \"{}\": want an integer, not {}", key, v.type_name()));
  }
  if (!out) return fail(errorf("JSON key \"{}\": the number {} is out of range", key, v.dump()));
  return *out;
}

}  // namespace lumen
