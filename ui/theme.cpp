// The two themes' colours.
#include "ui/theme.h"

namespace lumen::ui {

// Each function returns a new uiTheme by value. Both assign the same set of fields, so a colour
// added to one belongs in the other too. The base size is not set here and keeps the struct's
// default.
uiTheme lightTheme() {
  uiTheme t;
  t.dark = false;
  t.bg = rgb(255, 255, 255);
  t.sidebar = rgb(242, 242, 245);
  t.surface = rgb(255, 255, 255);
  t.text = rgb(29, 29, 31);
  t.muted = rgb(110, 110, 115);
  t.border = rgb(221, 221, 226);
  t.accent = rgb(10, 122, 255);
  t.accentText = rgb(255, 255, 255);
  t.hover = rgb(0, 0, 0, 14);
  t.danger = rgb(215, 48, 39);
  t.inputBg = rgb(255, 255, 255);
  t.backdrop = rgb(0, 0, 0, 90);
  return t;
}

uiTheme darkTheme() {
  uiTheme t;
  t.dark = true;
  t.bg = rgb(30, 30, 32);
  t.sidebar = rgb(40, 40, 43);
  t.surface = rgb(44, 44, 47);
  t.text = rgb(236, 236, 240);
  t.muted = rgb(152, 152, 158);
  t.border = rgb(64, 64, 68);
  t.accent = rgb(10, 132, 255);
  t.accentText = rgb(255, 255, 255);
  // White here, black in the light theme: the tint is translucent and has to contrast with what
  // lies under it.
  t.hover = rgb(255, 255, 255, 20);
  t.danger = rgb(255, 105, 97);
  t.inputBg = rgb(28, 28, 30);
  t.backdrop = rgb(0, 0, 0, 140);
  return t;
}

}  // namespace lumen::ui
