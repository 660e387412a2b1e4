// Opening a phone's TCP port: through a usbmux tunnel, or straight to its
// network address; and the retried network dial.
#include <fmt/format.h>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "protocol/usbmux.h"

namespace lumen {

// Opens a byte stream to one TCP port of a phone. An empty Addr leads through the multiplexer by
// DeviceID; otherwise the address is dialled directly. Both paths attach the context to the
// stream, so it governs the stream's later waits too. A failed direct dial becomes a
// wifiNoAnswerError inside a coded error, and the comparison here lets a search for the shared
// errWifiNoAnswer() node match every such instance. retryWifiDial is independent of this and
// repeats whatever dial it is given.
bool wifiNoAnswerError::equals(const errorNode* fixed) const {
  return this == fixed || fixed == errWifiNoAnswer().node();
}

Error newWifiNoAnswerError(Error err) {
  return withCode("wifi_no_answer", Error(std::make_shared<wifiNoAnswerError>(std::move(err))));
}

Result<std::unique_ptr<SocketStream>> openDevicePort(uint16_t port, const usbmuxDevice& dev) {
  return openDevicePort(port, dev, Context::background());
}

Result<std::unique_ptr<SocketStream>> openDevicePort(uint16_t port, const usbmuxDevice& dev, const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  if (dev.Addr.empty()) {
    auto c = TRY(usbmuxDial());
    // The context rides on the multiplexer's socket, which becomes the tunnel.
    c->stream()->setContext(ctx);
    auto s = c->connect(dev.DeviceID, port);
    // After a successful connect the stream has left `c`, so only a failure leaves something to
    // close.
    if (!s) c->close();
    return s;
  }
  // A colon marks IPv6, which needs brackets before a port: fe80::1%4 becomes "[fe80::1%4]:62078".
  // This text is only for messages; the dial takes the bare address.
  std::string target = dev.Addr.find(':') != std::string::npos ? "[" + dev.Addr + "]" : dev.Addr;
  target += ":" + std::to_string(port);
  auto s = dialTCP(dev.Addr, port, ctx, kWifiDialTimeout);
  if (!s) {
    return fail(newWifiNoAnswerError(wrapText(
        s.error(),
        fmt::format("cannot reach the iPhone at {} over Wi-Fi: {}\n"
                    "  · most likely the iPhone is asleep: a phone that has been locked and idle stops advertising and "
                    "stops accepting connections — wake it (side button) and retry, or keep it on a charger while "
                    "importing\n"
                    "  · both devices must be on the same network (guest networks and client isolation block this)\n"
                    "  · Wi-Fi sync must be on for this computer: plug the cable in once and run `drovelin -wifi-sync on`",
                    target, s.error().text()))));
  }
  (*s)->setDeadline(std::nullopt);
  (*s)->setContext(ctx);
  Debugf("wifi: connected straight to {} (no usbmuxd in the path)", target);
  return std::move(*s);
}

// Returns the first stream obtained or the last error. With 3 attempts it dials up to three times
// and sleeps twice, since nothing follows the final failure. An attempt count below 1 still dials
// once.
Result<std::unique_ptr<SocketStream>> retryWifiDial(const std::string& label, int attempts, Duration delay,
                                                    const std::function<Result<std::unique_ptr<SocketStream>>()>& dial,
                                                    Clock& clock) {
  if (attempts < 1) attempts = 1;
  Error last;
  for (int i = 1; i <= attempts; i++) {
    auto s = dial();
    if (s) return s;
    last = s.error();
    if (i < attempts) {
      Debugf("wifi: dial {} attempt {}/{} failed ({}); retrying in {}", label, i, attempts, last, formatDuration(delay));
      sleepFor(clock, delay);
    }
  }
  return fail(last);
}

}  // namespace lumen
