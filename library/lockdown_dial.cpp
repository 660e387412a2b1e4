// Device target resolution, pair-record choice, the lockdown dial and the
// lockdown summary of a listed phone.
#include "library/lockdown_dial.h"

#include <chrono>

#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/error_mark.h"
#include "frame/eventlog.h"
#include "frame/format.h"
#include "protocol/usbmux_select.h"

namespace lumen {
namespace {

bool containsText(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// The UDID wins and the serial stands in for it; the result is empty when the record has neither,
// which callers must check before comparing.
std::string idOf(const usbmuxDevice& d) { return d.UDID.empty() ? d.Serial : d.UDID; }

pairRecordReader hookReader() {
  auto& h = hooks();
  if (h.readUsbmuxPairRecord) return h.readUsbmuxPairRecord;
  return defaultPairRecordReader();
}

Result<std::vector<usbmuxDevice>> plainUsbmuxList() {
  auto list = usbmuxDeviceList();
  if (!list) return fail(list.error());
  return preferUSB(*list);
}

// Appends the fresh network records that are not already in the list and
// puts the list back into USB-first order.
void addFreshWifi(const targetFinders& f, std::vector<usbmuxDevice>& list, bool dropDuplicates) {
  // Calling an empty std::function throws, so a finder that was not supplied counts as having
  // found nothing.
  if (!f.wifiDevicesFresh) return;
  auto fresh = f.wifiDevicesFresh();
  if (fresh.empty()) return;
  // Folding may change records already in the list, so the list is sorted again below even when no
  // find is left to append.
  if (dropDuplicates && f.dropWifiDuplicates) fresh = f.dropWifiDuplicates(list, fresh);
  list.insert(list.end(), fresh.begin(), fresh.end());
  list = preferUSB(list);
}

}  // namespace

targetFinders defaultTargetFinders() {
  targetFinders f;
  f.listUsbmuxDevices = plainUsbmuxList;
  f.discoverDevices = plainUsbmuxList;
  f.wifiDevicesFresh = [] { return std::vector<usbmuxDevice>{}; };
  f.dropWifiDuplicates = [](std::vector<usbmuxDevice>&, const std::vector<usbmuxDevice>& finds) { return finds; };
  f.rememberedWifiAddrFor = [](const std::string&) { return std::string(); };
  return f;
}

// Each missing piece, whether an identifier, a finder, an address, a probe hook or an answer, ends
// in nullopt, so the caller simply keeps the record it has.
std::optional<usbmuxDevice> rememberedWifiAddrDial(const usbmuxDevice& dev, const targetFinders& f) {
  std::string want = idOf(dev);
  if (want.empty() || !f.rememberedWifiAddrFor) return std::nullopt;
  std::string addr = f.rememberedWifiAddrFor(want);
  if (addr.empty() || !hooks().probeWifiAddr) return std::nullopt;
  auto probed = hooks().probeWifiAddr(addr);
  if (!probed || !*probed) return std::nullopt;
  // The address may belong to another phone by now, so an answer counts only when its identifier
  // matches, ignoring case.
  if (!equalFold(idOf(**probed), want)) return std::nullopt;
  return **probed;
}

// Goes from the cheapest way to the dearest: direct probe, multiplexer list, full discovery, then
// repairs of a stale or address-less match. Failures in the first two steps are not returned; they
// lead on to discovery.
Result<deviceTarget> resolveDeviceTarget(const std::string& filter, const targetFinders& f) {
  auto wifiAddr = wifiAddrFilter(filter);

  // A network address is dialled directly, without any discovery.
  if (wifiAddr && hooks().probeWifiAddr) {
    auto probed = hooks().probeWifiAddr(*wifiAddr);
    if (probed && *probed) {
      Debugf("lockdown: {} was dialed directly (no discovery round)", quote(filter));
      return deviceTarget{{**probed}, **probed};
    }
  }

  // Selectors the multiplexer's list can satisfy by itself.
  if (isUSBPreferredFilter(filter)) {
    auto list = f.listUsbmuxDevices ? f.listUsbmuxDevices() : plainUsbmuxList();
    if (list) {
      auto picked = pickUsbmuxDevice(*list, filter);
      if (picked) {
        // A cable record, or one with a direct address, is enough to dial. Only a Network record
        // without an address goes on to full discovery, which may supply one.
        if (picked->direct() || !equalFold(picked->Connection, "Network")) return deviceTarget{*list, *picked};
        Debugf("lockdown: {} only has a usbmux Network record without a direct address; doing a full discovery",
               quote(filter));
      }
    }
  }

  // Full discovery.
  auto discovered = f.discoverDevices ? f.discoverDevices() : plainUsbmuxList();
  if (!discovered) return fail(discovered.error());
  std::vector<usbmuxDevice> list = std::move(*discovered);

  // Match, rewiring a selector whose handle or address went stale.
  auto picked = pickUsbmuxDevice(list, filter);
  std::optional<usbmuxDevice> chosen;
  if (picked) {
    chosen = *picked;
  } else if (auto again = rewireStaleUsbmuxID(list, filter)) {
    Debugf("lockdown: {} is gone; the same iPhone is now usbmux:{} (addr {})", quote(filter), again->DeviceID,
           quote(again->Addr));
    chosen = *again;
  } else if (wifiAddr) {
    // The finds are added unfolded, so the address asked for stands in the list as a record of its
    // own even when the same phone is already there.
    addFreshWifi(f, list, false);
    auto retry = pickUsbmuxDevice(list, filter);
    if (retry) {
      chosen = *retry;
    } else if (auto moved = rewireStaleWifiAddr(list, filter)) {
      Debugf("wifi: {} is stale; the same iPhone is now at {}", *wifiAddr, quote(moved->Addr));
      chosen = *moved;
    } else {
      // Reports the second pick, which saw the longer list, instead of the first.
      return fail(retry.error());
    }
  } else {
    return fail(picked.error());
  }

  // A Network record without an address: listen again, then try the
  // remembered address.
  if (chosen->wireless() && !chosen->direct()) {
    std::string before = filter;
    addFreshWifi(f, list, true);
    // The pick uses the original filter and may fail when that selector was stale and had been
    // rewired above. In that case chosen stays as it was; it is a copy, so changes to the list do
    // not touch it.
    if (auto again = pickUsbmuxDevice(list, filter); again && again->direct()) {
      Debugf("lockdown: {} was a Network record without an address; re-listened and got {}", quote(before),
             quote(again->Addr));
      chosen = *again;
    }
    if (!chosen->direct()) {
      if (auto remembered = rememberedWifiAddrDial(*chosen, f)) {
        Debugf("lockdown: {} had no address this round; dialing the remembered {} directly", quote(filter),
               remembered->Addr);
        chosen = *remembered;
        // Keeps the chosen record part of the returned list, as it is on the other paths.
        list.push_back(*remembered);
        list = preferUSB(list);
      }
    }
  }
  // Each branch above has set chosen or returned. It may still lack an address, which is no error
  // here: dialLockdown then makes a single attempt through the multiplexer.
  return deviceTarget{std::move(list), *chosen};
}

// Tries the identifiers in the record first and asks the phone for its UDID only when none of them
// yields a pair record. The error then depends on whether the phone answered: a lookup failure if
// it did, otherwise an earlier refusal or device_locked.
Result<pairRecord> loadPairRecordForDevice(const usbmuxDevice& dev) {
  auto reader = hookReader();
  std::vector<std::string> tried;
  Error lastErr;
  auto attempt = [&](const std::string& id) -> std::optional<pairRecord> {
    // Noted before the lookup, so an identifier that failed is not tried again when the phone
    // reports the same one.
    tried.push_back(id);
    auto rec = loadPairRecordForID(id, reader);
    if (rec) return *rec;
    lastErr = rec.error();
    return std::nullopt;
  };

  // The identifiers the record carries.
  std::vector<std::string> ids;
  if (!dev.UDID.empty()) ids.push_back(dev.UDID);
  // With UDID and serial equal there is one attempt, not two.
  if (!dev.Serial.empty() && dev.Serial != dev.UDID) ids.push_back(dev.Serial);
  for (const auto& id : ids) {
    if (auto rec = attempt(id)) {
      if (id != dev.Serial) Debugf("pair record found under another identifier: {} (device reports {})", id, dev.Serial);
      return *rec;
    }
  }

  // Ask the phone which UDID it has.
  auto& h = hooks();
  // A missing hook becomes an ordinary error and takes the same path as a phone that did not
  // answer.
  Result<std::string> asked = h.askDeviceUDID ? h.askDeviceUDID(dev) : Result<std::string>(fail(hookMissing("askDeviceUDID")));
  if (asked && !asked->empty()) {
    bool seen = std::find(tried.begin(), tried.end(), *asked) != tried.end();
    if (!seen) {
      if (auto rec = attempt(*asked)) {
        Debugf("pair record found by the device-reported UDID: {} (usbmux says {})", *asked, dev.Serial);
        return *rec;
      }
    }
    // The phone did say who it is, so the failure concerns the pair record and must not be
    // reported as a locked device.
    return fail(lastErr ? lastErr : errNoPairRecord());
  }

  // The phone did not say who it is.
  Error readErr = asked ? newError("empty UDID") : asked.error();
  const Error& identify = dev.IdentifyErr;
  // An earlier refusal says more than the failed question just now: unlocking the phone would not
  // restore a rejected or unknown pairing. The new failure is only added as a second line of the
  // text.
  if (identify && (is(identify, errUnknownHost()) || is(identify, errPairRecordRejected()))) {
    Debugf("pair record: the device was already identified as unpaired/rejected ({}); reporting that instead of "
           "device_locked",
           identify);
    return fail(wrapText(identify, fmt::format("{}\n  · {}", identify.text(), readErr.text())));
  }
  std::string tail = lastErr ? "\n  · " + lastErr.text() : "";
  return fail(withCode("device_locked",
                       wrapText(readErr, fmt::format("cannot identify the iPhone: it did not report its UDID ({}). "
                                                     "Unlock the phone and keep the screen on, then retry{}",
                                                     readErr.text(), tail))));
}

Error wifiPairHint(const Error& err, const usbmuxDevice& dev) {
  // No error, or a phone that is not wireless, passes through unchanged, so callers can apply this
  // to any failure.
  if (!err || !dev.wireless()) return err;
  return wrapText(err, err.text() +
                           "\n  · this iPhone is on Wi-Fi: the very first pairing must be done over the cable (plug it "
                           "in, tap Trust, then run `drovelin -wifi-sync on` and unplug)");
}

Error muxdLinkHint(const Error& err) { return err; }

// Makes one attempt and starts no session, so it needs no pair record. The client is closed when
// the query fails, and the caller gets only the error.
Result<std::shared_ptr<lockdownClient>> openLockdownClient(const usbmuxDevice& dev) {
  auto stream = openDevicePort(kLockdownPort, dev);
  if (!stream) return fail(stream.error());
  auto ld = std::make_shared<lockdownClient>(std::shared_ptr<Stream>(std::move(*stream)), kLockdownLabel, "lockdown");
  if (auto q = ld->queryType(); !q) {
    ld->close();
    return fail(q.error());
  }
  return ld;
}

Result<lockdownSession> dialLockdown(const std::string& filter, const targetFinders& finders) {
  auto target = TRY(resolveDeviceTarget(filter, finders));
  // Refers into target, which therefore has to live until the session has been built with its copy
  // of the record.
  const usbmuxDevice& dev = target.chosen;
  Debugf("lockdown: selected device DeviceID={} UDID={} transport={} addr={}", dev.DeviceID, dev.Serial,
         dev.Connection, quote(dev.Addr));

  // Looked up before the session's connection is dialled, so a phone without a usable record fails
  // here and spends no dial attempts.
  auto rec = loadPairRecordForDevice(dev);
  if (!rec) return fail(wifiPairHint(rec.error(), dev));

  // Only a direct network address gets repeated attempts; a record reached through the multiplexer
  // gets one.
  int attempts = dev.direct() ? 3 : 1;
  auto stream = retryWifiDial(fmt::format("lockdown {}", dev.direct() ? dev.Addr : std::to_string(dev.DeviceID)),
                              attempts, std::chrono::seconds(1), [&] { return openDevicePort(kLockdownPort, dev); });
  if (!stream) return fail(stream.error());

  auto ld = std::make_shared<lockdownClient>(std::shared_ptr<Stream>(std::move(*stream)), kLockdownLabel, "lockdown");
  if (auto q = ld->queryType(); !q) {
    ld->close();
    Error e = muxdLinkHint(q.error());
    // The prefix is added only when the text does not mention lockdown yet, so the message does
    // not say it twice.
    if (!containsText(e.text(), "lockdown")) e = wrap(e, "the device did not answer lockdown");
    return fail(withCode("device_locked", markAs(e, errLockdownQueryFailed())));
  }

  auto ssl = ld->startSession(*rec);
  if (ssl) {
    // Three outcomes: an error means the phone refused the session, false a session that goes on
    // in plain text, true one that must switch to TLS before the next request.
    if (*ssl) {
      if (auto t = ld->enableTLS(*rec); !t) {
        ld->close();
        return fail(t.error());
      }
    }
    Debugf("lockdown: session established (EnableSessionSSL={})", *ssl);
    return lockdownSession{ld, *rec, dev};
  }

  ld->close();
  // The error belongs to ssl, not to the client, so it can still be read after the close above.
  const Error& err = ssl.error();
  std::string who = eventDeviceID(trimSpace(idOf(dev)));
  const std::string code = lockdownErrorCode(err);
  // This code means the phone rejects the record itself, while the host codes below mean it does
  // not know this computer. They give different errors and events; other codes are passed on as
  // they came.
  if (code == "InvalidPairRecord") {
    Eventf("pair.rejected", "device=" + who);
    return fail(wrapText(errPairRecordRejected(),
                         "the iPhone has a stale trust entry for this computer: " + errPairRecordRejected().text()));
  }
  // Both spellings of the code are accepted.
  if (code == "InvalidHostID" || code == "InvalidHostId") {
    Eventf("pair.unknown_host", "device=" + who);
    return fail(wrapText(errUnknownHost(), "the iPhone does not recognize this computer: " + errUnknownHost().text()));
  }
  return fail(muxdLinkHint(err));
}

// A usable local record or a found one answers false at once. If one request fails and the other
// finds nothing, the answer is true; if both fail, or there is no identifier to ask about, it is
// false.
bool pairRecordKnownMissing(const std::string& udid, const usbmuxDevice& dev) {
  std::vector<std::string> ids;
  if (!udid.empty()) ids.push_back(udid);
  if (!dev.Serial.empty() && dev.Serial != udid) ids.push_back(dev.Serial);
  for (const auto& id : ids) {
    if (loadPairRecord(id)) return false;
  }
  auto reader = hookReader();
  bool missing = false;
  for (const auto& id : ids) {
    auto r = reader(id);
    if (!r) continue;  // a failed request tells nothing either way
    if (r->found) return false;
    missing = true;
  }
  return missing;
}

deviceSummary readDeviceSummary(const Context& ctx, const usbmuxDevice& dev) {
  deviceSummary s;
  // A read cut short because the caller stopped waiting is no failure of the phone.
  auto stopped = [&] {
    if (!ctx.done()) return false;
    Debugf("reading device details stopped ({}): {}", dev.Serial, ctx.err());
    return true;
  };
  // The context goes into the connection, so the end of the caller's wait can show up as an
  // ordinary error here; stopped() tells the two apart for the log.
  auto stream = openDevicePort(kLockdownPort, dev, ctx);
  if (!stream) {
    if (!stopped()) Debugf("reading device details failed ({}): {}", dev.Serial, stream.error());
    return s;
  }
  lockdownClient ld(std::shared_ptr<Stream>(std::move(*stream)), kLockdownLabel, "lockdown");
  if (auto q = ld.queryType(); !q) {
    if (!stopped()) Debugf("reading device details failed ({}): no lockdown response: {}", dev.Serial, q.error());
    return s;
  }
  // A failed read, a missing value and a value that is not a string all give an empty text, so one
  // absent field does not spoil the rest of the summary.
  auto text = [&](const char* key) -> std::string {
    auto v = ld.getValue("", key);
    if (!v || !*v) return {};
    return plistString(v->get()).value_or("");
  };
  s.Name = text("DeviceName");
  s.Model = text("ProductType");
  s.UDID = text("UniqueDeviceID");
  // An empty key asks for the whole domain. The node type is checked before the switch is read
  // from it, and anything but a dictionary leaves WifiSyncOn false.
  if (auto dom = ld.getValue("com.apple.mobile.wireless_lockdown", ""); dom && *dom &&
                                                                          plist_get_node_type(dom->get()) == PLIST_DICT) {
    s.WifiSyncOn = dictBool(dom->get(), "EnableWifiConnections").value_or(false);
  }
  // A stop in the middle leaves fields empty that the phone might have filled, so the partial
  // summary is thrown away and Responded stays false.
  if (stopped()) return deviceSummary{};
  s.Responded = true;
  // Needs the UDID read above; when that came back empty, the check rests on the serial from the
  // multiplexer.
  s.NeedsPairing = pairRecordKnownMissing(s.UDID, dev);
  ld.close();
  return s;
}

}  // namespace lumen
