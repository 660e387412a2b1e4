// The multiplexer's device events (Listen): one subscription, the watcher
// that keeps one open with back-off, the decoding of a network attachment's
// address, and the subscription state the no-device diagnosis reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "protocol/usbmux.h"

namespace lumen {

// One device event as the callback sees it.
struct usbmuxEvent {
  std::string kind;  // "Attached", "Detached" or "Paired"
  uint64_t deviceID = 0;
  std::string serial;  // as sent, not normalised
  std::string connectionType;
  std::string serviceName;  // EscapedFullServiceName
  std::string addr;         // decoded NetworkAddress ("Attached" only)
  uint64_t interfaceIndex = 0;
};
using usbmuxEventFn = std::function<void(const usbmuxEvent&)>;

// The NetworkAddress data of an "Attached" event; "" when it holds none.
std::string decodeNetworkAddress(std::string_view data, uint64_t interfaceIndex);

struct listenResult {
  bool subscribed = false;
  Error err;
};
// One subscription on an open connection, until it fails or ctx ends.
listenResult listenEvents(usbmuxConn& conn, const Context& ctx, const usbmuxEventFn& fn);
// Dials, subscribes, closes.
listenResult listenOnce(const Context& ctx, const usbmuxEventFn& fn);
// Keeps a subscription until ctx ends; waits 1 s after a run that had
// subscribed, else a delay doubling from 1 s to 30 s. Tests replace the
// subscription (`once`, default listenOnce) and the wait (`sleep`, default
// sleepCtx on the context's clock).
void watchUsbmuxEvents(const Context& ctx, const usbmuxEventFn& fn,
                       const std::function<listenResult(const Context&, const usbmuxEventFn&)>& once = nullptr,
                       const std::function<Result<>(const Context&, Duration)>& sleep = nullptr);

struct usbmuxListenState {
  bool everSubscribed = false;
  Duration sinceSubscribed{};
  uint64_t events = 0;
};
usbmuxListenState usbmuxListenSnapshot(Clock& clock = systemClock());

}  // namespace lumen
