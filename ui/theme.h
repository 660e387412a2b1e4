// Light and dark themes with named colours. View code asks for colours by
// name (text, muted text, border, accent...) so that one view draws both.
#pragma once

#include "ui/element.h"

namespace lumen::ui {

struct Theme {
  bool dark = false;
  float baseSize = 13;
  Color bg;          // window background
  Color sidebar;     // sidebar background
  Color surface;     // cards, menus, dialogs
  Color text;
  Color muted;       // secondary text
  Color border;
  Color accent;      // primary buttons, selection, progress
  Color accentText;  // text on the accent colour
  Color hover;       // hovered rows and buttons
  Color danger;
  Color inputBg;
  Color backdrop;    // behind modal dialogs
};

Theme lightTheme();
Theme darkTheme();

}  // namespace lumen::ui
