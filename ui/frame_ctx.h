// What a view function sees of one frame: the theme, the window's metrics,
// and the input that arrived since the last frame, read back by key. Input is
// hit-tested against the boxes of the last frame, so a button's click is
// known while the frame that draws it again is being built.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/theme.h"

namespace lumen::ui {

enum class keyName { escape, left, right, up, down, enter, space };

// A press on a row of a table or a tile of a grid.
struct cellClick {
  int index = -1;
  bool ctrl = false;   // add or remove this one
  bool shift = false;  // extend a range
};

// Everything that happened between two frames; the canvas fills it and the
// next frame reads it.
struct frameInput {
  std::set<std::string> clicked;      // every key around the pressed-and-released box
  std::set<std::string> submitted;    // Return in an input, double click or Return on a row or tile
  std::map<std::string, std::string> edited;  // an input's new text
  std::map<std::string, int> chosen;  // a select's chosen option
  std::set<std::string> dismissed;    // a modal closed by Escape or a backdrop click
  std::map<std::string, cellClick> cellClicks;  // by table or grid key
  std::vector<keyName> keys;
  float wheelX = 0, wheelY = 0;       // wheel turns with Ctrl held (zoom), in notches
  float pinch = 1;                    // pinch scale since the last frame
  bool folderChosen = false;
  std::string folder;                 // the folder chooser's answer (empty: cancelled)
  bool any() const;
};

class frameCtx {
 public:
  uiTheme theme = lightTheme();
  bool systemDark = false;      // the current light or dark choice of the system
  float width = 0, height = 0;  // the window's content size in points
  float titleBarHeight = 0;     // 0: the platform reports none
  float titleBarRightInset = 0;
  double now = 0;               // seconds, monotonic

  frameInput in;
  std::vector<std::string> hoverChain;  // keys under the pointer, innermost first

  bool clicked(const std::string& key) const { return in.clicked.count(key) > 0; }
  bool hovered(const std::string& key) const;
  bool submitted(const std::string& key) const { return in.submitted.count(key) > 0; }
  bool dismissed(const std::string& key) const { return in.dismissed.count(key) > 0; }
  std::optional<std::string> edited(const std::string& key) const;
  std::optional<int> chosen(const std::string& key) const;
  std::optional<cellClick> cellClicked(const std::string& key) const;
  bool pressed(keyName k) const;
  // Asks for a frame at least this many seconds from now (spinners, expiries).
  void redrawIn(double seconds);
  double nextRedraw() const { return nextRedraw_; }

  // Opens the folder chooser after this frame; its answer arrives as
  // in.folderChosen / in.folder in a later frame.
  void chooseFolder(std::string title, std::string start);
  const std::optional<std::pair<std::string, std::string>>& folderRequest() const { return folderRequest_; }

 private:
  double nextRedraw_ = -1;
  std::optional<std::pair<std::string, std::string>> folderRequest_;
};

}  // namespace lumen::ui
