// The connected phone's part of the Server: which phone is connected and
// where browsing stands. Guarded by the Server's `mu`; connecting and
// disconnecting are serialised by `connectMu`.
#pragma once

#include <mutex>
#include <string>

#include "library/device_info.h"
#include "library/media.h"

namespace lumen {

struct deviceSessionState {
  std::mutex connectMu;  // taken first, may be held across worker requests
  DeviceInfo info;       // all zero when none
  bool connected = false;
  Filter filter;         // which files a scan keeps; set at start-up
  std::string root;      // browse root on the phone
  std::string path;      // folder currently browsed
};

}  // namespace lumen
