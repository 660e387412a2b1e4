// The read-ahead of a session or view: the announced files go to the
// connection its downloads read over, named as the downloads name them.
#include "library/device_afc.h"

namespace lumen {

void afcDeviceBase::readAhead(const std::vector<readAheadFile>& files) {
  auto c = readPlane();
  // The bulk plane lets other work in between chunks: it reads one file at
  // a time.
  if (!c || !*c || (*c)->hasYield()) return;
  std::vector<afcAheadFile> list;
  list.reserve(files.size());
  for (const auto& f : files) list.push_back(afcAheadFile{owner().session().normPath(f.path), f.size});
  (*c)->setReadAhead(list);
}

}  // namespace lumen
