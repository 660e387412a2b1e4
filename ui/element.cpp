// The element builders: each sets the kind and the defaults that make the
// element look and behave as the view code expects without further settings.
#include "ui/element.h"

#include <algorithm>
#include <cmath>

namespace lumen::ui {

// Makes the plain values from which a view's tree is put together. A builder starts from a default
// elementNode, sets its kind, content and defaults, and returns it by value. No position is worked
// out here: the numbers are rules for the later layout pass, and a size or side left at kAuto
// counts as unset. Setters chained onto the result run afterwards and so override these defaults.
uiColor rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return uiColor{r, g, b, a}; }

// Scales the present opacity rather than setting it: 255 at 50 percent is 127.5 and rounds to 128,
// and a second call at 50 gives 64. The clamp keeps a percentage above 100 from wrapping round in
// the byte.
uiColor uiColor::alpha(float pct) const {
  uiColor c = *this;
  c.a = static_cast<uint8_t>(std::clamp(std::lround(a * pct / 100.f), 0L, 255L));
  return c;
}

elementNode row(std::vector<elementNode> children) {
  elementNode e;
  e.kind = elementKind::row;
  e.children = std::move(children);
  return e;
}

elementNode column(std::vector<elementNode> children) {
  elementNode e;
  e.kind = elementKind::column;
  e.children = std::move(children);
  return e;
}

elementNode box(std::string key, std::vector<elementNode> children) {
  elementNode e;
  e.kind = elementKind::box;
  e.key = std::move(key);
  e.children = std::move(children);
  return e;
}

elementNode text(std::string s, float size) {
  elementNode e;
  e.kind = elementKind::text;
  e.text = std::move(s);
  e.font.size = size;
  return e;
}

elementNode spacer() {
  elementNode e;
  e.kind = elementKind::spacer;
  e.grow = 1;
  // An explicit 0 counts as set, unlike the default kAuto.
  e.minWidth = 0;
  return e;
}

elementNode divider(uiColor c) {
  elementNode e;
  e.kind = elementKind::divider;
  e.height = 1;
  e.background = c;
  return e;
}

elementNode icon(std::string svgPath, float size, uiColor c) {
  elementNode e;
  e.kind = elementKind::icon;
  e.iconPath = std::move(svgPath);
  // One size serves both sides because the path data is drawn in a square view box.
  e.width = e.height = size;
  e.iconColor = c;
  return e;
}

elementNode image(std::shared_ptr<const QImage> img, float w, float h) {
  elementNode e;
  e.kind = elementKind::image;
  e.image = std::move(img);
  e.width = w;
  e.height = h;
  return e;
}

elementNode spinner(float size) {
  elementNode e;
  e.kind = elementKind::spinner;
  e.width = e.height = size;
  return e;
}

// The tree is built anew on every frame, so the key must stay the same for the box to be
// recognised as the one that was scrolled.
elementNode scroll(std::string key, std::vector<elementNode> children) {
  elementNode e;
  e.kind = elementKind::scroll;
  e.key = std::move(key);
  e.children = std::move(children);
  e.grow = 1;
  e.minHeight = 0;
  return e;
}

elementNode input(std::string key, std::string value, std::string placeholder) {
  elementNode e;
  e.kind = elementKind::input;
  e.key = std::move(key);
  e.text = std::move(value);
  e.placeholder = std::move(placeholder);
  e.cursor = uiCursor::text;
  e.radius = 6;
  return e;
}

// The current choice is given as its label, not an index, and is not checked against the options.
elementNode select(std::string key, std::vector<std::string> options, std::string current) {
  elementNode e;
  e.kind = elementKind::select;
  e.key = std::move(key);
  e.options = std::move(options);
  e.text = std::move(current);
  e.cursor = uiCursor::pointer;
  e.radius = 6;
  return e;
}

elementNode button(std::string key, std::string label) {
  elementNode e;
  e.kind = elementKind::button;
  e.key = std::move(key);
  e.text = std::move(label);
  e.cursor = uiCursor::pointer;
  e.radius = 6;
  // Read from the element because `label` has been moved from by now. It is a copy, so changing
  // the text later leaves the accessible name as it was.
  e.accessibleLabel = e.text;
  return e;
}

elementNode progressBar(float fraction) {
  elementNode e;
  e.kind = elementKind::progress;
  // Values outside the range are pulled to its ends: 1.2 becomes 1 and -0.1 becomes 0.
  e.progress = std::clamp(fraction, 0.f, 1.f);
  e.height = 4;
  e.radius = 2;
  return e;
}

elementNode layer(std::vector<elementNode> children) {
  elementNode e;
  e.kind = elementKind::layer;
  e.absolute = true;
  // All four sides at 0 pin the layer to the whole padding box of its parent.
  e.left = e.top = e.right = e.bottom = 0;
  e.children = std::move(children);
  return e;
}

// The outer element is the full-size backdrop and the dialog its only child. Dismissal stays on by
// default, so a dialog that must not close on Escape has to clear `dismissable`.
elementNode modal(std::string key, elementNode dialog) {
  elementNode e;
  e.kind = elementKind::modal;
  e.key = std::move(key);
  e.absolute = true;
  e.left = e.top = e.right = e.bottom = 0;
  e.children.push_back(std::move(dialog));
  return e;
}

elementNode table(std::string key, std::vector<uiColumn> cols, int rows, float rowHeight, cellFn row) {
  elementNode e;
  e.kind = elementKind::table;
  e.key = std::move(key);
  e.columns = std::move(cols);
  e.count = std::max(0, rows);
  e.rowHeight = rowHeight;
  // The function is only stored here and runs after this builder has returned, so whatever it
  // captures by reference must still be alive then.
  e.cell = std::move(row);
  e.grow = 1;
  e.minHeight = 0;
  return e;
}

elementNode grid(std::string key, int tiles, float tileW, float tileH, float gap, cellFn tile) {
  elementNode e;
  e.kind = elementKind::grid;
  e.key = std::move(key);
  // Counts tiles, not rows of tiles; a negative number becomes 0, an empty grid.
  e.count = std::max(0, tiles);
  e.tileWidth = tileW;
  // Tiles share the height field with table rows.
  e.rowHeight = tileH;
  e.tileGap = gap;
  e.cell = std::move(tile);
  e.grow = 1;
  e.minHeight = 0;
  return e;
}

elementNode nativeView(std::string key, QWidget* w) {
  elementNode e;
  e.kind = elementKind::native;
  e.key = std::move(key);
  // Only the pointer is kept, so the widget must outlive the tree that names it.
  e.native = w;
  e.grow = 1;
  e.minHeight = 0;
  return e;
}

}  // namespace lumen::ui
