// Light and dark themes with named colours. View code asks for colours by
// name (text, muted text, border, accent...) so that one view draws both.
#pragma once

#include "ui/element.h"

namespace lumen::ui {

struct uiTheme {
  bool dark = false;
  float baseSize = 13;
  uiColor bg;          // window background
  uiColor sidebar;     // sidebar background
  uiColor surface;     // cards, menus, dialogs
  uiColor text;
  uiColor muted;       // secondary text
  uiColor border;
  uiColor accent;      // primary buttons, selection, progress
  uiColor accentText;  // text on the accent colour
  uiColor hover;       // hovered rows and buttons
  uiColor danger;
  uiColor inputBg;
  uiColor backdrop;    // behind modal dialogs
};

uiTheme lightTheme();
uiTheme darkTheme();

}  // namespace lumen::ui
