// The settings file and the running-instance record: small JSON files in the
// user's folders, read at every start.
#include <cstdlib>

#include "frame/instance.h"
#include "frame/settings_json.h"
#include "frame/settings_store.h"
#include "fuzz_support.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set once: every setenv keeps its old string alive.
  static const bool pointed = setenv("DROVELIN_SETTINGS", fuzz::fedFilePath().c_str(), 1) == 0;
  (void)pointed;
  fuzz::fedFile file(fuzz::asView(data, size));
  Settings s = loadStoredSettings();
  (void)settingsToJSON(normalizeStoredSettings(s));
  if (auto info = loadInstance(file.path)) (void)encodeInstanceRecord(*info);
  return 0;
}
