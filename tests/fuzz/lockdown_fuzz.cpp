// Lockdown replies: the length prefix, the property list, and the readers of
// QueryType, GetValue, StartSession and StartService, fed through a socket.
#include "fuzz_support.h"
#include "protocol/lockdown.h"
#include "protocol/pair_record.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fedSocket sock(fuzz::asView(data, size));
  lockdownClient client(sock.stream);
  if (!client.queryType()) return 0;
  (void)client.getValue("", "UniqueDeviceID");
  (void)client.getValueAllowMissing("com.apple.mobile.wireless_lockdown", "EnableWifiConnections");
  pairRecord rec;
  rec.HostID = "00000000-0000-0000-0000-000000000000";
  rec.SystemBUID = "00000000-0000-0000-0000-000000000001";
  (void)client.startSession(rec);
  (void)client.startService("com.apple.afc");
  return 0;
}
