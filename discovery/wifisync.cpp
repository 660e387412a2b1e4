// Wi-Fi sync switch: phone choice, the cabled session, reads, writes, the
// repair and the command-line mode.
#include "discovery/wifisync.h"

#include <ostream>

#include "discovery/device.h"
#include "discovery/wifi_identify.h"
#include "discovery/wifidiscover.h"
#include "frame/console_text.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/error_mark.h"
#include "frame/eventlog.h"
#include "frame/format.h"
#include "library/lockdown_dial.h"
#include "protocol/usbmux_select.h"

namespace lumen {
namespace {

// Turns one mode word into a read, a write or a repair of the Wi-Fi sync setting of a phone on the
// cable. runWifiSync picks the phone through wifiSyncDevice; each lockdown exchange then runs
// inside wifiSyncWithSession, which connects, authenticates with the pair record, runs one action
// and closes. A repair is therefore a chain of separate sessions: align the buddy ID, switch off,
// pause, switch on, read back. Errors come back as Result values, and the command-line mode turns
// failed writes and repairs into events.
bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// Both tests must hold: no network address, and a connection type other than "Network" in any
// letter case. An empty connection type with no address therefore counts as cabled.
bool cabled(const usbmuxDevice& d) { return d.Addr.empty() && !equalFold(d.Connection, "Network"); }

Error cableError() { return withCode("wifi_cable", errWifiCableSwitch()); }

// A UDID that is blank after trimming falls back to the serial, so events can still name the
// phone.
std::string shortID(const usbmuxDevice& d) {
  std::string id = trimSpace(d.UDID);
  return eventDeviceID(id.empty() ? trimSpace(d.Serial) : id);
}

// Null and values without text both become "", which lets callers treat a missing key and a blank
// one alike.
std::string valueText(plist_t v) {
  if (!v) return "";
  return plistString(v).value_or("");
}

// The whole domain for the debug log, one key=value after the other.
std::string domainText(plist_t dict) {
  std::string out;
  forEachDictItem(dict, [&](const std::string& k, plist_t v) {
    // The space goes in front of the second and later pairs, so an empty domain gives "map[]" with
    // no stray blank.
    if (!out.empty()) out += " ";
    out += k + "=" + plistScalarText(v);
  });
  return "map[" + out + "]";
}

}  // namespace

// Null and node types not listed here, such as arrays or dictionaries, read as false, so a key the
// phone does not have counts as switched off.
bool toBool(plist_t v) {
  if (!v) return false;
  switch (plist_get_node_type(v)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(v, &b);
      return b != 0;
    }
    // Text is matched against four words after trimming and lowering: " Yes " is true, while "2"
    // and "enabled" are false, although the integer 2 is true.
    case PLIST_STRING: {
      std::string s = toLower(trimSpace(plistString(v).value_or("")));
      return s == "1" || s == "on" || s == "yes" || s == "true";
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(v, &u);
      return u != 0;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(v, &d);
      return d != 0;
    }
    default:
      return false;
  }
}

std::vector<usbmuxDevice> wifiSyncCableDevices(const std::vector<usbmuxDevice>& list) {
  std::vector<usbmuxDevice> out;
  for (const auto& d : list) {
    if (cabled(d)) out.push_back(d);
  }
  return out;
}

// Gives one label per device in list order, so the count and the names in the pick-one message
// agree. A device with ID 7 and neither name nor serial becomes "usbmux:7".
std::vector<std::string> wifiSyncNames(const std::vector<usbmuxDevice>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) {
    if (!d.FriendlyName.empty()) {
      out.push_back(d.FriendlyName);
    } else if (!d.Serial.empty()) {
      out.push_back(d.Serial);
    } else {
      out.push_back(fmt::format("usbmux:{}", d.DeviceID));
    }
  }
  return out;
}

