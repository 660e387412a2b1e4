// Waiting in tests for something another process does: a line in a log, an
// event of the simulated phone, a file that appears. The wait wakes on every
// change inside the watched folder (inotify), never on a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace lumen::testing {

// Waits until pred() holds, checking it again whenever something in `folder`
// (or the file `folder` itself) is created, written or renamed. True when
// pred() held within the time. A folder that cannot be watched (one that
// does not exist) is a fault of the test: it is reported on standard error
// and pred() is checked only once.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout, const std::string& folder);

}  // namespace lumen::testing
