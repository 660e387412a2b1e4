// The console printout of the -list mode: the rows of the listed phones and,
// when there are none, the lines of the no-device diagnosis.
#pragma once

#include <string>
#include <vector>

namespace lumen {

// One row of the device-list printout: the fields of a listed device that
// the console shows.
struct deviceListRow {
  int Index = 0;
  std::string DisplayName;
  bool apple = false;  // an iPhone or iPad: the row gets the "← iPhone / iPad" mark
  std::string Name;
  std::string FriendlyName;
  std::string Model;
  std::string Description;
  std::string Manufacturer;
  std::string SerialNumber;
  std::string PnPID;
  bool PrivateWifi = false;
  std::string WifiMAC;
  std::string PairMAC;
};

// The device-list printout for these rows (the diagnosis when there are none).
std::string formatDeviceList(const std::vector<deviceListRow>& rows, const std::vector<std::string>& diagnosis);

}  // namespace lumen
