// Refuses binary property lists that libplist would accept but then abort on.
#pragma once

#include <string_view>

#include "frame/error.h"

namespace lumen {

// Fails for a binary property list with a NUL character inside a string or
// key; anything else (XML, or a structure libplist will refuse) passes.
Result<> checkBinaryPlistStrings(std::string_view data);

}  // namespace lumen
