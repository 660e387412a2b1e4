// The names of the destination layouts. The settings store (here) and the
// media rules (library/) both read layout names through this one function.
#pragma once

#include <string>

#include "frame/error.h"

namespace lumen {

struct layoutName {
  std::string name;  // "month", "flat", "media" or "date"; "month" on error
  Error err;         // set when the text named no layout
};

// Trims and lower-cases; "", "ym", "month" → month; "flat"; "media", "kind",
// "type" → media; "date". Anything else gives month and the error
// "-layout must be month (ym), flat, media (type) or date (got "<text>")".
layoutName parseLayoutName(const std::string& text);

}  // namespace lumen
