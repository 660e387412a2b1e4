// The fixed error table and the classification rules.
#include "frame/errcode.h"

#include "frame/context.h"
#include "frame/format.h"

namespace lumen {

// Both sizes go through humanBytes, as they do in classifyError, so the sentence and the need and
// free arguments show the same figures for one error.
std::string diskFullError::text() const {
  return "not enough space on the destination disk: this run needs about " + humanBytes(need) +
         ", but only " + humanBytes(free) + " is free on " + dest + ". " +
         "Pick a folder with more room, or free up space and retry";
}

// Passes an empty argument map on, so the rule for an empty err lives in withCodeArgs alone.
Error withCode(std::string code, const Error& err) { return withCodeArgs(std::move(code), {}, err); }

Error withCodeArgs(std::string code, codeArgs args, const Error& err) {
  // Error's bool test looks at the node pointer alone, so wrapping an empty err would make a
  // non-null node and turn success into a failure.
  if (!err) return err;
  // The new node holds err as its cause and repeats its text. withCode("x", errNoDevice())
  // therefore reads the same as errNoDevice() and still satisfies is(e, errNoDevice()).
  return Error(std::make_shared<codedError>(std::move(code), std::move(args), err));
}

// Makes a leaf with no cause and no codedError around it; classifyError recognizes it by its type
// and supplies the code.
Error newDiskFullError(int64_t need, int64_t free, std::string dest) {
  return Error(std::make_shared<diskFullError>(need, free, std::move(dest)));
}

// Each use defines one accessor around a function-local static, built on the first call and then
// shared. is() compares node addresses, so every call has to hand out the same node; building the
// error per call would make earlier copies stop matching. Two entries with equal text still count
// as different errors.
#define LUMEN_FIXED(name, text)        \
  const Error& name() {                \
    static const Error e = fixedError(text); \
    return e;                          \
  }

// Adjacent string literals in an entry join into one text, so a line break shows up only where a
// literal ends in \n.
LUMEN_FIXED(errSessionDown, "the device session is down")
LUMEN_FIXED(errServiceStopped, "the service has stopped")
LUMEN_FIXED(errNoPairRecord,
            "no pair record for this device: replug the cable and tap Trust This Computer in the dialog\n"
            "  · macOS: the system record lives in /var/db/lockdown, which belongs to _usbmuxd with mode 0711 —\n"
            "    only root can read it, and Full Disk Access does NOT change that (2026-10-22 实测)\n"
            "  · Windows: make sure Apple Devices or iTunes is installed; records live in %ProgramData%\\Apple\\Lockdown\n"
            "  · recommended: run drovelin -pair with the phone plugged in\n"
            "    (tap Trust once; the record is kept in this app's own folder, which needs no special permission)")
LUMEN_FIXED(errPairRecordRejected,
            "the iPhone has an older trust entry for this computer that no longer matches (InvalidPairRecord)\n"
            "  · clear the stale trust entry on the phone: Settings → General → Transfer or Reset iPhone →\n"
            "    Reset → Reset Location & Privacy, then plug in and tap Trust")
LUMEN_FIXED(errUnknownHost,
            "the iPhone does not recognize this computer's HostID (InvalidHostID)\n"
            "  · pair again from this app: plug the cable in, unlock to the home screen and tap Trust\n"
            "  · this typically follows Reset Location & Privacy, or a record copied from another computer")
LUMEN_FIXED(errNoDevice,
            "No usable iPhone found. Please check:\n"
            "  · whether the phone is unlocked and you tapped Trust This Computer\n"
            "  · whether the cable is properly connected (try another USB port or cable)\n"
            "  · on Windows, whether Apple Devices or iTunes is installed (it provides the usbmux service)\n"
            "  · for Wi-Fi: the phone must be paired over USB once and have Wi-Fi sync on\n"
            "    (plug the cable in and run `drovelin -wifi-sync on`); both devices must be on the same network")
LUMEN_FIXED(errWifiNoAnswer, "the wireless address does not answer")
LUMEN_FIXED(errLockdownClosed, "the lockdown connection was closed mid-request")
LUMEN_FIXED(errWriterAborted, "the writer side aborted")
LUMEN_FIXED(errNoThumbnail, "the device has no thumbnail")
LUMEN_FIXED(errNoFastThumb, "this backend has no fast thumbnail path")
LUMEN_FIXED(errNoPartialPoster, "this backend has no partial-video poster path")
LUMEN_FIXED(errNoVideoPreview, "this backend has no ready-made video preview")
LUMEN_FIXED(errNoParallelLanes, "this device has no parallel download lanes")
LUMEN_FIXED(errPoolFull, "download pool is full")
LUMEN_FIXED(errEndOfFile, "end of file")
LUMEN_FIXED(errReadEnough, "read enough bytes")
LUMEN_FIXED(errWifiDataRefused,
            "the iPhone accepted the Wi-Fi connection but closed the file service right away\n"
            "  · most likely cause: 'Private Wi-Fi Address' is on for this network on the iPhone — with a randomized MAC this computer cannot recognize the phone, so the file service stays closed. Turn it off (iPhone Settings → Wi-Fi → ⓘ next to this network) and try again\n"
            "  · also unlock the iPhone and keep the screen on while it connects\n"
            "  · if turning that off is not enough, plug the cable in and run `drovelin -wifi-sync repair`\n"
            "    (this rewrites the Wi-Fi pairing on the phone to match this computer's HostID; it overrides\n"
            "    this iPhone's Wi-Fi pairing with any other computer, and the cable has to stay plugged in)\n"
            "  · if it still fails, use the cable: the refusal comes from the phone, not from the network or the pairing")
LUMEN_FIXED(errWifiLinkDropped,
            "the iPhone accepted the Wi-Fi connection but dropped the session right away\n"
            "  · the pairing handshake had already succeeded, so this is not a pairing problem\n"
            "  · unlock the iPhone and keep the screen on while it connects\n"
            "  · if another computer is syncing with this iPhone over Wi-Fi, disconnect it there first\n"
            "    (a Wi-Fi session belongs to one computer at a time)\n"
            "  · if it keeps happening, use the cable")
LUMEN_FIXED(errWifiCableFirstPair,
            "plug the iPhone in with the cable first: the very first pairing must be done over USB (tap Trust on the phone once, then you can unplug and use Wi-Fi)")
LUMEN_FIXED(errWifiCableSwitch,
            "plug the iPhone in with the cable first: this switch is what turns Wi-Fi on, so it cannot be flipped over Wi-Fi itself")
LUMEN_FIXED(errNotAnAddress, "that does not look like an address: give just the IP, for example 192.168.31.27")
LUMEN_FIXED(errListingSuperseded, "listing superseded by a newer one")
LUMEN_FIXED(errNotHEICThumb, "not a HEIC thumbnail the built-in HEVC decoder can handle")
LUMEN_FIXED(errHEIFMainUndecodable, "the built-in HEVC decoder cannot decode this HEIF main image")
LUMEN_FIXED(errNoPosterFrame, "the built-in HEVC decoder produced no poster frame")
LUMEN_FIXED(errNotHEVC, "video track is not HEVC")
LUMEN_FIXED(errHEVCProfile, "this HEVC profile is not supported by the built-in decoder")
LUMEN_FIXED(errAdminDeclined, "the administrator prompt was declined")
LUMEN_FIXED(errWindowsOnly, "autostart and -hold-mux-event are only supported on Windows")

#undef LUMEN_FIXED

classified classifyError(const Error& err) {
  // No error yields an empty code, the same result as an unrecognized error, so test err itself to
  // tell the two apart.
  if (!err) return {};
  // An explicit code wins over the checks below, however deep it sits: wrap(withCode("x",
  // errNoDevice()), "scan") gives "x" and not "no_device". With several coded links the outermost
  // one counts.
  if (auto* c = as<codedError>(err)) return {c->code, c->args};
  if (auto* d = as<diskFullError>(err)) {
    // codeArgs holds strings, so the byte counts go in already formatted and cannot be read back
    // as exact numbers.
    return {"disk_full", {{"need", humanBytes(d->need)}, {"free", humanBytes(d->free)}, {"dest", d->dest}}};
  }
  // Row order decides when a chain matches several entries. markAs(errPairRecordRejected(),
  // errNoPairRecord()) matches both, and the earlier row makes it "pairing_rejected" instead of
  // the more general "pairing_required". Cancellation and a passed deadline share one code.
  static const std::pair<const Error& (*)(), const char*> fixedCodes[] = {
      {errUnknownHost, "pairing_unknown_host"}, {errPairRecordRejected, "pairing_rejected"},
      {errNoPairRecord, "pairing_required"},    {errNoDevice, "no_device"},
      {errSessionDown, "session_down"},         {errCanceled, "read_interrupted"},
      {errDeadlineExceeded, "read_interrupted"},
  };
  for (auto& [fixed, code] : fixedCodes) {
    // Searches the whole chain for one row before trying the next, so a deep match on an early row
    // beats an outer match on a later one.
    if (is(err, fixed())) return {code, {}};
  }
  return {};
}

std::string codeArgString(const Error& err, const std::string& name) {
  auto* c = as<codedError>(err);
  // A diskFullError with no codedError around it also ends here: its need, free and dest come from
  // classifyError, not from this lookup.
  if (!c) return "";
  auto it = c->args.find(name);
  // args is const, which rules out operator[]. A missing name and an argument stored as empty text
  // both come back as "".
  if (it == c->args.end()) return "";
  return it->second;
}

}  // namespace lumen
