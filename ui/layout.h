// The layout pass: places an element tree in a window rectangle. Pure and
// display-free: text sizes come from a textMeasurer (Qt's font metrics in
// the window, a fixed-advance stand-in in tests), scroll positions from the
// caller. The result lists every placed box in paint order; hit-testing
// walks it backwards.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/element.h"

namespace lumen::ui {

struct uiSize {
  float w = 0, h = 0;
};

class textMeasurer {
 public:
  virtual ~textMeasurer() = default;
  // The size of `s` drawn with `style` within `maxWidth` (infinite: no wrap),
  // honouring single-line, ellipsis and the line limit.
  virtual uiSize measure(const std::string& s, const textStyle& style, float maxWidth) const = 0;
};

// Every glyph `advance` × size wide, lines 1.3 × size high, wrapping at
// blanks or anywhere: enough to test layout rules without fonts.
class fixedMeasurer final : public textMeasurer {
 public:
  explicit fixedMeasurer(float advance = 0.5f) : advance_(advance) {}
  uiSize measure(const std::string& s, const textStyle& style, float maxWidth) const override;

 private:
  float advance_;
};

// One placed box.
struct laidBox {
  const elementNode* el = nullptr;
  uiRect rect;          // the border box
  uiRect clip;          // what of it may be drawn and hit
  int parent = -1;    // index of the enclosing box
  std::string key;    // the element's key, or the key the toolkit gave a row, tile or header
  std::string owner;  // for rows, tiles and headers: the key of their table or grid
  int cell = -1;      // row or tile index, or column index for a header
  bool header = false;
};

// Scroll positions by key, and what the layout learned of each scrolled view.
struct scrollInfo {
  float offset = 0;   // wanted position (clamped by the layout)
  float content = 0;  // height of the content
  float view = 0;     // height of the visible part
  float step = 40;    // one wheel notch
};
using scrollMap = std::map<std::string, scrollInfo>;

struct laidFrame {
  uiRect window;
  std::vector<laidBox> boxes;
  // Rows, tiles and headers that the toolkit built during layout; a deque so
  // that the boxes' element pointers stay valid.
  std::deque<elementNode> generated;
  // Visible range of each table or grid: key → [first, last).
  std::map<std::string, std::pair<int, int>> visible;
  // Columns per grid row, by grid key (for keyboard moves).
  std::map<std::string, int> gridColumns;

  // The index of the box with this key, or -1.
  int find(const std::string& key) const;
};

// Places `root` in `window`. `scrolls` gives the wanted offsets and receives
// each scrolled view's clamped offset and sizes.
laidFrame layoutFrame(const elementNode& root, uiRect window, const textMeasurer& m, scrollMap& scrolls);

// The topmost box under the point that takes input (pass-through boxes and
// their subtrees are skipped), or -1.
int hitTest(const laidFrame& f, float x, float y);

// The keys of a box and every box around it, innermost first.
std::vector<std::string> keyChain(const laidFrame& f, int box);

// The widths the table gives its columns in `width` points.
std::vector<float> columnWidths(const std::vector<uiColumn>& cols, float width);

// Header height of every table.
inline constexpr float kTableHeader = 28;

}  // namespace lumen::ui