// A selector is matched against the full list, network entries included, so choosing one of those
// ends in the cable error. Without a selector only cabled phones count: one cabled and two network
// entries pick the cabled one, and two cabled phones are refused rather than guessed between.
Result<wifiSyncChoice> wifiSyncDevice(const std::string& selector) {
  auto list = TRY(listUsbmuxDevices());
  std::string sel = trimSpace(selector);
  // A selector of blanks alone is treated as none given.
  if (!sel.empty()) {
    auto picked = TRY(pickUsbmuxDevice(list, sel));
    if (!cabled(picked)) return fail(cableError());
    return wifiSyncChoice{list, picked};
  }
  auto cab = wifiSyncCableDevices(list);
  if (cab.empty()) return fail(cableError());
  if (cab.size() > 1) {
    return fail(withCode("wifi_pick_one",
                         errorf("{} iPhones are connected with the cable ({}); pick one: pass -device with an index or "
                                "a serial number",
                                cab.size(), fmt::join(wifiSyncNames(cab), ", "))));
  }
  return wifiSyncChoice{list, cab.front()};
}

// Runs one action inside an authenticated lockdown session. The client belongs to this function
// and is closed on return, so an action must not keep the reference. The action's own error is
// passed back unchanged.
Result<> wifiSyncWithSession(const usbmuxDevice& dev, const wifiSyncAction& action) {
  // Loaded before the port is opened, because the session start and TLS both need it; without a
  // record the phone's lockdown port is not opened.
  pairRecord rec = TRY(loadPairRecordForDevice(dev));
  Debugf("pair record for {}: HostID={} SystemBUID={} WiFiMAC={}", dev.Serial, shortHostID(rec.HostID), rec.SystemBUID,
         quote(pairRecordWiFiMAC(rec)));
  auto stream = openDevicePort(kLockdownPort, dev);
  if (!stream) {
    return fail(withCode("wifi_sync_unreachable",
                         wrapText(stream.error(), "cannot reach the iPhone to read its Wi-Fi setting: " +
                                                      stream.error().text())));
  }
  lockdownClient ld(std::shared_ptr<Stream>(std::move(*stream)), kLockdownLabel, "lockdown");
  // Declared after the client, so it is destroyed first and closes a client that still exists. It
  // covers the early error returns as well as the normal one.
  struct closer {
    lockdownClient& c;
    ~closer() { c.close(); }
  } guard{ld};
  if (auto q = ld.queryType(); !q) {
    return fail(withCode("wifi_sync_unreachable",
                         markAs(wrapText(q.error(), "the device did not answer lockdown: " + q.error().text()),
                                errLockdownQueryFailed())));
  }
  // The value returned on success says whether the phone wants TLS for the rest of the session.
  auto ssl = ld.startSession(rec);
  if (!ssl) return fail(classifyWifiSessionErr(ssl.error()));
  // This has to come before the action: once the phone has agreed to TLS, plain requests would no
  // longer be understood.
  if (*ssl) TRY(ld.enableTLS(rec));
  return action(ld);
}

// Compares the address the phone advertises with the one in its pair record. It returns no error:
// whatever cannot be learned leaves the matching fields empty, so the rest of a state read still
// succeeds.
void readPrivateWifiFromDomain(lockdownClient& c, const usbmuxDevice& dev, wifiSyncState& st) {
  std::string live;
  // The keys are tried in this order and the first that yields an address wins; a failed request
  // or a name without an address moves on to the next.
  for (const char* key : {"BonjourFullServiceName", "InstanceName"}) {
    auto v = c.getValueAllowMissing(kWirelessDomain, key);
    if (!v) continue;
    live = bonjourServiceMAC(valueText(v->get()));
    if (!live.empty()) break;
  }
  // Cleared before the early returns, so a reused state cannot keep an older answer. With a live
  // address but no pair address, LiveMAC is set and PrivateWifi stays unknown, which differs from
  // false.
  st.PrivateWifi.reset();
  st.LiveMAC.clear();
  st.PairMAC.clear();
  if (live.empty()) return;
  st.LiveMAC = live;
  auto rec = loadPairRecordForDevice(dev);
  if (!rec) return;
  std::string pm = pairRecordWiFiMAC(*rec);
  if (pm.empty()) return;
  // Letter case is ignored, so "AA:BB:CC:00:11:22" against "aa:bb:cc:00:11:22" gives false,
  // meaning no private address.
  st.PrivateWifi = !equalFold(live, pm);
  st.PairMAC = pm;
  Debugf("wifi-sync: the iPhone advertises {} while its pair record says {} → private Wi-Fi address {}", live, pm,
         *st.PrivateWifi);
}

