// Paints a laid-out frame with QPainter.
#pragma once

#include <QPainter>
#include <string>
#include <vector>

#include "ui/layout.h"
#include "ui/theme.h"

namespace lumen::ui {

struct paintState {
  std::vector<std::string> hoverChain;
  std::string pressedKey;
  double now = 0;  // seconds, for spinners
};

QColor qcolor(uiColor c);

// Draws every box in order. Returns true when something animates (a spinner)
// and wants the next frame soon.
bool paintFrame(QPainter& p, const laidFrame& f, const uiTheme& t, const paintState& s);

}  // namespace lumen::ui
