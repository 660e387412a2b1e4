// The window's element layer: plain element values that a view function
// builds afresh on every frame. An element is a box (size rules, padding,
// margins, background, borders, shadow) with a kind that says what it holds
// (children in a row or column, text, an icon, an image, an input...). The
// layout pass places the tree, the canvas paints it with QPainter and
// hit-tests input against the last frame's boxes; nothing here needs Qt.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

class QImage;
class QWidget;

namespace lumen::ui {

inline constexpr float kAuto = std::numeric_limits<float>::quiet_NaN();
inline bool isSet(float v) { return !std::isnan(v); }

// A colour: red, green, blue and opacity, each 0 to 255.
struct uiColor {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool visible() const { return a > 0; }
  // The same colour at `pct` percent of its opacity.
  uiColor alpha(float pct) const;
  friend bool operator==(const uiColor&, const uiColor&) = default;
};
uiColor rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

struct uiEdges {
  float top = 0, right = 0, bottom = 0, left = 0;
  static uiEdges all(float v) { return {v, v, v, v}; }
  static uiEdges vh(float v, float h) { return {v, h, v, h}; }
  float horizontal() const { return left + right; }
  float vertical() const { return top + bottom; }
};

struct uiRect {
  float x = 0, y = 0, w = 0, h = 0;
  float right() const { return x + w; }
  float bottom() const { return y + h; }
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  uiRect intersect(const uiRect& o) const;
  friend bool operator==(const uiRect&, const uiRect&) = default;
};

struct uiBorder {
  float width = 0;
  uiColor color;
};

struct uiShadow {
  float dx = 0, dy = 0, blur = 0;
  uiColor color;
};

enum class elementKind {
  box,       // a plain box; its children stack as a column
  row,       // children side by side
  column,    // children one under another
  text,
  spacer,    // an empty box that grows
  divider,   // a 1-point line across its parent
  icon,      // an SVG path
  image,
  spinner,
  scroll,    // a column whose content scrolls vertically
  input,     // one-line text input
  select,    // a choice among texts, opened as a menu
  button,
  progress,  // a progress bar
  layer,     // an overlay layer: fills the window above everything before it
  modal,     // a modal layer: a dimmed backdrop and a centred child
  table,     // virtualised rows with column headers
  grid,      // virtualised tiles
  native,    // a native widget (a web view, a video surface) placed on the box
};

enum class uiAlign { start, center, end, stretch };

enum class uiCursor { arrow, pointer, text, move, resizeH, notAllowed };

// The text settings of a text, button, input or select.
struct textStyle {
  float size = 13;  // points; fractional sizes are kept
  bool bold = false;
  uiColor color;      // unset: the theme's text colour
  uiAlign align = uiAlign::start;
  bool singleLine = false;
  bool ellipsis = false;
  int maxLines = 0;  // 0: no limit
};

// A table column: title, width in points (kAuto: share what is left), and
// whether clicking its header sorts by it.
struct uiColumn {
  std::string key;
  std::string title;
  float width = kAuto;
  float minWidth = 40;
  uiAlign align = uiAlign::start;
};

struct elementNode;
// Builds the element for one visible row or tile of a virtualised view.
using cellFn = std::function<elementNode(int index)>;

struct elementNode {
  elementKind kind = elementKind::box;
  std::string key;  // identifies the box for clicks, hovers, inputs and scrolling

  // Size rules (points). Percentages are of the parent's content width.
  float width = kAuto, height = kAuto;
  float pctWidth = kAuto;
  float minWidth = kAuto, maxWidth = kAuto, minHeight = kAuto, maxHeight = kAuto;
  float grow = 0;
  uiEdges padding, margin;  // margins may be negative
  float gap = 0;
  uiAlign alignItems = uiAlign::start;  // cross axis of rows and columns
  uiAlign justify = uiAlign::start;     // main axis
  uiAlign alignSelf = uiAlign::start;   // Start: as the parent says
  bool stretchSelf = false;

  // Absolute placement inside the parent's padding box; unset sides are free.
  bool absolute = false;
  float left = kAuto, top = kAuto, right = kAuto, bottom = kAuto;

  // Look.
  bool clip = false;
  float radius = 0;
  uiColor background;
  uiBorder borderTop, borderRight, borderBottom, borderLeft;
  uiShadow shadow;
  float opacity = 1;

  // Content.
  std::string text;         // Text, Button, Input (current value), Select (current label)
  std::string placeholder;  // Input
  textStyle font;
  std::string iconPath;     // Icon: SVG path data in a 24×24 view box
  uiColor iconColor;
  std::shared_ptr<const QImage> image;
  QWidget* native = nullptr;  // Native: owned by the caller, shown while its element is drawn
  bool cover = false;       // Image: fill the box, cutting the overflow
  float progress = 0;       // Progress: 0 to 1
  std::vector<std::string> options;  // Select
  bool disabled = false;
  bool primary = false;     // Button: the accent look

  // Behaviour.
  std::string tooltip;
  std::string accessibleLabel;
  uiCursor cursor = uiCursor::arrow;
  bool passThrough = false;  // input goes to what lies below
  bool dragWindow = false;   // pressing here moves the window
  bool dismissable = true;   // Modal: Escape or a backdrop click closes it

