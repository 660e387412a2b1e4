// Pair records and the host identity file: both are property lists of keys
// and certificates that anyone able to write the folder could have changed.
#include "fuzz_support.h"
#include "protocol/host_identity.h"
#include "protocol/pair_record.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = fuzz::asView(data, size);
  if (auto rec = pairRecordFromPlist(bytes)) {
    (void)hostCertificate(*rec);
    (void)pairRecordToPlist(*rec);
    (void)shortHostID(rec->HostID);
  }
  (void)pairRecordFingerprint(bytes);
  if (auto id = parseIdentity(bytes)) (void)identityToPlist(*id);
  (void)parseDevicePublicKey(bytes);
  return 0;
}
