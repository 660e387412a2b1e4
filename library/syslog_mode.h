// The syslog relay mode: subscribe to the phone's system log over an
// ordinary lockdown session and write it, stamped, to a file or standard
// output until interrupted; a closed or broken relay is subscribed again
// after 2 s.
#pragma once

#include <functional>
#include <string>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/lockdown_dial.h"
#include "protocol/syslog_relay.h"

namespace lumen {

inline constexpr Duration kSyslogRetryWait = std::chrono::seconds(2);

// A status line for the user (the mode writes it to standard error).
using syslogNotice = std::function<void(const std::string& line)>;

// The mode's body: only a failure to open the output ends it with an error.
// Each subscription and each failed one is reported to `notice`; the phone
// is found through `finders`.
Result<> runSyslogRelay(const Context& ctx, const std::string& device, const std::string& output,
                        const targetFinders& finders, const syslogNotice& notice);
// A writer for the relay on a terminal: each line with its NULs dropped and
// its control characters shown escaped, line breaks kept, handed to `to`.
textWriter terminalWriter(textWriter to);
// One lockdown session and one subscription.
Result<> subscribeSyslogOnce(const Context& ctx, const std::string& device, const targetFinders& finders,
                             const textWriter& writer, const syslogNotice& notice);

}  // namespace lumen