  // Virtualised views.
  int count = 0;             // rows or tiles
  float rowHeight = 28;      // Table row height, Grid tile height
  float tileWidth = 120;     // Grid
  float tileGap = 8;         // Grid
  std::vector<uiColumn> columns;
  cellFn cell;               // Table: the whole row; Grid: one tile
  int current = -1;          // highlighted row or tile

  std::vector<elementNode> children;

  // Fluent setters, so view code reads as a description of the screen.
  elementNode& withKey(std::string k) { key = std::move(k); return *this; }
  elementNode& size(float w, float h) { width = w; height = h; return *this; }
  elementNode& w(float v) { width = v; return *this; }
  elementNode& h(float v) { height = v; return *this; }
  elementNode& pct(float p) { pctWidth = p; return *this; }
  elementNode& minW(float v) { minWidth = v; return *this; }
  elementNode& maxW(float v) { maxWidth = v; return *this; }
  elementNode& minH(float v) { minHeight = v; return *this; }
  elementNode& maxH(float v) { maxHeight = v; return *this; }
  elementNode& growing(float g = 1) { grow = g; return *this; }
  elementNode& pad(uiEdges e) { padding = e; return *this; }
  elementNode& pad(float v) { padding = uiEdges::all(v); return *this; }
  elementNode& pad(float v, float h) { padding = uiEdges::vh(v, h); return *this; }
  elementNode& marg(uiEdges e) { margin = e; return *this; }
  elementNode& spacing(float g) { gap = g; return *this; }
  elementNode& items(uiAlign a) { alignItems = a; return *this; }
  elementNode& justified(uiAlign a) { justify = a; return *this; }
  elementNode& self(uiAlign a) { alignSelf = a; stretchSelf = a == uiAlign::stretch; return *this; }
  elementNode& at(float l, float t, float r = kAuto, float b = kAuto) {
    absolute = true; left = l; top = t; right = r; bottom = b; return *this;
  }
  elementNode& clipped(bool c = true) { clip = c; return *this; }
  elementNode& rounded(float r) { radius = r; return *this; }
  elementNode& bg(uiColor c) { background = c; return *this; }
  elementNode& border(float wdt, uiColor c) {
    borderTop = borderRight = borderBottom = borderLeft = uiBorder{wdt, c}; return *this;
  }
  elementNode& borderB(float wdt, uiColor c) { borderBottom = uiBorder{wdt, c}; return *this; }
  elementNode& borderT(float wdt, uiColor c) { borderTop = uiBorder{wdt, c}; return *this; }
  elementNode& borderR(float wdt, uiColor c) { borderRight = uiBorder{wdt, c}; return *this; }
  elementNode& borderL(float wdt, uiColor c) { borderLeft = uiBorder{wdt, c}; return *this; }
  elementNode& shadowed(uiShadow s) { shadow = s; return *this; }
  elementNode& fontSize(float s) { font.size = s; return *this; }
  elementNode& boldFont(bool b = true) { font.bold = b; return *this; }
  elementNode& color(uiColor c) { font.color = c; iconColor = c; return *this; }
  elementNode& textAlign(uiAlign a) { font.align = a; return *this; }
  elementNode& oneLine() { font.singleLine = true; font.ellipsis = true; return *this; }
  elementNode& lines(int n) { font.maxLines = n; font.ellipsis = true; return *this; }
  elementNode& tip(std::string t) { tooltip = std::move(t); return *this; }
  elementNode& label(std::string t) { accessibleLabel = std::move(t); return *this; }
  elementNode& pointer(uiCursor c) { cursor = c; return *this; }
  elementNode& through(bool p = true) { passThrough = p; return *this; }
  elementNode& drag(bool d = true) { dragWindow = d; return *this; }
  elementNode& add(elementNode e) { children.push_back(std::move(e)); return *this; }
};

// Builders.
elementNode row(std::vector<elementNode> children = {});
elementNode column(std::vector<elementNode> children = {});
elementNode box(std::string key, std::vector<elementNode> children = {});
elementNode text(std::string s, float size = 13);
elementNode spacer();
elementNode divider(uiColor c);
elementNode icon(std::string svgPath, float size, uiColor c = {});
elementNode image(std::shared_ptr<const QImage> img, float w, float h);
elementNode spinner(float size);
elementNode scroll(std::string key, std::vector<elementNode> children);
elementNode input(std::string key, std::string value, std::string placeholder = {});
elementNode select(std::string key, std::vector<std::string> options, std::string current);
elementNode button(std::string key, std::string label);
elementNode progressBar(float fraction);
elementNode layer(std::vector<elementNode> children);
elementNode modal(std::string key, elementNode dialog);
elementNode table(std::string key, std::vector<uiColumn> cols, int rows, float rowHeight, cellFn row);
elementNode grid(std::string key, int tiles, float tileW, float tileH, float gap, cellFn tile);
// A native widget on the element's box; the canvas adopts it as a child,
// keeps it on the box every frame and hides it in frames that leave it out.
elementNode nativeView(std::string key, QWidget* w);

}  // namespace lumen::ui
