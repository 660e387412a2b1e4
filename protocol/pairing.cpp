// The Pair exchange over lockdown, its refusals, the saved record, and the
// -pair console mode with its texts and events.
#include "protocol/pairing.h"

#include <iostream>

#include <fmt/format.h>

#include "frame/console_text.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/error_mark.h"
#include "frame/eventlog.h"
#include "frame/format.h"
#include "protocol/host_identity.h"
#include "protocol/lockdown.h"
#include "protocol/plist.h"
#include "protocol/usbmux_select.h"

namespace lumen {

// Runs the lockdown Pair exchange that turns a connected phone into a saved pair record. runPair
// picks a phone, pairDevice opens and closes the tunnel, and pairOverConn reads the UDID and
// public key, builds the certificates, then repeats one unchanged request until the phone accepts,
// refuses or runs out of time. refusalOf turns the phone's error names into errors, and the marks
// on them steer later steps, such as pairDevice dropping the host identity. Private keys go into
// the saved record but not into the request.
std::string formatMAC(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i) out += ':';
    // The cast keeps each byte in 0 to 255, and the zero padding gives two digits for small ones:
    // the bytes 0x0a 0xf0 become "0a:f0".
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

// Edits a deep copy, because pairOverConn sends the same request object again on the next poll and
// a changed original would go out with the placeholder texts. A null request, or one without a
// PairRecord, passes through the look-ups without any edit.
std::string dumpRedacted(void* request) {
  plistPtr copy(request ? plist_copy(request) : nullptr);
  plist_t rec = dictItem(copy.get(), "PairRecord");
  // pairRequest adds neither of these keys, so for its requests the loop changes nothing; it
  // matters for a request built some other way.
  for (const char* key : {"HostPrivateKey", "RootPrivateKey"}) {
    if (auto d = dictData(rec, key)) {
      dictSetString(rec, key, fmt::format(" (private key of {} bytes omitted)", d->size()));
    } else if (dictItem(rec, key)) {
      // A key in any other form is dropped too: the log never shows one.
      dictSetString(rec, key, " (private key omitted)");
    }
  }
  if (auto host = dictString(rec, "HostID")) dictSetString(rec, "HostID", shortHostID(*host));
  return plistToXML(copy.get());
}

void debugPairExchange(void* request, void* reply) {
  Debugf("pair: request =\n{}", dumpRedacted(request));
  Debugf("pair: response =\n{}", plistToXML(reply));
}

// Built once on first use and returned by reference, so that refusal() marks with the same object
// that callers test for.
const Error& errPairingRefused() {
  static const Error e = fixedError("the device refused pairing");
  return e;
}

const Error& errPairingTimedOut() {
  static const Error e = fixedError("timed out waiting for the phone");
  return e;
}

namespace {

// Maps the phone's exact error name to an error with advice. Names not listed fall through to the
// plain text, so a new name still reaches the user unchanged.
Error refusalOf(const std::string& value, bool dialogShown) {
  const std::string head = "the device refused pairing: " + value;
  if (value == "InvalidPairRecord" || value == "InvalidHostID" || value == "InvalidHostId") {
    // Wrapping errPairRecordRejected is what lets pairDevice recognise this case and call
    // invalidateIdentity; a plain text error here would leave the rejected identity in use.
    return wrapText(errPairRecordRejected(), head + ": " + errPairRecordRejected().text());
  }
  codeArgs reason{{"reason", value}};
  if (value == "PasswordProtected") {
    return withCodeArgs("pairing_denied", reason,
                        newError(head + " (the phone is passcode-protected and currently locked: unlock it and retry)"));
  }
  if (value == "UserDeniedPairing") {
    // The same name covers two cases, told apart by whether an earlier reply said the dialog was
    // pending. Refused on the first reply, dialogShown is false and the code is pairing_denied;
    // pending first and refused a second later, it is pairing_denied_by_user.
    if (dialogShown) {
      return withCodeArgs("pairing_denied_by_user", reason,
                          newError(head + " (the user tapped Don't Trust on the phone; unplug the cable, wait a moment, "
                                          "plug it back in and tap Trust)"));
    }
    return withCodeArgs("pairing_denied", reason,
                        newError(head + " (denied on the phone: most often the phone was locked — iOS rejects the "
                                        "request without showing the Trust dialog. Unlock to the home screen, keep the "
                                        "screen on and tap Trust)"));
  }
  if (value == "MCProtected" || value == "MCChallengeRequired") {
    return newError(head + " (this device is managed by MDM; pairing needs extra credentials)");
  }
  if (value == "SessionActive") return newError(head + " (a session is already active: quit other tools and retry)");
  return newError(head);
}

// The phone's refusal `value`, of the kind errPairingRefused.
Error refusal(const std::string& value, bool dialogShown) {
  return markAs(refusalOf(value, dialogShown), errPairingRefused());
}

// Builds the request from public material only: the chain's private keys stay behind and join the
// record after the phone accepts. Each nested dictionary is moved into its parent, which then owns
// it, so opts and rec must not be used after their dictSetItem call.
plistPtr pairRequest(const pairingIdentity& id, const pairingCertChain& chain) {
  plistPtr req = newDict();
  dictSetString(req.get(), "Request", "Pair");
  dictSetString(req.get(), "ProtocolVersion", "2");
  plistPtr opts = newDict();
  // Asks for detailed error names, which the poll in pairOverConn and the cases in refusalOf
  // compare letter by letter.
  dictSetBool(opts.get(), "ExtendedPairingErrors", true);
  dictSetItem(req.get(), "PairingOptions", std::move(opts));
  plistPtr rec = newDict();
  dictSetString(rec.get(), "HostID", id.HostID);
  dictSetString(rec.get(), "SystemBUID", id.SystemBUID);
  dictSetData(rec.get(), "HostCertificate", chain.HostCertPEM);
  dictSetData(rec.get(), "RootCertificate", chain.RootCertPEM);
  dictSetData(rec.get(), "DeviceCertificate", chain.DeviceCertPEM);
  dictSetItem(req.get(), "PairRecord", std::move(rec));
  return req;
}

}  // namespace

// Needs an open stream and leaves it open on return; pairDevice closes it. Everything the
// certificates and the record need is read before the first Pair request, so a failure up to that
// point leaves the phone without a request to answer.
Result<pairOutcome> pairOverConn(const Context& ctx, std::shared_ptr<Stream> conn, const pairDialogFn& onDialog) {
  Clock& clock = ctx.clock();
  conn->setContext(ctx);
  lockdownClient ld(conn, kLockdownLabel, "lockdown");
  if (auto q = ld.queryType(); !q) {
    return fail(markAs(wrap(q.error(), "the device did not answer lockdown"), errLockdownQueryFailed()));
  }

  auto udidVal = ld.getValue("", "UniqueDeviceID");
  std::optional<std::string> udid = udidVal ? plistString(udidVal->get()) : std::nullopt;
  // A failed read, a value that is not a string and an empty string all end in the same message.
  if (!udid || udid->empty()) {
    return fail(newError("cannot read the device UDID: make sure the phone is unlocked and you tapped Trust This Computer"));
  }
  // The UDID names the record file: refuse a strange one before the phone is asked to trust us.
  if (auto c = checkDeviceIDForPath(*udid); !c) return fail(wrap(c.error(), "the device reported an unusable UDID"));

  if (auto v = ld.getValue("", "ProductVersion"); v) {
    if (auto s = plistString(v->get())) Debugf("pair: device OS version {}", *s);
  }

  auto pk = ld.getValue("", "DevicePublicKey");
  if (!pk) {
    // A locked phone can already refuse this read. The error gets the same code and reason as in
    // refusalOf, but not the errPairingRefused mark, since no Pair request has been sent yet.
    if (lockdownErrorCode(pk.error()) == "PasswordProtected") {
      return fail(withCodeArgs("pairing_denied", codeArgs{{"reason", "PasswordProtected"}},
                               wrapText(pk.error(), "the phone is locked: unlock it to the home screen and tap Trust: " +
                                                        pk.error().text())));
    }
    return fail(wrap(pk.error(), "cannot read the device public key (DevicePublicKey)"));
  }
  auto pubKey = plistData(pk->get());
  // An empty data value fails here too, and the message then names its kind, "data".
  if (!pubKey || pubKey->empty()) {
    return fail(errorf("unexpected device public key type ({})", plistKindName(pk->get())));
  }
  // Used for the log line only; the key goes to chainFor unchanged in either form. The prefix
  // "-----BEGIN" is 10 characters long, hence the size test.
  bool isPEM = pubKey->size() >= 10 && pubKey->rfind("-----BEGIN", 0) == 0;
  Debugf("pair: device public key {} bytes, prefix {} (PEM={})", pubKey->size(), quote(pubKey->substr(0, 24)), isPEM);

  pairingIdentity id = TRY(loadOrCreateIdentity());
  // Made once, before the loop, so the certificates saved later are the very ones the phone
  // accepted, however many polls it took.
  pairingCertChain chain = TRY(chainFor(id, *pubKey));

  std::string wifi;
  // The address is optional: a text is taken as it is, raw bytes go through formatMAC, and
  // otherwise wifi stays empty and the record goes without it.
  if (auto w = ld.getValue("", "WiFiAddress"); !w) {
    Debugf("pair: reading the device Wi-Fi address failed (pairing continues): {}", w.error());
  } else if (auto s = plistString(w->get())) {
    wifi = *s;
  } else if (auto d = plistData(w->get()); d && !d->empty()) {
    wifi = formatMAC(*d);
  }

  plistPtr req = pairRequest(id, chain);
  // The limit counts from before the first request, on the context's clock, so time spent waiting
  // for replies is included.
  const TimePoint deadline = clock.now() + kPairDialogLimit;
  bool dialogShown = false;
  bool called = false;
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    plistPtr reply = TRY(ld.callRaw(req.get()));
    plist_t errNode = dictItem(reply.get(), "Error");
    auto errText = plistString(errNode);
    // A missing Error or an empty text is success. An Error holding the integer 5 leaves errText
    // unset and goes on to the refusal below.
    if (!errNode || (errText && errText->empty())) {
      pairRecord rec;
      rec.HostID = id.HostID;
      rec.SystemBUID = id.SystemBUID;
      rec.HostCertificate = chain.HostCertPEM;
      rec.HostPrivateKey = chain.HostKeyPEM;
      rec.DeviceCertificate = chain.DeviceCertPEM;
      rec.RootCertificate = chain.RootCertPEM;
      rec.RootPrivateKey = chain.RootKeyPEM;
      // The bag comes from the accepting reply, so it cannot be filled in earlier; a missing or
      // empty one is left out.
      if (auto bag = dictData(reply.get(), "EscrowBag"); bag && !bag->empty()) rec.EscrowBag = *bag;
      rec.WiFiMACAddress = wifi;
      // A failed save fails the whole call even though the phone has already accepted the pairing.
      std::string path = TRY(savePairRecord(*udid, rec));
      Debugf("paired: UDID={} record={}", *udid, path);
      return pairOutcome{*udid, path, std::move(rec)};
    }
    // Reached for pending and refusing replies only. The accepting reply, which may carry the
    // EscrowBag, has returned above and is not logged here.
    debugPairExchange(req.get(), reply.get());
    if (!errText) {
      // Only a missing or empty Error means success; anything else is a refusal we cannot read.
      return fail(markAs(errorf("the device refused pairing: {} (its error entry is a {}, not a text)",
                                plistScalarText(errNode), plistKindName(errNode)),
                         errPairingRefused()));
    }
    if (*errText != "PairingDialogResponsePending") return fail(refusal(*errText, dialogShown));
    // Pending replies come about once a second, so the flag keeps the callback to a single call.
    if (!called) {
      called = true;
      if (onDialog) onDialog();
    }
    // Checked after the reply, so an acceptance that arrives past the deadline still counts; only
    // another pending reply ends the wait.
    if (clock.now() > deadline) {
      return fail(wrapText(errPairingTimedOut(),
                           fmt::format("timed out waiting for the phone ({}): unlock the phone, tap Trust in the "
                                       "Trust This Computer dialog, then retry",
                                       formatDuration(kPairDialogLimit))));
    }
    TRY(sleepCtx(ctx, std::chrono::seconds(1)));
    // Set only after a pending reply, so it tells refusalOf on a later turn that the dialog had
    // been up.
    dialogShown = true;
  }
}

