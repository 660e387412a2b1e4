// Runs a converter tool as a child process: found on the search path,
// started with posix_spawn and an argument vector (never through a shell),
// its standard output and error captured together, and killed with its
// whole process group when the context ends (deadline or cancel).
#pragma once

#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"

namespace lumen {

struct toolRun {
  Error err;           // none when the tool exited with status 0
  std::string output;  // standard output and error, at most 1 MiB kept
};

toolRun runTool(const Context& ctx, const std::vector<std::string>& argv);

}  // namespace lumen