Result<wifiSyncState> readWifiSyncState(const usbmuxDevice& dev) {
  wifiSyncState st;
  TRY(wifiSyncWithSession(dev, [&](lockdownClient& c) -> Result<> {
    // The extra request is made only while debug logging is on, and its failure is ignored so that
    // logging cannot break the read.
    if (debugLogOn()) {
      if (auto all = c.getValue(kWirelessDomain, ""); all && *all) {
        Debugf("wifi-sync domain of {}: {}", dev.Serial, domainText(all->get()));
      }
    }
    auto en = TRY(c.getValueAllowMissing(kWirelessDomain, "EnableWifiConnections"));
    st.Enabled = toBool(en.get());
    auto buddy = TRY(c.getValueAllowMissing(kWirelessDomain, "WirelessBuddyID"));
    // Records only that some buddy ID is present, not that it names this computer; the comparison
    // with HostID is made in repairWifiLink.
    st.Buddy = !trimSpace(valueText(buddy.get())).empty();
    readPrivateWifiFromDomain(c, dev, st);
    return ok();
  }));
  return st;
}

// The switch value is captured by copy, so the returned action stays valid after this call ends
// and can be handed to any session.
wifiSyncAction setWifiSyncEnabled(bool on) {
  return [on](lockdownClient& c) -> Result<> {
    plistPtr v(plist_new_bool(on ? 1 : 0));
    if (auto r = c.setValue(kWirelessDomain, "EnableWifiConnections", std::move(v)); !r) {
      return fail(withCode(
          "wifi_sync_unreachable",
          wrapText(r.error(), "the device refused to change the Wi-Fi sync setting: " + r.error().text() +
                                  "\n  · keep the iPhone unlocked and the cable plugged in while this runs"
                                  "\n  · this is the same switch as 'Show this iPhone when on Wi-Fi' in Apple "
                                  "Devices / Finder")));
    }
    // Dropped only after the phone accepted the write, since results cached for up to 3 s may
    // describe reachability under the old setting.
    forgetWifiCache();
    return ok();
  };
}

Result<> writeWifiSync(const usbmuxDevice& dev, bool on) { return wifiSyncWithSession(dev, setWifiSyncEnabled(on)); }

// Points the buddy ID at this computer if it names another one, then switches Wi-Fi sync off and
// on. The toggle also runs when no alignment was needed, and the outcome tells the two cases apart
// through aligned and buddyFound.
Result<wifiRepairOutcome> repairWifiLink(const usbmuxDevice& dev, Clock& clock) {
  wifiRepairOutcome out;
  pairRecord rec = TRY(loadPairRecordForDevice(dev));
  bool wasOn = false;
  TRY(wifiSyncWithSession(dev, [&](lockdownClient& c) -> Result<> {
    auto en = TRY(c.getValueAllowMissing(kWirelessDomain, "EnableWifiConnections"));
    // Must be read before the switch is touched: the failure path below uses it to decide whether
    // to try to restore the setting.
    wasOn = toBool(en.get());
    auto b = TRY(c.getValueAllowMissing(kWirelessDomain, "WirelessBuddyID"));
    out.buddyFound = trimSpace(valueText(b.get()));
    // A missing buddy ID is left missing, and a matching one is not rewritten. Returning ok here
    // ends only this session; the toggle still follows.
    if (out.buddyFound.empty() || equalFold(out.buddyFound, rec.HostID)) return ok();
    Debugf("wifi repair: WirelessBuddyID {} → {}", shortHostID(out.buddyFound), shortHostID(rec.HostID));
    plistPtr v(plist_new_string(rec.HostID.c_str()));
    // A refused write leaves the repair here, before the switch has been changed.
    TRY(c.setValue(kWirelessDomain, "WirelessBuddyID", std::move(v)));
    out.aligned = true;
    return ok();
  }));
  TRY(writeWifiSync(dev, false));
  // The wait goes through the passed clock, so a caller can supply its own instead of sitting
  // through 2 s.
  sleepFor(clock, kRepairPause);
  if (auto on = writeWifiSync(dev, true); !on) {
    // The switch is off now; the repair must not leave it so when it found it on.
    if (!wasOn) {
      return fail(wrapText(on.error(), on.error().text() + "\n  · Wi-Fi sync was off before the repair and stays off"));
    }
    // One more attempt, made only to restore the earlier setting. Both branches still return the
    // first error, so the repair counts as failed even if this works; only the added text says
    // whether the switch ended on or off.
    if (auto again = writeWifiSync(dev, true); again) {
      Debugf("wifi repair: switching Wi-Fi sync back on worked on the second try");
      return fail(wrapText(on.error(), on.error().text() +
                                           "\n  · Wi-Fi sync was switched back on, as it was before the repair"));
    } else {
      Debugf("wifi repair: switching Wi-Fi sync back on failed again: {}", again.error());
      return fail(wrapText(on.error(), on.error().text() +
                                           "\n  · Wi-Fi sync is OFF now (it was on before the repair): run "
                                           "`drovelin -wifi-sync on` with the cable in to switch it back on"));
    }
  }
  // Read after the last write, so the hints describe the phone as the repair left it. A failed
  // read is returned as the repair's error.
  out.state = TRY(readWifiSyncState(dev));
  return out;
}