Result<pairOutcome> pairDevice(const Context& ctx, const pairDialogFn& onDialog, const usbmuxDevice& dev) {
  // A direct device is turned away before any tunnel is opened, because first pairing needs the
  // cable.
  if (dev.direct()) return fail(withCode("wifi_cable", errWifiCableFirstPair()));
  std::shared_ptr<Stream> s = TRY(openUsbmuxTunnel(dev.DeviceID, kLockdownPort));
  auto r = pairOverConn(ctx, s, onDialog);
  // Only a rejected record drops the host identity. A denial, a timeout or a lost connection keeps
  // it for the next try.
  if (!r && is(r.error(), errPairRecordRejected())) invalidateIdentity();
  s->close();
  return r;
}


Result<> runPair(const Context& parent, const options& opts, std::ostream& out) {
  Context ctx = Context::withTimeout(parent, kPairModeBudget, parent.clock());
  out << "looking for devices…" << std::endl;
  auto list = usbmuxDeviceList();
  if (!list) return fail(list.error());
  auto dev = pickUsbmuxDevice(preferUSB(*list), opts.device);
  if (!dev) return fail(dev.error());
  out << fmt::format("device: {} ({})\n", consoleSafe(dev->Serial), consoleSafe(describeUsbmuxConn(*dev)));
  out << "Unlock the phone first and keep the screen on." << std::endl;
  out << "starting pairing…" << std::endl;
  auto r = pairDevice(ctx, [&] { out << "  → the phone is showing Trust This Computer; tap Trust on the phone" << std::endl; },
                      *dev);
  if (!r) {
    Eventf("pair.failed", "code=" + classifyError(r.error()).code + " device=" + eventDeviceID(dev->Serial));
    return fail(r.error());
  }
  Eventf("pair.ok", "udid=" + eventDeviceID(r->UDID));
  out << fmt::format("\npaired ✅\n  device UDID: {}\n  pair record: {}\n", consoleSafe(r->UDID), consoleSafe(r->Path))
      << std::flush;
  return ok();
}

}  // namespace lumen
