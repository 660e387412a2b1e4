// The Server's connection to one phone: connect with its retry, the browse
// root, the reopen function, the disconnect and pairing.
#include "service/device_session.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "discovery/device.h"
#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "library/device_afc.h"
#include "protocol/usbmux.h"
#include "protocol/usbmux_select.h"
#include "media/thumb.h"
#include "service/import_runner.h"
#include "service/media_caches.h"
#include "service/server.h"
#include "worker/worker.h"

namespace lumen {
namespace {

// Waited once between the two open attempts in connectDevice. connectMu stays held during the
// pause, so another connect or disconnect waits it out too.
constexpr Duration kPairRefusedPause = std::chrono::milliseconds(400);
// Only a threshold for the log line in disconnectDevice. It doesn't bound the release, which waits
// for the worker however long that takes.
constexpr Duration kSlowRelease = std::chrono::seconds(2);

// Looks the hook up on each call and turns an uninstalled one into an error result, since calling
// an empty std::function would throw.
Result<std::shared_ptr<Device>> openByHook(const std::string& id) {
  auto& open = hooks().openDevice;
  if (!open) return fail(hookMissing("openDevice"));
  return open(id);
}

// Closes the held device and forgets how to reopen it.
void releaseHeld(deviceHolder& h) {
  // Close is called explicitly because other shared_ptr owners may keep the object alive after the
  // holder lets go. Both functions are cleared with the device, so the holder can't reopen a phone
  // that was released on purpose. With no device held, only the functions are reset.
  if (auto d = h.device()) d->Close();
  h.setDevice(nullptr);
  h.revive = nullptr;
  h.onRevive = nullptr;
}

struct openRun {
  DeviceInfo info;
  bool releasedOld = false;
};

// One open request on the worker's front lane (steps run on the metadata plane).
Result<DeviceInfo> openOnWorker(Server& s, const std::string& id, const DeviceInfo& current, bool& releasedOld) {
  // `releasedOld` reports a side effect that outlives failure: it's true once the previous device
  // was closed, even if the open then fails. It's only ever set to true here, so the value also
  // accumulates over a second call.
  return call<DeviceInfo>(*s.worker, [&s, id, current, &releasedOld](deviceHolder& h) -> Result<DeviceInfo> {
    auto dev = openByHook(id);
    // The first attempt is made with the old session still open, so failing to open a different
    // phone leaves the current one usable. The old session is given up early only when the id
    // resolves to the very phone it belongs to.
    if (!dev && h.device() && samePhoneOpen(id, current)) {
      Debugf("connect: {} is the phone we have open; releasing the old session and retrying", id);
      releaseHeld(h);
      releasedOld = true;
      dev = openByHook(id);
    }
    if (!dev) return fail(dev.error());
    // Reached with a device still held when the first attempt succeeded, for example when
    // switching phones. After the release and retry above the holder is already empty and this is
    // skipped.
    if (h.device()) {
      releaseHeld(h);
      releasedOld = true;
    }
    std::shared_ptr<Device> d = *dev;
    // Only devices of the afcDevice kind get the dual link; for another kind the cast yields null
    // and the device is used as it is.
    if (auto afc = std::dynamic_pointer_cast<afcDevice>(d)) attachDualLink(afc);
    h.setDevice(d);
    // connectDevice takes its already-connected shortcut only while this flag is false, so a fresh
    // device has to clear it.
    h.down.store(false);
    DeviceInfo info = d->Info();
    if (s.media.thumbs) s.media.thumbs->setDevice(info.SerialNumber);
    h.revive = reviver(s, info.PnPID, id, info.SerialNumber);
    // Holds the Server by reference, so the Server must outlive the function stored in the holder.
    h.onRevive = [&s](uint64_t epoch) {
      nlohmann::ordered_json j;
      j["epoch"] = epoch;
      s.bus.publish("session", j);
    };
    return info;
  });
}

}  // namespace

void purgeDeviceCaches(Server& s) {
  if (s.listing.listings) s.listing.listings->Purge();
  purgeMediaCaches(s);
}

bool sameConnectedDevice(const std::string& id, const DeviceInfo& info) {
  // Only `id` is trimmed; the record's selector is compared as stored. For example, " AB12 "
  // matches a PnPID of "ab12". An empty value on either side never matches, so a blank id can't
  // pass for a blank record.
  std::string a = trimSpace(id);
  return !a.empty() && !info.PnPID.empty() && toLower(a) == toLower(info.PnPID);
}

bool samePhoneOpen(const std::string& selector, const DeviceInfo& info) {
  if (info.SerialNumber.empty() || trimSpace(selector).empty()) return false;
  // Resolving the selector against the current list lets a different spelling of the same phone
  // match, which the text comparison in sameConnectedDevice would miss. If the list can't be read
  // or nothing is picked the answer is false, and openOnWorker then keeps the old session.
  auto list = discoverDevices();
  if (!list) return false;
  auto dev = pickUsbmuxDevice(*list, selector);
  if (!dev) return false;
  std::string serial = toLower(info.SerialNumber);
  // The record's serial may equal either identifier of the listed device, so both are tried.
  return toLower(dev->UDID) == serial || toLower(dev->Serial) == serial;
}

std::pair<bool, DeviceInfo> connectedDevice(Server& s) {
  // Flag and record are copied under one shared lock, so a caller can't pair the flag of one phone
  // with the record of another.
  std::shared_lock l(s.mu);
  return {s.session.connected, s.session.info};
}

namespace {

// Forgets the connected phone, its place and its listing under mu; true
// when a phone was connected.
bool clearConnected(Server& s) {
  std::unique_lock l(s.mu);
  // The earlier value is returned so that callers can publish after mu is released, and only on a
  // real change. The scan filter is left alone because it is set at start-up and doesn't belong to
  // a phone.
  const bool was = s.session.connected;
  s.session.connected = false;
  s.session.info = DeviceInfo{};
  s.session.root.clear();
  s.session.path.clear();
  s.listing.dirs.clear();
  s.listing.files.clear();
  s.listing.byID.clear();
  s.listing.byIDOrder.clear();
  s.listing.pairs.clear();
  return was;
}

}  // namespace

void dropConnectedState(Server& s) {
  if (clearConnected(s)) s.bus.publish("state", s.stateSnapshot());
}

Result<std::pair<std::string, DeviceInfo>> connectDevice(Server& s, const Context& ctx, const std::string& id) {
  if (!s.worker) return fail(errServiceStopped());
  // Held to the end, so connects and disconnects run one after another. It is taken before mu,
  // which is only held for short copies and updates and not across the worker requests.
  std::lock_guard connectLock(s.session.connectMu);
  DeviceInfo current;
  std::string root;
  bool connected = false;
  {
    std::shared_lock l(s.mu);
    connected = s.session.connected;
    current = s.session.info;
    root = s.session.root;
  }
  auto start = std::chrono::steady_clock::now();
  // The shortcut needs both views to agree: the Server's record names this phone, and the worker
  // still holds a device not marked down. A lost session therefore goes through a full open even
  // though the record still says connected.
  if (connected && sameConnectedDevice(id, current) && !s.worker->main().down.load() && s.worker->main().device()) {
    Debugf("connect: {} already connected; returning as connected", current.DisplayName());
    return std::pair{root, current};
  }
  if (connected) Debugf("connect: switching from {} to {}", current.PnPID, id);

  bool releasedOld = false;
  auto info = openOnWorker(s, id, current, releasedOld);
  // Only these two pairing errors earn a second attempt; any other failure is returned straight
  // away. `releasedOld` carries over, so a release during the first attempt still counts if the
  // second one fails.
  if (!info && (is(info.error(), errPairRecordRejected()) || is(info.error(), errUnknownHost()))) {
    Debugf("connect: the device refused the pair record; retrying once after {}: {}", formatDuration(kPairRefusedPause),
           info.error().text());
    std::this_thread::sleep_for(kPairRefusedPause);
    info = openOnWorker(s, id, current, releasedOld);
  }
  if (!info) {
    // If the old device was never closed, the previous connection is still good and its state
    // stays. If it was closed, the state would describe a phone the worker no longer holds, so it
    // is dropped.
    if (releasedOld) dropConnectedState(s);
    return fail(info.error());
  }
  Debugf("connect: device opened in {}", formatDuration(std::chrono::steady_clock::now() - start));
  // Without a serial the address couldn't be tied to a phone, so both values are required.
  if (!info->WifiAddr.empty() && !info->SerialNumber.empty()) {
    s.rememberWifiAddr(info->SerialNumber, info->FriendlyName, info->WifiAddr);
  }
  if (s.listing.listings) s.listing.listings->Purge();
  if (s.media.thumbs) s.media.thumbs->setDevice(info->SerialNumber);
  auto found = locateRoot(s, ctx);
  if (!found) {
    Debugf("connect: locate browse root failed: {}", found.error().text());
    // The worker now holds the new phone: whatever was kept of the previous
    // one must not be served under it.
    dropConnectedState(s);
    return fail(found.error());
  }
  Debugf("connect: browse root={} ({})", quote(*found), formatDuration(std::chrono::steady_clock::now() - start));
  purgeMediaCaches(s);
  {
    // Record, root, path and the emptied listing change under one exclusive lock, so a reader of
    // mu sees either the old phone or the new one, not a mix. The event is published after the
    // lock is gone.
    std::unique_lock l(s.mu);
    s.session.info = *info;
    s.session.connected = true;
    s.session.root = *found;
    s.session.path = *found;
    s.listing.dirs.clear();
    s.listing.files.clear();
    s.listing.byID.clear();
    s.listing.byIDOrder.clear();
    s.listing.pairs.clear();
  }
  s.bus.publish("state", s.stateSnapshot());
  return std::pair{*found, *info};
}

std::string firstStoragePath(const Context& ctx, Device& dev) {
  // An empty path stands for the top of the device, both as the folder to list and as the result.
  // A failed listing therefore still gives a usable root, not an error.
  auto list = dev.ListDir(ctx, "");
  if (!list) {
    Debugf("locate root: cannot read device root ({}); staying at the root node", list.error().text());
    return "";
  }
  // The whole list is searched by name before any fallback. With "DCIM" first and "Internal
  // Storage" second, the second is returned; with "DCIM" alone, the later loop returns that. Plain
  // files are passed over in both loops.
  for (const auto& e : *list) {
    if (e.IsDir && toLower(baseDevName(e.Path)) == "internal storage") {
      Debugf("locate root: entering {}", quote(e.Path));
      return e.Path;
    }
  }
  for (const auto& e : *list) {
    if (e.IsDir) {
      Debugf("locate root: no Internal Storage; falling back to the first directory {}", quote(e.Path));
      return e.Path;
    }
  }
  Debugf("locate root: no directories under the device root ({} entries); staying at the root node", list->size());
  return "";
}

Result<std::string> locateRoot(Server& s, const Context& ctx) {
  // Reads the device from the holder inside the worker step, so the root comes from whichever
  // phone the worker holds when the step runs.
  return enqueue<std::string>(*s.worker, laneKind::front, ctx, true, [ctx](deviceHolder& h) -> Result<std::string> {
    auto dev = h.device();
    if (!dev) return fail(errSessionDown());
    auto root = dev->Root(ctx);
    if (!root) return fail(root.error());
    // A root reported by the device wins; the folder search is used only when that root is empty.
    if (!root->empty()) return *root;
    return firstStoragePath(ctx, *dev);
  });
}

reviveFunc reviver(Server& s, const std::string& pnpId, const std::string& requested, const std::string& serial) {
  // Prefers the selector the phone reported about itself and falls back to the id the user asked
  // for when that is empty.
  std::string key = pnpId.empty() ? requested : pnpId;
  // Runs long after this call returned, so the strings are captured by value; the Server is
  // captured by reference and must outlive it.
  return [&s, key, serial]() -> Result<std::shared_ptr<Device>> {
    auto dev = openByHook(key);
    if (!dev && !serial.empty()) {
      // A selector can stop working when the phone moves between USB and Wi-Fi, while its UDID
      // stays the same. If this attempt fails as well, the error returned below is the one from
      // the first.
      auto again = openByHook("udid:" + serial);
      if (again) {
        Debugf("revive: {} is gone; reopened the same iPhone over {} (UDID {})", quote(key),
               (*again)->Info().Wifi ? "Wi-Fi" : "USB", serial);
        dev = std::move(again);
      }
    }
    if (!dev) return fail(dev.error());
    // Purged only once a device was reopened, so a failed attempt leaves the caches as they were.
    purgeDeviceCaches(s);
    return *dev;
  };
}

Error probeDeviceOpen(const std::string& id) {
  // Opens outside the worker and leaves its holder untouched, so the connected phone's session and
  // state don't change.
  auto dev = openByHook(id);
  if (!dev) return dev.error();
  (*dev)->Close();
  return Error();
}

Result<pairOutcome> pairByKey(Server& s, const Context& ctx, const std::string& selector) {
  if (!s.worker) return fail(errServiceStopped());
  // Works on the device list alone and ignores the holder, so no phone has to be connected.
  // Context and selector are copied into the step.
  return call<pairOutcome>(*s.worker, [ctx, selector](deviceHolder&) -> Result<pairOutcome> {
    auto list = discoverDevices();
    if (!list) return fail(withCode("no_device", wrap(list.error(), "no device to pair with")));
    usbmuxDevice dev = TRY(pickUsbmuxDevice(*list, selector));
    Debugf("pair: device {} ({}); waiting for the user to tap Trust", dev.Serial, describeUsbmuxConn(dev));
    pairOutcome out =
        TRY(pairDevice(ctx, [] { Debugf("pair: the Trust dialog is showing; waiting for the user"); }, dev));
    Debugf("paired: UDID={} record={}", out.UDID, out.Path);
    return out;
  });
}

void disconnectDevice(Server& s) {
  std::lock_guard connectLock(s.session.connectMu);
  // The import reads through this phone: stop it and let it save its
  // journal before the phone goes.
  importRunnerOf(s).stopAndWait();
  // Cleared before the worker is asked to release, so connectedDevice already reports no phone
  // while the release waits its turn. With nothing connected the worker isn't touched and no event
  // goes out.
  if (!clearConnected(s)) return;
  // Live previews read through this phone: end them before it goes.
  s.media.previewStops.stopAll();
  if (s.worker) {
    auto start = std::chrono::steady_clock::now();
    (void)callVoid(*s.worker, [](deviceHolder& h) -> Result<> {
      releaseHeld(h);
      // An empty holder isn't a lost session, so a mark left by the old phone is removed along
      // with it.
      h.down.store(false);
      return ok();
    });
    // Includes the time the request spent waiting behind other work, which is usually the larger
    // part when the worker is busy.
    auto took = std::chrono::steady_clock::now() - start;
    if (took > kSlowRelease) {
      Debugf("disconnect: the device worker was busy for {} before the handle could be released (another page or a "
             "background read is holding it)",
             formatDuration(took));
    }
  }
  purgeDeviceCaches(s);
  s.bus.publish("state", s.stateSnapshot());
}

}  // namespace lumen
