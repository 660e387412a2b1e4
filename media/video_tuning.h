// The video and preview tuning values, read once from the environment at
// start: each variable is an integer from 0 to its largest accepted value,
// anything else is logged and replaced by its default.
#pragma once

#include <string>

namespace lumen {

// The trimmed value of `name` when it is an integer from 0 to `largest`;
// unset or empty gives `def`; anything else logs
// "video: ignoring NAME="text" (want 0..largest)" and gives `def`.
int envBoundedInt(const char* name, int def, int largest);

struct videoTuning {
  int cacheMB = 16;        // LUMENBOX_VIDEO_CACHE_MB: segment cache budget; 0 switches it off
  int windowMB = 4;        // LUMENBOX_VIDEO_WINDOW_MB: at least 1
  int ahead = 2;           // LUMENBOX_VIDEO_AHEAD
  int previewMaxPx = 540;  // LUMENBOX_PREVIEW_MAX_PX: at least 1
  int videoMaxPx = 1080;   // LUMENBOX_VIDEO_MAX_PX
};

// Reads every variable of the table.
videoTuning readVideoTuning();
// The values read at the first call, for the rest of the run.
const videoTuning& tuning();

}  // namespace lumen
