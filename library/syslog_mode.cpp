// The syslog relay mode over a lockdown session.
#include "library/syslog_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "frame/console_text.h"
#include "frame/debuglog.h"
#include "frame/format.h"
#include "library/lockdown_dial.h"
#include "protocol/usbmux_select.h"

namespace lumen {

// Keeps the phone's log flowing to one output across broken connections. runSyslogRelay opens the
// output and picks a writer once, then calls subscribeSyslogOnce in a loop until the context ends.
// Each round dials a new session, starts the relay service, connects to its port and hands the
// stream to copyStampf. Nothing of a session outlives its round; the output descriptor and writer
// are shared by all of them.
Result<> subscribeSyslogOnce(const Context& ctx, const std::string& device, const targetFinders& finders,
                             const textWriter& writer, const syslogNotice& notice) {
  lockdownSession ls = TRY(dialLockdown(device, finders));
  // The guard closes the session on each return below, early failures included. Guards run in
  // reverse order, so the relay socket declared later is closed before the session.
  struct closer {
    std::shared_ptr<lockdownClient> ld;
    ~closer() { ld->close(); }
  } closeSession{ls.ld};
  Debugf("syslog: session with {} ({})", ls.dev.UDID.empty() ? ls.dev.Serial : ls.dev.UDID,
         describeUsbmuxConn(ls.dev));

  auto svc = ls.ld->startService(kSyslogRelayService);
  if (!svc) return fail(wrap(svc.error(), fmt::format("starting {} failed", kSyslogRelayService)));
  auto sock = openDevicePort(svc->port, ls.dev);
  if (!sock) return fail(sock.error());
  // raw keeps hold of the socket because stream may be replaced by the TLS layer, and the guard
  // has to close the connection underneath in either case.
  std::shared_ptr<SocketStream> raw(std::move(*sock));
  std::shared_ptr<Stream> stream = raw;
  struct streamCloser {
    std::shared_ptr<SocketStream> s;
    ~streamCloser() { s->close(); }
  } closeStream{raw};
  if (svc->ssl) stream = TRY(enableServiceTLS(raw, ls.rec, "lockdown"));

  if (notice) notice(fmt::format("subscribing to the device syslog (port {})", svc->port));
  return copyStampf(ctx, writer, stream);
}

textWriter terminalWriter(textWriter to) {
  return [to = std::move(to)](std::string_view chunk) -> Result<> {
    std::string shown;
    shown.reserve(chunk.size());
    size_t start = 0;
    // Lines are cut out before escaping and their breaks put back by hand. For "ab\ncd" the second
    // piece gets no break, since a chunk may stop in the middle of a line.
    while (start < chunk.size()) {
      size_t end = chunk.find('\n', start);
      std::string line(chunk.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      // The relay ends each line with a NUL, which a terminal shows as nothing.
      std::erase(line, '\0');
      shown += consoleSafe(line);
      if (end == std::string_view::npos) break;
      shown += '\n';
      start = end + 1;
    }
    return to(shown);
  };
}

Result<> runSyslogRelay(const Context& ctx, const std::string& device, const std::string& output,
                        const targetFinders& finders, const syslogNotice& notice) {
  int fd = STDOUT_FILENO;
  bool own = false;
  // An empty name and "-" both select standard output, which is left open at the end. A named file
  // is truncated here, before the loop, so a new subscription continues it instead of erasing it.
  if (!output.empty() && output != "-") {
    fd = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errorf("open {}: {}", output, errnoText(errno)));
    own = true;
  }
  struct fdCloser {
    int fd;
    bool own;
    ~fdCloser() {
      if (own) ::close(fd);
    }
  } closeOut{fd, own};
  textWriter writer = fdWriter(fd);
  // On a terminal the phone's log is shown, not stored: its lines keep their
  // breaks, but no control character of the phone's reaches the terminal.
  if (!own && ::isatty(fd)) writer = terminalWriter(std::move(writer));

  while (!ctx.done()) {
    auto started = std::chrono::steady_clock::now();
    auto r = subscribeSyslogOnce(ctx, device, finders, writer, notice);
    // This comes before the result is looked at, because an interruption may surface as an error
    // of the subscription and should end the mode quietly.
    if (ctx.done()) return ok();
    if (!r) {
      if (notice) notice(fmt::format("syslog: {}", r.error().text()));
      Debugf("syslog: subscribe failed: {}", r.error());
    } else {
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      Debugf("syslog: the device closed the channel after {}", formatDuration(took));
    }
    // The wait follows a normal close as well as a failure, so a relay that ends at once does not
    // make the loop spin.
    if (!sleepCtx(ctx, kSyslogRetryWait)) return ok();
  }
  return ok();
}

}  // namespace lumen
