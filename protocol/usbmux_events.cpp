// The device-event subscription of the multiplexer and its watcher task.
#include "protocol/usbmux_events.h"

#include <arpa/inet.h>

#include <atomic>

#include <fmt/format.h>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/format.h"
#include "protocol/plist.h"

namespace lumen {

namespace {

// Subscription state: the clock reading (ns) of the last successful
// subscription, 0 before the first, and the events counted since.
std::atomic<int64_t> lastSubscribedNs{0};
std::atomic<uint64_t> eventsSince{0};

}  // namespace

// Reads the data as a socket address whose first two bytes, little-endian, give the family. IPv4
// keeps its address in bytes 4 to 7 and IPv6 in bytes 8 to 23, hence the minimum sizes of 8 and
// 24. Short data, an unknown family and an all-zero address give an empty string.
std::string decodeNetworkAddress(std::string_view data, uint64_t interfaceIndex) {
  ByteReader br(data);
  if (data.size() < 8) return "";
  uint16_t family = br.u16le();
  if (family == 2) {
    br.seek(4);
    auto b = br.bytes(4);
    if (!br.ok() || (b[0] | b[1] | b[2] | b[3]) == 0) return "";
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  // Both numbers are read as IPv6, because the value of that family differs between platforms; the
  // platform's own AF_INET6 is used only to format the text.
  if (family == 10 || family == 23) {
    if (data.size() < 24) return "";
    br.seek(8);
    auto b = br.bytes(16);
    if (!br.ok()) return "";
    bool zero = true;
    for (auto x : b) zero = zero && x == 0;
    if (zero) return "";
    char buf[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) return "";
    std::string text = buf;
    // Link-local is fe80::/10, so only the top two bits of the second byte count: fe80 to febf
    // match. Such an address is ambiguous without its interface, so fe80::1 on interface 4 becomes
    // "fe80::1%4".
    bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    if (linkLocal && interfaceIndex != 0) text += "%" + std::to_string(interfaceIndex);
    return text;
  }
  return "";
}

// Sends Listen, then handles messages until the receive fails, the context ends or the multiplexer
// refuses. `subscribed` stays true once the request was accepted, even when the run later ends in
// an error; watchUsbmuxEvents picks its wait from that. The callback runs on this thread, so a
// slow one holds up the next event.
listenResult listenEvents(usbmuxConn& conn, const Context& ctx, const usbmuxEventFn& fn) {
  listenResult res;
  plistPtr req = newDict();
  dictSetString(req.get(), "MessageType", "Listen");
  dictSetString(req.get(), "ClientVersionString", "drovelin");
  dictSetString(req.get(), "ProgName", "drovelin");
  dictSetUint(req.get(), "kLibUSBMuxVersion", 3);
  conn.setBlocking(true);
  // Events may be hours apart, so silence must not count as a timeout.
  conn.stream()->setDeadline(std::nullopt);
  if (auto s = conn.send(kUsbmuxPlist, plistToXML(req.get())); !s) {
    res.err = s.error();
    return res;
  }
  // The context ends a blocked receive at once (the stream polls it).
  conn.stream()->setContext(ctx);
  for (;;) {
    auto m = conn.recv();
    if (!m) {
      // A receive broken off by the context reports the context's error, not the stream's.
      res.err = ctx.done() ? ctx.err() : m.error();
      return res;
    }
    // One odd or unparseable message is skipped and the subscription lives on.
    if (m->type != kUsbmuxPlist) continue;
    auto d = parsePlistDict(m->payload, kUsbmuxMaxMessage);
    if (!d) {
      Debugf("usbmux listen: ignoring an unparseable event ({})", d.error());
      continue;
    }
    plist_t dict = d->get();
    std::string mt = dictString(dict, "MessageType").value_or("");
    if (mt == "Attached" || mt == "Detached" || mt == "Paired") {
      plist_t props = dictItem(dict, "Properties");
      usbmuxEvent ev;
      ev.kind = mt;
      // Absent fields fall back to 0 or an empty string, so the callback has to expect both.
      ev.deviceID = dictUint(dict, "DeviceID").value_or(0);
      ev.serial = dictString(props, "SerialNumber").value_or("");
      ev.connectionType = dictString(props, "ConnectionType").value_or("");
      ev.serviceName = dictString(props, "EscapedFullServiceName").value_or("");
      ev.interfaceIndex = dictUint(props, "InterfaceIndex").value_or(0);
      if (mt == "Attached") {
        if (auto na = dictData(props, "NetworkAddress")) ev.addr = decodeNetworkAddress(*na, ev.interfaceIndex);
      }
      eventsSince.fetch_add(1);
      if (!ev.connectionType.empty() || !ev.addr.empty()) {
        Debugf("usbmux event: {} device={} udid={} connection={} addr={}", ev.kind, ev.deviceID, ev.serial,
               quote(ev.connectionType), quote(ev.addr));
      }
      if (fn) fn(ev);
    } else if (mt == "Result") {
      // A result without a number counts as 0, which means accepted.
      uint64_t n = dictUint(dict, "Number").value_or(0);
      if (n != 0) {
        res.err = errorf("usbmuxd refused the device event subscription (error code {})", n);
        return res;
      }
      // The reading is kept at 1 or more because 0 stands for never subscribed in
      // usbmuxListenSnapshot.
      lastSubscribedNs.store(std::max<int64_t>(1, systemClock().now().time_since_epoch().count()));
      // The count restarts with each accepted subscription, so it describes the current or latest
      // one.
      eventsSince.store(0);
      Debugf("usbmux: subscribed to device attach/detach events");
      res.subscribed = true;
    } else {
      Debugf("usbmux listen: ignoring message type {}", quote(mt));
    }
  }
}

listenResult listenOnce(const Context& ctx, const usbmuxEventFn& fn) {
  auto c = usbmuxDial();
  if (!c) return {false, c.error()};
  auto r = listenEvents(**c, ctx, fn);
  (*c)->close();
  return r;
}

// Blocks its thread until the context ends, so it needs a task of its own.
void watchUsbmuxEvents(const Context& ctx, const usbmuxEventFn& fn,
                       const std::function<listenResult(const Context&, const usbmuxEventFn&)>& once,
                       const std::function<Result<>(const Context&, Duration)>& sleep) {
  Duration delay = std::chrono::seconds(1);
  while (!ctx.done()) {
    listenResult r = once ? once(ctx, fn) : listenOnce(ctx, fn);
    // An end caused by the context is a normal stop and is neither logged as a failure nor
    // retried.
    if (ctx.done()) return;
    // Runs that never subscribe wait 1, 2, 4, 8, 16, then 30 s each time. A run that had
    // subscribed waits 1 s and resets the series, so a failure right after it waits 2 s.
    Duration wait = r.subscribed ? Duration(std::chrono::seconds(1)) : delay;
    Debugf("usbmux: device event subscription ended ({}); retrying in {}", r.err, formatDuration(wait));
    // A failed sleep means the wait was cut short, and the watcher stops.
    if (!(sleep ? sleep(ctx, wait) : sleepCtx(ctx, wait))) return;
    delay = std::min<Duration>(wait * 2, std::chrono::seconds(30));
  }
}

usbmuxListenState usbmuxListenSnapshot(Clock& clock) {
  usbmuxListenState s;
  int64_t t = lastSubscribedNs.load();
  s.everSubscribed = t != 0;
  // The stored value is a systemClock() reading, so a clock passed in must count from the same
  // epoch for the difference to mean anything.
  if (s.everSubscribed) s.sinceSubscribed = clock.now().time_since_epoch() - Duration(t);
  s.events = eventsSince.load();
  return s;
}

}  // namespace lumen
