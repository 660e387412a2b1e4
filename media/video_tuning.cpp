// Reading the video tuning variables.
#include "media/video_tuning.h"

#include <algorithm>
#include <cstdlib>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/numbers.h"

namespace lumen {

// Each tuning field is parsed from its environment variable with a range check, and tuning keeps
// the first full set, so changing a variable later has no effect.
int envBoundedInt(const char* name, int def, int largest) {
  const char* raw = std::getenv(name);
  const std::string text = trimSpace(raw ? raw : "");
  if (text.empty()) return def;
  const std::optional<int> v = parseInteger<int>(text);
  if (!v || *v < 0 || *v > largest) {
    Debugf("video: ignoring {}={} (want 0..{})", name, quote(text), largest);
    return def;
  }
  return *v;
}

videoTuning readVideoTuning() {
  videoTuning t;
  t.cacheMB = envBoundedInt("LUMENBOX_VIDEO_CACHE_MB", 16, 256);
  // A value of 0 passes the range check without a log line and is then raised to 1, while -1 is
  // rejected and gives 4.
  t.windowMB = std::max(1, envBoundedInt("LUMENBOX_VIDEO_WINDOW_MB", 4, 8));
  t.ahead = envBoundedInt("LUMENBOX_VIDEO_AHEAD", 2, 4);
  t.previewMaxPx = std::max(1, envBoundedInt("LUMENBOX_PREVIEW_MAX_PX", 540, 1920));
  t.videoMaxPx = envBoundedInt("LUMENBOX_VIDEO_MAX_PX", 1080, 1920);
  return t;
}

const videoTuning& tuning() {
  static const videoTuning t = readVideoTuning();
  return t;
}

}  // namespace lumen