// The order of the tests decides which advice appears: switch off, private address in use, buddy
// missing, private address ruled out, private address unknown. A private address comes before a
// missing buddy, so a phone with both gets the private-address advice.
void printWifiSyncHints(std::ostream& out, const wifiSyncState& st) {
  if (st.Enabled) {
    out << "  · paired for Wi-Fi: keep it unlocked with the screen on, then unplug and run `drovelin -list`\n";
  }
  if (!st.Enabled) {
    out << "  → run `drovelin -wifi-sync on` to turn it on\n";
  } else if (st.PrivateWifi && *st.PrivateWifi) {
    out << "  · this iPhone uses a 'Private Wi-Fi Address' on this network: it advertises "
        << consoleSafe(st.LiveMAC) << "\n"
        << "    while its pair record says " << consoleSafe(st.PairMAC) << ", so Apple's bridge never recognises this\n"
        << "    computer and the file service is closed right after the connection\n"
        << "    → turn it off (iPhone Settings → Wi-Fi → ⓘ next to this network); `-wifi-sync repair` cannot fix this "
           "one\n";
  } else if (!st.Buddy) {
    out << "  · this iPhone has no Wi-Fi pairing record for this computer yet (WirelessBuddyID is missing)\n"
        << "  · it can still announce itself on the network, but Finder / Apple Devices will not list it,\n"
        << "    and iOS 26 has been seen closing the file service on that path\n"
        << "  · for a proper Wi-Fi pairing: keep the cable in and tick the same option once in Finder / Apple Devices\n"
        << "  · if it never shows up: turn off Private Wi-Fi Address for this network (iPhone Settings → Wi-Fi → ⓘ)\n";
  } else if (st.PrivateWifi) {
    // The value can only be false here, because true was handled above; having one at all means
    // both addresses were known and equal.
    out << "  · if it connects over Wi-Fi and drops right away: keep the cable in and run `drovelin -wifi-sync repair`\n";
  } else {
    // Reached when the addresses could not be compared, so the private address has to be checked
    // by hand before a repair is suggested.
    out << "  · if it connects over Wi-Fi and drops right away: first make sure 'Private Wi-Fi Address' is OFF\n"
        << "    for this network (iPhone Settings → Wi-Fi → ⓘ). With it on, this iPhone broadcasts a random MAC\n"
        << "    that no computer can recognise, and `-wifi-sync repair` cannot fix that one\n"
        << "  · if it is already off: keep the cable in and run `drovelin -wifi-sync repair`\n";
  }
}

// Explains why a repair did not align anything, so it prints nothing when it did.
void printRepairHints(std::ostream& out, const wifiSyncState& st, const std::string& buddyFound, bool aligned) {
  if (aligned) return;
  if (buddyFound.empty()) {
    out << "  · nothing was written to the device: only the device itself can create that record\n"
        << "  → keep the cable in and tick 'Show this iPhone when on Wi-Fi' once in Finder / Apple Devices\n";
    return;
  }
  // With a buddy ID found and nothing aligned, repairWifiLink must have seen it equal to this
  // computer's HostID.
  out << "  · this iPhone already lists this computer as its Wi-Fi buddy (WirelessBuddyID matches)\n";
  if (st.PrivateWifi && *st.PrivateWifi) {
    out << "  · it also uses a 'Private Wi-Fi Address' on this network, which repair cannot change\n"
        << "  → turn it off (iPhone Settings → Wi-Fi → ⓘ next to this network)\n";
  } else {
    out << "  · and no Private Wi-Fi Address is in use, so there was nothing for repair to fix\n"
        << "  · if the file service is still refused right after connecting, this is the case repair\n"
        << "    cannot cover — the trust record on the device is stale\n"
        << "  → re-pair this computer: iPhone Settings → General → Transfer or Reset iPhone →\n"
        << "    Reset → Reset Location & Privacy, then plug the cable back in and tap Trust\n";
  }
}

