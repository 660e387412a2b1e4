// Opening a session (lockdown dial, device row, heartbeat, AFC service,
// download pool, bulk connection, browse root), the retrying opener, and
// closing a session with every connection it owns.

#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "library/device_afc.h"
#include "protocol/usbmux_select.h"

namespace lumen {
namespace {

// Without a newline find returns npos, and substr then gives the whole text, so one-line and empty
// texts pass unchanged.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The device-list row of a session, from its transport record.
DeviceInfo sessionRow(const usbmuxDevice& dev) {
  DeviceInfo info;
  info.Name = "Apple iPhone";
  info.Manufacturer = "Apple Inc.";
  info.Index = static_cast<int>(dev.DeviceID);
  info.Description = describeUsbmuxConn(dev);
  info.SerialNumber = dev.Serial;
  // Takes one of two forms, "wifi:" plus the address or "usbmux:" plus the id; wifiFilterAgain
  // builds the same two as filters for a new attempt.
  info.PnPID = dev.direct() ? "wifi:" + dev.Addr : fmt::format("usbmux:{}", dev.DeviceID);
  info.Wifi = dev.wireless();
  info.WifiAddr = dev.Addr;
  info.PrivateWifi = dev.PrivateWifi;
  info.WifiMAC = dev.WifiMAC;
  info.PairMAC = dev.PairMAC;
  if (!dev.FriendlyName.empty()) info.FriendlyName = dev.FriendlyName;
  if (!dev.Model.empty()) info.Model = dev.Model;
  return info;
}

// A lockdown value as text; a failed read leaves `into` as it was, a value
// of another type counts as empty text.
void readText(lockdownClient& ld, const char* key, std::string& into, bool keepWhenEmpty) {
  auto v = ld.getValue("", key);
  if (!v) return;
  // A null value and one that is not text both end up as "" here.
  std::string s = *v ? plistString(v->get()).value_or("") : "";
  // Lets a caller protect a value it already has: an empty UniqueDeviceID must not wipe the serial
  // number taken from the transport record.
  if (s.empty() && keepWhenEmpty) return;
  into = s;
}

}  // namespace

Result<std::shared_ptr<afcDevice>> openAFCDevice(const std::string& filter, afcSessionMode mode,
                                                 const targetFinders& finders, Clock& clock,
                                                 std::shared_ptr<const mediaServices> media) {
  // The lockdown session.
  lockdownSession ls = TRY(dialLockdown(filter, finders));
  // Both references point into `ls`, which therefore must stay intact to the end of the function.
  // It is copied into the session parts further down, not moved, because `dev` is still read after
  // that.
  const usbmuxDevice& dev = ls.dev;
  auto& ld = *ls.ld;

  // The row, completed from the phone's own answers.
  DeviceInfo info = sessionRow(dev);
  readText(ld, "DeviceName", info.FriendlyName, false);
  readText(ld, "ProductType", info.Model, false);
  readText(ld, "UniqueDeviceID", info.SerialNumber, true);
  // An empty DeviceName answer has cleared the field by now, so the row falls back to "Apple
  // iPhone".
  if (info.FriendlyName.empty()) info.FriendlyName = info.Name;

  // A network session dies without the heartbeat.
  std::shared_ptr<heartbeatKeepalive> hb;
  if (dev.wireless()) {
    auto started = startHeartbeatKeepalive(ls.ld, ls.rec, dev, clock);
    if (started) {
      hb = *started;
    } else {
      // Not fatal: `hb` stays null, which closeEarly and the session's Close both check for.
      Debugf("wifi: heartbeat keepalive unavailable ({}); continuing without it", started.error());
    }
  }
  // Cleans up after failures that come before the session object exists. It knows only the
  // heartbeat and lockdown, so a service socket opened in between has to be closed separately.
  auto closeEarly = [&] {
    if (hb) hb->Close();
    ld.close();
  };

  // The file service.
  auto svc = ld.startService(kAFCService);
  if (!svc) {
    closeEarly();
    // Lockdown closing on a wireless link while the service starts gets its own code, because
    // openAFCWithRetry looks for it. The same error over a cable takes the general path below.
    if (dev.wireless() && is(svc.error(), errLockdownClosed())) {
      // The udid travels inside the error: openAFCWithRetry reads it back with codeArgString to
      // find the phone's new wireless record. The serial number stands in when the transport
      // record has no UDID.
      std::string udid = dev.UDID.empty() ? info.SerialNumber : dev.UDID;
      return fail(withCodeArgs(
          "wifi_link_dropped", {{"udid", udid}},
          wrapText(errWifiLinkDropped(), fmt::format("{}: {}", errWifiLinkDropped().text(), svc.error().text()))));
    }
    return fail(muxdLinkHint(wrap(svc.error(), "starting the AFC service failed")));
  }

  // Its port, with TLS when the phone asks for it.
  auto sock = openDevicePort(svc->port, dev);
  if (!sock) {
    closeEarly();
    return fail(sock.error());
  }
  // Two pointers to one connection: `raw` keeps the socket type that the TLS step and its failure
  // path need, while `stream` is what the AFC client talks over, plain or wrapped.
  std::shared_ptr<SocketStream> raw(std::move(*sock));
  std::shared_ptr<Stream> stream = raw;
  if (svc->ssl) {
    auto tls = enableServiceTLS(raw, ls.rec, "AFC service");
    if (!tls) {
      // closeEarly does not cover this socket, so it is closed here first.
      raw->close();
      closeEarly();
      return fail(tls.error());
    }
    stream = *tls;
  }
  Debugf("AFC: service started (port {}, EnableServiceSSL={})", svc->port, svc->ssl);

  // The session object; from here on Close cleans everything up.
  afcSession::parts p;
  p.afc = std::make_shared<afcClient>(stream);
  p.ld = ls;
  p.info = info;
  p.hb = hb;
  p.mode = mode;
  p.finders = finders;
  p.media = std::move(media);
  // The network half of a dual link serves downloads only, so it aims for no extra stat lanes.
  p.laneTarget = mode == afcSessionMode::dualAux ? 0 : afcLaneTargetFor(dev.wireless());
  auto d = std::make_shared<afcDevice>(std::move(p), clock);
  afcSession& s = d->session();

  // Download lanes.
  int lanes = afcDownloadLanesOverride();
  // An override of 0 means none is set. A normal session over a cable then gets 1 lane, a wireless
  // or auxiliary one 3.
  if (lanes == 0) lanes = (mode == afcSessionMode::dualAux || dev.wireless()) ? 3 : 1;
  // A count of 1 creates no pool at all, so an override of 1 also turns it off for a wireless
  // session.
  if (lanes > 1) {
    // The session holds the pool and the pool holds this opener. A shared_ptr captured here would
    // close that circle and the session would never be destroyed.
    std::weak_ptr<afcSession> weak = s.weak_from_this();
    s.setDownloadPool(std::make_shared<afcDownloadPool>(
        lanes,
        [weak]() -> Result<afcConn> {
          auto live = weak.lock();
          // A pool can outlive its session while a copy task still holds it; it then gets the
          // session-down error instead of a lane.
          if (!live) return fail(errSessionDown());
          return live->openAFCConn();
        },
        clock));
  }

  // The bulk connection.
  if (mode == afcSessionMode::normal) {
    // Failing to get this extra connection does not fail the open. The read limits are set before
    // setBulk hands the connection to the session, so no other user sees it without them.
    auto bulk = s.openAFCConn();
    if (!bulk) {
      Debugf("AFC: bulk connection unavailable ({}); bulk work goes to the metadata plane", bulk.error());
      s.setBulk(nullptr);
    } else {
      (*bulk)->setReadChunk(kBulkReadChunk);
      (*bulk)->setReadTimeout(kBulkReadTimeout);
      (*bulk)->setReadBuffer(afcRecvBufferBytes());
      s.setBulk(*bulk);
    }
  }

  // The browse root.
  if (auto st = s.mainConn()->stat("/DCIM"); !st) {
    // Only a dead session ends the open here. Other stat errors, such as a missing folder, just
    // move the browse root to "/".
    if (is(st.error(), errSessionDown())) {
      // The session owns the heartbeat, lockdown and all connections by now, so its Close replaces
      // closeEarly.
      s.Close();
      if (!dev.wireless()) return fail(wrap(st.error(), "the AFC session died right after opening"));
      // errWifiDataRefused makes afcLinkErrorRetryable say no, whereas the cable case above keeps
      // the session-down error, which may be tried again.
      return fail(withCode("wifi_data_refused", wrapText(errWifiDataRefused(),
                                                         fmt::format("{}: {}", errWifiDataRefused().text(),
                                                                     st.error().text()))));
    }
    Debugf("AFC: {} unusable ({}); using the root directory", "/DCIM", st.error());
    s.setRoot("/");
  }

  DeviceInfo row = s.Info();
  Debugf("AFC device ready: {} ({}), browse root {}", row.DisplayName(), row.Model, s.root());
  return d;
}

Result<std::shared_ptr<Device>> OpenAFCDevice(const std::string& filter, const targetFinders& finders,
                                              std::shared_ptr<const mediaServices> media) {
  auto s = TRY(openAFCDevice(filter, afcSessionMode::normal, finders, systemClock(), std::move(media)));
  return std::shared_ptr<Device>(s);
}

bool afcLinkErrorRetryable(const Error& err) {
  if (!err) return false;
  // Tested before the refusals, so this code wins whatever cause the error wraps.
  if (classifyError(err).code == "wifi_link_dropped") return true;
  // An error can wrap several causes. The refusals are tested ahead of the link faults so that one
  // carrying both is not retried.
  if (is(err, errNoPairRecord()) || is(err, errPairRecordRejected())) return false;
  // A phone that stays silent is most likely locked, and one that closes the
  // file service at once refuses it: another attempt changes neither.
  if (lockdownSilent(err) || is(err, errWifiDataRefused())) return false;
  // A link that broke or went quiet may work on the next attempt, and a
  // fresh connection starts in step again.
  for (const Error* linkFault : {&errEOF(), &errUnexpectedEOF(), &errTimeout(), &errConnAborted(), &errConnReset(),
                                 &errSessionDown(), &errLockdownClosed(), &errDeviceNoReport(),
                                 &errLockdownOutOfStep()}) {
    if (is(err, *linkFault)) return true;
  }
  // Unknown errors count as final.
  return false;
}

Error preferCodedError(const Error& a, const Error& b) {
  // `a` wins only when it has a code and `b` has none; with two coded or two uncoded errors the
  // later one, `b`, is returned.
  if (a && !classifyError(a).code.empty() && classifyError(b).code.empty()) return a;
  return b;
}

Result<std::shared_ptr<Device>> openAFCWithRetry(const std::string& filterIn, int attempts, Clock& clock,
                                                 const openNotice& notice) {
  // At least one attempt must run, or the final return would hand back an empty error.
  if (attempts < 1) attempts = 1;
  std::string filter = filterIn;
  Error remembered;
  auto& h = hooks();
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      if (notice) {
        // Counts retries, not attempts: 4 attempts show 1/3, 2/3 and 3/3.
        notice(fmt::format("opening the device failed ({}), retrying {}/{}...", firstLine(remembered.text()), i,
                           attempts - 1));
      }
      // The pause grows with each retry: 300, 600 and 900 ms for 4 attempts, 1.8 s in all.
      sleepFor(clock, std::chrono::milliseconds(300) * i);
    }
    // The hook is looked up on each attempt, and a missing one becomes an ordinary error rather
    // than a call of an empty function.
    Result<std::shared_ptr<Device>> opened =
        h.openSessionOnce ? h.openSessionOnce(filter) : Result<std::shared_ptr<Device>>(fail(hookMissing("openSessionOnce")));
    if (opened) {
      if (i > 0) Debugf("AFC: opened on attempt {}/{}", i + 1, attempts);
      return opened;
    }
    Error err = opened.error();
    // A coded error is not replaced by a later uncoded one, so the caller still gets the more
    // telling cause. A newer coded error does replace it.
    bool keepOld = remembered && !classifyError(remembered).code.empty() && classifyError(err).code.empty();
    if (!keepOld) remembered = err;
    Debugf("AFC: attempt {}/{} failed: {}", i + 1, attempts, err);
    if (classifyError(err).code == "wifi_link_dropped" && h.refindWifiFilter) {
      std::string again = h.refindWifiFilter(codeArgString(err, "udid"));
      // An empty answer means the phone was not found, and the old filter stays. A new one is kept
      // for all following attempts.
      if (!again.empty() && again != filter) {
        Debugf("AFC: the wireless record changed after the session dropped; retrying as {}", again);
        filter = again;
      }
    }
    if (!afcLinkErrorRetryable(err)) return fail(preferCodedError(remembered, err));
  }
  // Reached when the last attempt also failed with a retryable error.
  return fail(remembered);
}

