// The command-line backup: opens one phone, scans it, prints the plan for a
// dry run or copies into the destination with a live console report, an
// optional CSV manifest and a summary; Ctrl-C stops it, and a repeated run
// continues where it stopped.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backup/backup.h"
#include "backup/console_reporter.h"
#include "frame/context.h"
#include "frame/options.h"
#include "library/device.h"

namespace lumen {

// What runCLI takes from its surroundings; every field has a default.
struct cliEnv {
  // Opens the phone for a device filter; default: the backend's openDevice hook.
  std::function<Result<std::shared_ptr<Device>>(const Context& ctx, const std::string& filter)> openDevice;
  // Fills in the edited versions of photos (the device library's function).
  markEditedFn markEdited;
  consoleOut out;                 // default: standard output
  std::optional<bool> tty;        // default: whether standard output is a terminal
  std::optional<Context> ctx;     // default: a context that ends on Ctrl-C
  backupEnv engine;               // clock, keep-awake and free space of the run
};

// The error of a run the user interrupted.
inline constexpr const char* kInterruptedByUser =
    "backup interrupted by the user; files already done are untouched, run again to continue";

Result<> runCLI(const Filter& filter, const Layout& layout, const options& o, const cliEnv& env = {});

// The run-mode entry: builds the filter and the layout from the options.
Result<> runCLIMode(const options& o, const std::string& layout);

}  // namespace lumen
