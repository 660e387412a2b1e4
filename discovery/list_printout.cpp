// The -list printout.
#include "discovery/list_printout.h"

#include <fmt/format.h>

namespace lumen {

// Builds the console text of the device list as one string and leaves the printing to the caller.
// Without rows it returns early with the diagnosis, so the advice on choosing an index appears
// only when there is an index to choose.
std::string formatDeviceList(const std::vector<deviceListRow>& rows, const std::vector<std::string>& diagnosis) {
  std::string out;
  if (rows.empty()) {
    out += "no device found.\n\n";
    // Only the first line of an item gets its bullet here, as further lines bring their own: the
    // three-line USB text comes out as three bullets.
    for (const auto& line : diagnosis) out += "  · " + line + "\n";
    return out;
  }
  out += fmt::format("found {} device(s):\n", rows.size());
  for (const auto& d : rows) {
    out += fmt::format("  [{}] {}{}\n", d.Index, d.DisplayName, d.apple ? "   ← iPhone / iPad" : "");
    // The driver line appears only when a friendly name exists and differs from Name.
    if (!d.FriendlyName.empty() && d.FriendlyName != d.Name) out += fmt::format("      driver: {}\n", d.Name);
    if (!d.Model.empty()) out += fmt::format("      model: {}\n", d.Model);
    out += fmt::format("      description: {}\n", d.Description);
    out += fmt::format("      vendor: {}\n", d.Manufacturer);
    if (!d.SerialNumber.empty()) out += fmt::format("      serial: {}\n", d.SerialNumber);
    if (!d.PnPID.empty()) out += fmt::format("      instance: {}\n", d.PnPID);
    if (d.PrivateWifi) {
      // Both addresses are needed for the comparing sentence; if one is missing, the general
      // wording avoids printing a blank.
      if (!d.WifiMAC.empty() && !d.PairMAC.empty()) {
        out += fmt::format("      private Wi-Fi address: ON — it broadcasts {}, its pair record says {}\n", d.WifiMAC,
                           d.PairMAC);
      } else {
        out += "      private Wi-Fi address: ON — it broadcasts a MAC that differs from its pair record\n";
      }
      out += "        so Apple's Wi-Fi bridge does not recognise this computer and file access is refused\n";
      out += "        → turn it off: iPhone Settings → Wi-Fi → ⓘ next to this network → Private Wi-Fi Address\n";
    }
  }
  out += "\n";
  out += "use -device <index> to pick a device when backing up, e.g.:\n";
  out += "  lumenbox.exe -device 1 -dest D:\\Drovelin\n";
  return out;
}

}  // namespace lumen
