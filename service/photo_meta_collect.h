// The Photos library's facts about the connected phone's items, read once
// through the device worker (the device library caches the index itself).
#pragma once

#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "library/photo_meta.h"

namespace lumen {

class Server;

struct collectedPhotoMeta {
  photoMetaIndexPtr index;  // never null: empty when there is none
  bool supported = false;   // the device has a Photos index at all
  int missing = 0;          // library items with no file on the phone
  std::vector<cloudAsset> cloud;
  Error err;
};

collectedPhotoMeta collectPhotoMeta(Server& s, const Context& ctx);

}  // namespace lumen
