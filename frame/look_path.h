// Finding a program on the search path, as a shell would, without a shell.
#pragma once

#include <string>

namespace lumen {

// The executable named `name` on $PATH (or `name` itself when it holds a
// slash and is executable), or "".
std::string lookPath(const std::string& name);

}  // namespace lumen
