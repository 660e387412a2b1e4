// mDNS responses as they arrive from the network: header, names with
// compression, records and their data.
#include "discovery/mdns.h"
#include "fuzz_support.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = parseDnsMessage(fuzz::asView(data, size));
  if (!msg) return 0;
  for (const auto& r : msg->records) (void)escapeDnsLabel(r.name);
  return 0;
}