std::string wifiFilterAgain(const std::string& udidIn, const targetFinders& f) {
  std::string udid = trimSpace(udidIn);
  if (udid.empty() || !f.discoverDevices) return "";
  auto list = f.discoverDevices();
  if (!list) {
    Debugf("wifi: cannot look the device up again after the session dropped: {}", list.error());
    return "";
  }
  for (const auto& d : *list) {
    // A cable row of the same phone is passed over, since the dropped session was wireless.
    if (!d.wireless()) continue;
    // Either identifier may match, ignoring case, and the first matching row wins.
    if (toLower(d.UDID) != toLower(udid) && toLower(d.Serial) != toLower(udid)) continue;
    return d.direct() ? "wifi:" + d.Addr : fmt::format("usbmux:{}", d.DeviceID);
  }
  return "";
}

std::function<Result<std::shared_ptr<Device>>(const std::string&)> retryingOpener(openNotice notice) {
  // The closure owns the notice, so it can be stored as a hook. An empty notice is fine:
  // openAFCWithRetry tests it before calling.
  return [notice = std::move(notice)](const std::string& filter) {
    Debugf("opening AFC device (filter={})", quote(filter));
    return openAFCWithRetry(filter, 4, systemClock(), notice);
  };
}

void installSessionOpening(targetFinders finders, std::shared_ptr<const mediaServices> media) {
  auto& h = hooks();
  // Finders and media are captured by value because the hooks outlive this call.
  h.openSessionOnce = [finders, media](const std::string& target) { return OpenAFCDevice(target, finders, media); };
  h.refindWifiFilter = [finders](const std::string& udid) { return wifiFilterAgain(udid, finders); };
}

void installLibraryHooks() {
  auto& h = hooks();
  // May be set before openSessionOnce exists, as the opener reads that hook only when it runs.
  h.openDevice = retryingOpener(nullptr);
  installSessionOpening(defaultTargetFinders());
  h.readDeviceSummary = readDeviceSummary;
}

}  // namespace lumen
