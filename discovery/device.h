// The device list model: DeviceInfo rows built from the transport records of
// the multiplexer (and, once network discovery is in, of the network), the
// multiplexer's list with each phone's details read over lockdown in
// parallel, the one-shot discovery, and the list operations the -list mode
// and the device scanner call through the backend hooks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "discovery/list_printout.h"
#include "frame/clock.h"
#include "frame/error.h"
#include "frame/task_group.h"
#include "library/device_info.h"
#include "library/lockdown_dial.h"
#include "library/media_services.h"
#include "protocol/usbmux.h"

namespace lumen {

// The time limit of the parallel details read of a device list.
inline constexpr Duration kDeviceDetailsLimit = std::chrono::seconds(2);

// One row per entry, in the same order.
std::vector<DeviceInfo> deviceInfos(const std::vector<usbmuxDevice>& list);

// The multiplexer's list with details, USB first. The error is the
// multiplexer's (the list is then empty).
Result<std::vector<usbmuxDevice>> listUsbmuxDevices(Clock& clock = systemClock());
// Reads the details of every entry without a UDID, in parallel, for at most
// 2 s on `clock`; late answers are dropped. The readers belong to `readers`,
// which joins them; the reads still under way when the wait ends are
// cancelled, so they end at once.
void fillDeviceDetails(std::vector<usbmuxDevice>& list, Clock& clock = systemClock(),
                       taskGroup& readers = processTasks());
void applyDeviceSummary(usbmuxDevice& d, const deviceSummary& s);
// Folds network finds into `list` in place; returns the finds that matched nothing.
std::vector<usbmuxDevice> dropWifiDuplicates(std::vector<usbmuxDevice>& list, const std::vector<usbmuxDevice>& finds);
// Adds the phones found on the network; (list, nothing heard).
std::pair<std::vector<usbmuxDevice>, bool> addWifiDevicesChecked(std::vector<usbmuxDevice> list);
// The multiplexer's list plus the network phones.
Result<std::vector<usbmuxDevice>> discoverDevices();
// discoverDevices as rows: the default of the listDeviceRows hook.
Result<std::vector<DeviceInfo>> ListAFCDisks();
// The defaults of listDevicesFull and listDevicesFast.
Result<std::pair<std::vector<DeviceInfo>, bool>> listDevicesFullDefault();
Result<std::vector<DeviceInfo>> listDevicesFastDefault();

// Whether a row names an Apple phone (the -list mark).
bool isAppleInfo(const DeviceInfo& row);
// The sentence for a failed device read in the local API's answers.
std::string describeDeviceError(const Error& err);

// The rows as the console printout shows them, every text escaped for the
// terminal.
std::vector<deviceListRow> consoleRows(const std::vector<DeviceInfo>& rows);

// The discovery steps of the target resolution (library/lockdown_dial.h):
// the multiplexer's list with details, a one-shot discovery with the
// network phones, the recent network finds and the remembered addresses.
targetFinders discoveryFinders();

// Installs the device backend's defaults into the hook table, all layers
// from the protocol up: the platform probe, pair-record and UDID reads,
// session opening that finds phones through discoveryFinders(), device
// summary and the list operations; sessions decode pictures with `media`
// (null: no media layer). Called once at start, before any task.
void installDiscoveryHooks(std::shared_ptr<const mediaServices> media = nullptr);

}  // namespace lumen
