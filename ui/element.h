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
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool visible() const { return a > 0; }
  // The same colour at `pct` percent of its opacity.
  Color alpha(float pct) const;
  friend bool operator==(const Color&, const Color&) = default;
};
Color rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Edges all(float v) { return {v, v, v, v}; }
  static Edges vh(float v, float h) { return {v, h, v, h}; }
  float horizontal() const { return left + right; }
  float vertical() const { return top + bottom; }
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  float right() const { return x + w; }
  float bottom() const { return y + h; }
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  Rect intersect(const Rect& o) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Border {
  float width = 0;
  Color color;
};

struct Shadow {
  float dx = 0, dy = 0, blur = 0;
  Color color;
};

enum class Kind {
  Box,       // a plain box; its children stack as a column
  Row,       // children side by side
  Column,    // children one under another
  Text,
  Spacer,    // an empty box that grows
  Divider,   // a 1-point line across its parent
  Icon,      // an SVG path
  Image,
  Spinner,
  Scroll,    // a column whose content scrolls vertically
  Input,     // one-line text input
  Select,    // a choice among texts, opened as a menu
  Button,
  Progress,  // a progress bar
  Layer,     // an overlay layer: fills the window above everything before it
  Modal,     // a modal layer: a dimmed backdrop and a centred child
  Table,     // virtualised rows with column headers
  Grid,      // virtualised tiles
  Native,    // a native widget (a web view, a video surface) placed on the box
};

enum class Align { Start, Center, End, Stretch };

enum class Cursor { Default, Pointer, Text, Move, ResizeH, NotAllowed };

// The text settings of a text, button, input or select.
struct TextStyle {
  float size = 13;  // points; fractional sizes are kept
  bool bold = false;
  Color color;      // unset: the theme's text colour
  Align align = Align::Start;
  bool singleLine = false;
  bool ellipsis = false;
  int maxLines = 0;  // 0: no limit
};

// A table column: title, width in points (kAuto: share what is left), and
// whether clicking its header sorts by it.
struct Column {
  std::string key;
  std::string title;
  float width = kAuto;
  float minWidth = 40;
  Align align = Align::Start;
};

struct Element;
// Builds the element for one visible row or tile of a virtualised view.
using CellFn = std::function<Element(int index)>;

struct Element {
  Kind kind = Kind::Box;
  std::string key;  // identifies the box for clicks, hovers, inputs and scrolling

  // Size rules (points). Percentages are of the parent's content width.
  float width = kAuto, height = kAuto;
  float pctWidth = kAuto;
  float minWidth = kAuto, maxWidth = kAuto, minHeight = kAuto, maxHeight = kAuto;
  float grow = 0;
  Edges padding, margin;  // margins may be negative
  float gap = 0;
  Align alignItems = Align::Start;  // cross axis of rows and columns
  Align justify = Align::Start;     // main axis
  Align alignSelf = Align::Start;   // Start: as the parent says
  bool stretchSelf = false;

  // Absolute placement inside the parent's padding box; unset sides are free.
  bool absolute = false;
  float left = kAuto, top = kAuto, right = kAuto, bottom = kAuto;

  // Look.
  bool clip = false;
  float radius = 0;
  Color background;
  Border borderTop, borderRight, borderBottom, borderLeft;
  Shadow shadow;
  float opacity = 1;

  // Content.
  std::string text;         // Text, Button, Input (current value), Select (current label)
  std::string placeholder;  // Input
  TextStyle font;
  std::string iconPath;     // Icon: SVG path data in a 24×24 view box
  Color iconColor;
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
  Cursor cursor = Cursor::Default;
  bool passThrough = false;  // input goes to what lies below
  bool dragWindow = false;   // pressing here moves the window
  bool dismissable = true;   // Modal: Escape or a backdrop click closes it

  // Virtualised views.
  int count = 0;             // rows or tiles
  float rowHeight = 28;      // Table row height, Grid tile height
  float tileWidth = 120;     // Grid
  float tileGap = 8;         // Grid
  std::vector<Column> columns;
  CellFn cell;               // Table: the whole row; Grid: one tile
  int current = -1;          // highlighted row or tile

  std::vector<Element> children;

