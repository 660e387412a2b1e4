// Property lists as the program reads them: XML or binary, through our own
// wrapper with its size limit, then walked the way replies are read.
#include "fuzz_support.h"
#include "protocol/plist.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = fuzz::asView(data, size);
  auto p = parsePlist(bytes);
  if (!p) return 0;
  plist_t root = p->get();
  (void)plistKindName(root);
  (void)plistScalarText(root);
  (void)plistString(root);
  (void)plistUint(root);
  (void)plistData(root);
  forEachDictItem(root, [](const std::string& key, plist_t v) {
    (void)plistKindName(v);
    (void)plistScalarText(v);
    (void)key;
  });
  for (const char* key : {"MessageType", "Result", "DeviceList", "Value", "Error", "Port", "EnableServiceSSL"}) {
    (void)dictString(root, key);
    (void)dictUint(root, key);
    (void)dictBool(root, key);
    (void)dictData(root, key);
    (void)dictBytes(root, key);
  }
  (void)plistToXML(root);
  return 0;
}
