// The process entry: parse the options and dispatch to a run mode.
#include "frame/version.h"
#include <cstdio>
int main() {
  std::printf("LumenBox %s\n", lumen::kVersion);
  return 0;
}