  // Fluent setters, so view code reads as a description of the screen.
  Element& withKey(std::string k) { key = std::move(k); return *this; }
  Element& size(float w, float h) { width = w; height = h; return *this; }
  Element& w(float v) { width = v; return *this; }
  Element& h(float v) { height = v; return *this; }
  Element& pct(float p) { pctWidth = p; return *this; }
  Element& minW(float v) { minWidth = v; return *this; }
  Element& maxW(float v) { maxWidth = v; return *this; }
  Element& minH(float v) { minHeight = v; return *this; }
  Element& maxH(float v) { maxHeight = v; return *this; }
  Element& growing(float g = 1) { grow = g; return *this; }
  Element& pad(Edges e) { padding = e; return *this; }
  Element& pad(float v) { padding = Edges::all(v); return *this; }
  Element& pad(float v, float h) { padding = Edges::vh(v, h); return *this; }
  Element& marg(Edges e) { margin = e; return *this; }
  Element& spacing(float g) { gap = g; return *this; }
  Element& items(Align a) { alignItems = a; return *this; }
  Element& justified(Align a) { justify = a; return *this; }
  Element& self(Align a) { alignSelf = a; stretchSelf = a == Align::Stretch; return *this; }
  Element& at(float l, float t, float r = kAuto, float b = kAuto) {
    absolute = true; left = l; top = t; right = r; bottom = b; return *this;
  }
  Element& clipped(bool c = true) { clip = c; return *this; }
  Element& rounded(float r) { radius = r; return *this; }
  Element& bg(Color c) { background = c; return *this; }
  Element& border(float wdt, Color c) {
    borderTop = borderRight = borderBottom = borderLeft = Border{wdt, c}; return *this;
  }
  Element& borderB(float wdt, Color c) { borderBottom = Border{wdt, c}; return *this; }
  Element& borderT(float wdt, Color c) { borderTop = Border{wdt, c}; return *this; }
  Element& borderR(float wdt, Color c) { borderRight = Border{wdt, c}; return *this; }
  Element& borderL(float wdt, Color c) { borderLeft = Border{wdt, c}; return *this; }
  Element& shadowed(Shadow s) { shadow = s; return *this; }
  Element& fontSize(float s) { font.size = s; return *this; }
  Element& boldFont(bool b = true) { font.bold = b; return *this; }
  Element& color(Color c) { font.color = c; iconColor = c; return *this; }
  Element& textAlign(Align a) { font.align = a; return *this; }
  Element& oneLine() { font.singleLine = true; font.ellipsis = true; return *this; }
  Element& lines(int n) { font.maxLines = n; font.ellipsis = true; return *this; }
  Element& tip(std::string t) { tooltip = std::move(t); return *this; }
  Element& label(std::string t) { accessibleLabel = std::move(t); return *this; }
  Element& pointer(Cursor c) { cursor = c; return *this; }
  Element& through(bool p = true) { passThrough = p; return *this; }
  Element& drag(bool d = true) { dragWindow = d; return *this; }
  Element& add(Element e) { children.push_back(std::move(e)); return *this; }
};

// Builders.
Element row(std::vector<Element> children = {});
Element column(std::vector<Element> children = {});
Element box(std::string key, std::vector<Element> children = {});
Element text(std::string s, float size = 13);
Element spacer();
Element divider(Color c);
Element icon(std::string svgPath, float size, Color c = {});
Element image(std::shared_ptr<const QImage> img, float w, float h);
Element spinner(float size);
Element scroll(std::string key, std::vector<Element> children);
Element input(std::string key, std::string value, std::string placeholder = {});
Element select(std::string key, std::vector<std::string> options, std::string current);
Element button(std::string key, std::string label);
Element progressBar(float fraction);
Element layer(std::vector<Element> children);
Element modal(std::string key, Element dialog);
Element table(std::string key, std::vector<Column> cols, int rows, float rowHeight, CellFn row);
Element grid(std::string key, int tiles, float tileW, float tileH, float gap, CellFn tile);
// A native widget on the element's box; the canvas adopts it as a child,
// keeps it on the box every frame and hides it in frames that leave it out.
Element nativeView(std::string key, QWidget* w);

}  // namespace lumen::ui
