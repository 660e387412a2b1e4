// The destination journal: a file anyone able to write the destination can
// place there. Read, looked up and written back.
#include "backup/journal.h"
#include "fuzz_support.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fedFile file(fuzz::asView(data, size));
  auto entries = readJournalFile(file.path);
  if (!entries) return 0;
  backupJournal j(file.path, "/nonexistent-destination");
  j.mergeFromDisk();
  (void)j.count();
  (void)j.records("", 50);
  for (auto& [devPath, e] : *entries) {
    // Times past a few centuries do not fit the clock's nanoseconds.
    if (e.MTime > -(int64_t(1) << 33) && e.MTime < (int64_t(1) << 33))
      (void)j.lookupEntry(devPath, e.Name, e.Size, WallTime(std::chrono::seconds(e.MTime)));
  }
  return 0;
}