Result<> runWifiSync(const options& o, std::ostream& out) {
  std::string mode = toLower(trimSpace(o.wifiSync));
  out << "looking for a cabled iPhone…\n" << std::flush;
  auto choice = TRY(wifiSyncDevice(o.device));
  // A reference into choice, which therefore has to stay alive for the rest of the function.
  const usbmuxDevice& dev = choice.chosen;
  out << fmt::format("device: {} ({})\n", consoleSafe(dev.FriendlyName.empty() ? dev.Serial : dev.FriendlyName),
                     consoleSafe(describeUsbmuxConn(dev)))
      << std::flush;
  std::string who = shortID(dev);
  // The head goes in front of the result, so a failed switch-on is logged as "value=on ok=0 code=…
  // device=…"; repair passes an empty head.
  auto failEvent = [&](const char* name, const std::string& head, const Error& e) {
    Eventf(name, fmt::format("{}ok=0 code={} device={}", head, classifyError(e).code, who));
  };
  if (mode == "on" || mode == "enable") {
    if (auto r = writeWifiSync(dev, true); !r) {
      failEvent("wifi.sync", "value=on ", r.error());
      return r;
    }
    Eventf("wifi.sync", "value=on ok=1 device=" + who);
    out << "Wi-Fi sync is on ✅\n";
    // The write has already succeeded, so a failed read-back is only reported and the command
    // still returns ok.
    auto st = readWifiSyncState(dev);
    if (!st) {
      out << "  · the switch was written, but reading it back failed: " << consoleSafeMessage(st.error().text())
          << "\n";
    } else {
      printWifiSyncHints(out, *st);
    }
    return ok();
  }
  if (mode == "off" || mode == "disable") {
    if (auto r = writeWifiSync(dev, false); !r) {
      failEvent("wifi.sync", "value=off ", r.error());
      return r;
    }
    Eventf("wifi.sync", "value=off ok=1 device=" + who);
    out << "Wi-Fi sync is off. The iPhone will only be reachable over the cable now.\n";
    return ok();
  }
  if (mode == "status" || mode == "read") {
    // Reading changes nothing on the phone, and a failure is returned without an event, unlike in
    // the write and repair modes.
    auto st = TRY(readWifiSyncState(dev));
    out << "Wi-Fi sync for this computer is " << (st.Enabled ? "on" : "off") << "\n";
    printWifiSyncHints(out, st);
    return ok();
  }
  if (mode == "repair" || mode == "fix") {
    auto r = repairWifiLink(dev);
    if (!r) {
      failEvent("wifi.repair", "", r.error());
      return fail(r.error());
    }
    Eventf("wifi.repair", fmt::format("ok=1 align={} device={}", r->aligned ? 1 : 0, who));
    // All three outcomes are successes of the toggle; they differ in whether the buddy ID was
    // rewritten, was absent, or already matched.
    if (r->aligned) {
      out << "Wi-Fi link re-established for this computer ✅\n";
    } else if (r->buddyFound.empty()) {
      out << "Wi-Fi link re-armed, but this iPhone has no Wi-Fi buddy for this computer yet ⚠\n";
    } else {
      out << "Wi-Fi link re-armed, but there was nothing left to align ⚠\n";
    }
    // The repair's own explanation comes first, then the general advice for the state read back
    // afterwards.
    printRepairHints(out, r->state, r->buddyFound, r->aligned);
    printWifiSyncHints(out, r->state);
    return ok();
  }
  // Quotes the argument as typed, before trimming and lowering.
  return fail(errorf("-wifi-sync takes on, off, status or repair (got {})", quote(o.wifiSync)));
}

}  // namespace lumen
