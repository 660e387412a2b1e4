// The parsed command-line options, filled once by parseFlags and passed by
// value to the run modes.
#pragma once

#include <string>
#include <vector>

#include "frame/error.h"

namespace lumen {

struct options {
  std::string dest;
  std::string device;
  std::string mode = "all";
  std::string ext;
  std::string layout = "month";
  std::string root;
  std::string manifest;
  std::string logPath;
  long long retry = 3;
  bool edited = true;
  bool pair = false;
  bool dryRun = false;
  bool overwrite = false;
  bool list = false;
  bool quiet = false;
  bool ui = false;
  bool debug = false;
  bool noDebug = false;
  std::string wifiSync;
  bool muxd = false;
  bool startAppleService = false;
  bool holdMuxEvent = false;
  std::string autostart;
  std::string syslog;
};

}  // namespace lumen
