// Window mode's start-up and shutdown: the token, the running-instance
// record, the settings, the device worker, the Server, the loopback API, the
// device-watching tasks, the window shell, and the teardown in fixed order.
#pragma once

#include <iosfwd>
#include <string>

#include "frame/error.h"
#include "frame/options.h"
#include "library/media.h"
#include "service/http_server.h"
#include "service/window_shell.h"

namespace lumen {

// Runs window mode with the window's parts until the window's event loop
// ends (or, with no shell, until Ctrl-C or SIGTERM). The start-up banner and
// the notice about another running instance go to `out`. No error on a
// normal end, nor when another running instance was found and reused.
Result<> RunUI(const Filter& filter, const std::string& layout, const options& o, const windowParts& window,
               std::ostream& out);
// The same with the HTTP server's time limits given (tests shorten them).
Result<> RunUI(const Filter& filter, const std::string& layout, const options& o, const windowParts& window,
               std::ostream& out, const httpTimeouts& limits);

// The run-mode entry: builds the filter from the options, then RunUI.
Result<> runUIMode(const options& o, const std::string& layout, const windowParts& window, std::ostream& out);

}  // namespace lumen
