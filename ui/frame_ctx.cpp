// Read-back of one frame's input.
#include "ui/frame_ctx.h"

#include <algorithm>

namespace lumen::ui {

// Looks up widget keys in the input gathered for one frame and stores the view's requests for a
// redraw or a folder chooser until they are read back. A missed lookup gives false or nullopt, so
// an edit to an empty string still differs from no edit.
bool frameInput::any() const {
  // Pinch is a scale, so its resting value is 1, not 0.
  return !clicked.empty() || !submitted.empty() || !edited.empty() || !chosen.empty() || !dismissed.empty() ||
         !cellClicks.empty() || !keys.empty() || wheelX != 0 || wheelY != 0 || pinch != 1 || folderChosen;
}

bool frameCtx::hovered(const std::string& key) const {
  return std::find(hoverChain.begin(), hoverChain.end(), key) != hoverChain.end();
}

std::optional<std::string> frameCtx::edited(const std::string& key) const {
  auto it = in.edited.find(key);
  if (it == in.edited.end()) return std::nullopt;
  return it->second;
}

std::optional<int> frameCtx::chosen(const std::string& key) const {
  auto it = in.chosen.find(key);
  if (it == in.chosen.end()) return std::nullopt;
  return it->second;
}

std::optional<cellClick> frameCtx::cellClicked(const std::string& key) const {
  auto it = in.cellClicks.find(key);
  if (it == in.cellClicks.end()) return std::nullopt;
  return it->second;
}

bool frameCtx::pressed(keyName k) const { return std::find(in.keys.begin(), in.keys.end(), k) != in.keys.end(); }

void frameCtx::redrawIn(double seconds) {
  double at = now + std::max(0.0, seconds);
  // The earliest request wins; a negative nextRedraw_ means none yet.
  if (nextRedraw_ < 0 || at < nextRedraw_) nextRedraw_ = at;
}

void frameCtx::chooseFolder(std::string title, std::string start) {
  // A later call replaces an earlier request.
  folderRequest_ = std::make_pair(std::move(title), std::move(start));
}

}  // namespace lumen::ui
