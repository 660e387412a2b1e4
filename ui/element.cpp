// The element builders: each sets the kind and the defaults that make the
// element look and behave as the view code expects without further settings.
#include "ui/element.h"

#include <algorithm>
#include <cmath>

namespace lumen::ui {

Color rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return Color{r, g, b, a}; }

Color Color::alpha(float pct) const {
  Color c = *this;
  c.a = static_cast<uint8_t>(std::clamp(std::lround(a * pct / 100.f), 0L, 255L));
  return c;
}

Element row(std::vector<Element> children) {
  Element e;
  e.kind = Kind::Row;
  e.children = std::move(children);
  return e;
}

Element column(std::vector<Element> children) {
  Element e;
  e.kind = Kind::Column;
  e.children = std::move(children);
  return e;
}

Element box(std::string key, std::vector<Element> children) {
  Element e;
  e.kind = Kind::Box;
  e.key = std::move(key);
  e.children = std::move(children);
  return e;
}

Element text(std::string s, float size) {
  Element e;
  e.kind = Kind::Text;
  e.text = std::move(s);
  e.font.size = size;
  return e;
}

Element spacer() {
  Element e;
  e.kind = Kind::Spacer;
  e.grow = 1;
  e.minWidth = 0;
  return e;
}

Element divider(Color c) {
  Element e;
  e.kind = Kind::Divider;
  e.height = 1;
  e.background = c;
  return e;
}

Element icon(std::string svgPath, float size, Color c) {
  Element e;
  e.kind = Kind::Icon;
  e.iconPath = std::move(svgPath);
  e.width = e.height = size;
  e.iconColor = c;
  return e;
}

Element image(std::shared_ptr<const QImage> img, float w, float h) {
  Element e;
  e.kind = Kind::Image;
  e.image = std::move(img);
  e.width = w;
  e.height = h;
  return e;
}

Element spinner(float size) {
  Element e;
  e.kind = Kind::Spinner;
  e.width = e.height = size;
  return e;
}

Element scroll(std::string key, std::vector<Element> children) {
  Element e;
  e.kind = Kind::Scroll;
  e.key = std::move(key);
  e.children = std::move(children);
  e.grow = 1;
  e.minHeight = 0;
  return e;
}

Element input(std::string key, std::string value, std::string placeholder) {
  Element e;
  e.kind = Kind::Input;
  e.key = std::move(key);
  e.text = std::move(value);
  e.placeholder = std::move(placeholder);
  e.cursor = Cursor::Text;
  e.radius = 6;
  return e;
}

Element select(std::string key, std::vector<std::string> options, std::string current) {
  Element e;
  e.kind = Kind::Select;
  e.key = std::move(key);
  e.options = std::move(options);
  e.text = std::move(current);
  e.cursor = Cursor::Pointer;
  e.radius = 6;
  return e;
}

Element button(std::string key, std::string label) {
  Element e;
  e.kind = Kind::Button;
  e.key = std::move(key);
  e.text = std::move(label);
  e.cursor = Cursor::Pointer;
  e.radius = 6;
  e.accessibleLabel = e.text;
  return e;
}

Element progressBar(float fraction) {
  Element e;
  e.kind = Kind::Progress;
  e.progress = std::clamp(fraction, 0.f, 1.f);
  e.height = 4;
  e.radius = 2;
  return e;
}

Element layer(std::vector<Element> children) {
  Element e;
  e.kind = Kind::Layer;
  e.absolute = true;
  e.left = e.top = e.right = e.bottom = 0;
  e.children = std::move(children);
  return e;
}

Element modal(std::string key, Element dialog) {
  Element e;
  e.kind = Kind::Modal;
  e.key = std::move(key);
  e.absolute = true;
  e.left = e.top = e.right = e.bottom = 0;
  e.children.push_back(std::move(dialog));
  return e;
}

Element table(std::string key, std::vector<Column> cols, int rows, float rowHeight, CellFn row) {
  Element e;
  e.kind = Kind::Table;
  e.key = std::move(key);
  e.columns = std::move(cols);
  e.count = std::max(0, rows);
  e.rowHeight = rowHeight;
  e.cell = std::move(row);
  e.grow = 1;
  e.minHeight = 0;
  return e;
}

Element grid(std::string key, int tiles, float tileW, float tileH, float gap, CellFn tile) {
  Element e;
  e.kind = Kind::Grid;
  e.key = std::move(key);
  e.count = std::max(0, tiles);
  e.tileWidth = tileW;
  e.rowHeight = tileH;
  e.tileGap = gap;
  e.cell = std::move(tile);
  e.grow = 1;
  e.minHeight = 0;
  return e;
}

Element nativeView(std::string key, QWidget* w) {
  Element e;
  e.kind = Kind::Native;
  e.key = std::move(key);
  e.native = w;
  e.grow = 1;
  e.minHeight = 0;
  return e;
}

}  // namespace lumen::ui
