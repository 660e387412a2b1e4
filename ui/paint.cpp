// Painting: each box draws its shadow, background and borders, then what its
// kind holds. Boxes are drawn in tree order, so later siblings and overlay
// layers lie above earlier ones; every box is clipped to its clip rectangle.
#include "ui/paint.h"

#include <QHash>
#include <QImage>
#include <QPainterPath>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <memory>

#include "ui/qt_text.h"

namespace lumen::ui {

namespace {

// Turns a list of placed boxes into QPainter calls, one self-contained step per box. A first pass
// over the boxes notes each table's or grid's current index; the second picks a background, draws
// shadow, fill, highlights and borders, then hands the content to a helper for text, icons, images
// or spinners. Painter changes for a box sit between save and restore, so nothing leaks into the
// next one. The only state kept between frames is the cache of icon renderers; the return value
// tells the caller whether a spinner was drawn.
QRectF qrect(const uiRect& r) { return QRectF(r.x, r.y, r.w, r.h); }

// An empty key never matches, so a box without a key is never treated as hovered.
bool has(const std::vector<std::string>& chain, const std::string& k) {
  return !k.empty() && std::find(chain.begin(), chain.end(), k) != chain.end();
}

// One renderer per icon path and colour; icons repeat on every frame.
QSvgRenderer* iconRenderer(const std::string& path, uiColor c) {
  // The cache owns the renderers and takes no lock, so icons must be painted from one thread at a
  // time.
  static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
  // SVG wants alpha as a fraction: 128 becomes about 0.502. Colour is part of the key because it
  // is baked into the SVG text.
  QString col = QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.r).arg(c.g).arg(c.b).arg(c.a / 255.0);
  QString key = QString::fromStdString(path) + QLatin1Char('|') + col;
  auto it = cache.find(key);
  if (it != cache.end()) return it->get();
  // Clearing destroys every cached renderer, so a returned pointer is good only until the next
  // call; callers render with it at once and don't keep it.
  if (cache.size() > 512) cache.clear();
  // The path sits in a single-quoted attribute, so quotes in it become blanks; one left in would
  // end the attribute early.
  QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'><path fill='" + col.toUtf8() +
                   "' d='" + QByteArray::fromStdString(path).replace('\'', ' ') + "'/></svg>";
  auto r = std::make_shared<QSvgRenderer>(svg);
  cache.insert(key, r);
  return r.get();
}

// Copies are painted from widest to narrowest and overlap most in the middle, which makes the edge
// fade. A blur of 8 gives 4 copies, grown by 8, 6, 4 and 2 in all, half on each side. A blur of 0
// still gives one copy, with a hard edge.
void drawShadow(QPainter& p, const uiRect& r, float radius, const uiShadow& s) {
  if (!s.color.visible()) return;
  // A soft edge from a few widening, fading copies of the shape.
  const int steps = std::max(1, static_cast<int>(std::ceil(s.blur / 2)));
  QColor c = qcolor(s.color);
  for (int i = steps; i >= 1; --i) {
    float grow = s.blur * static_cast<float>(i) / static_cast<float>(steps);
    QColor ci = c;
    ci.setAlphaF(c.alphaF() / static_cast<float>(steps) * 0.9);
    QRectF q = qrect(r).translated(s.dx, s.dy).adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2);
    QPainterPath path;
    path.addRoundedRect(q, radius + grow / 2, radius + grow / 2);
    p.fillPath(path, ci);
  }
}

// The same visible border on all four sides.
bool uniformBorder(const elementNode& e) {
  const uiBorder* sides[] = {&e.borderRight, &e.borderBottom, &e.borderLeft};
  // Four equal borders of zero width must not count as a border, hence this test before the sides
  // are compared.
  if (e.borderTop.width <= 0 || !e.borderTop.color.visible()) return false;
  for (auto* b : sides) {
    if (b->width != e.borderTop.width || !(b->color == e.borderTop.color)) return false;
  }
  return true;
}

// Four equal sides are stroked as one rounded outline. The pen straddles its path, so the path
// moves in by half the width: a border of 2 moves in by 1 and stays inside the box.
void drawBorders(QPainter& p, const elementNode& e, const uiRect& r) {
  const uiBorder* sides[] = {&e.borderTop, &e.borderRight, &e.borderBottom, &e.borderLeft};
  bool same = true;
  for (auto* b : sides) same = same && b->width == e.borderTop.width && b->color == e.borderTop.color;
  if (same && e.borderTop.width > 0 && e.borderTop.color.visible()) {
    float w = e.borderTop.width;
    p.setPen(QPen(qcolor(e.borderTop.color), w));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(qrect(r).adjusted(w / 2, w / 2, -w / 2, -w / 2), e.radius, e.radius);
    return;
  }
  // Differing sides are drawn as straight strips that ignore the radius. Left and right come last
  // and so cover the corners.
  if (e.borderTop.width > 0) p.fillRect(QRectF(r.x, r.y, r.w, e.borderTop.width), qcolor(e.borderTop.color));
  if (e.borderBottom.width > 0)
    p.fillRect(QRectF(r.x, r.bottom() - e.borderBottom.width, r.w, e.borderBottom.width), qcolor(e.borderBottom.color));
  if (e.borderLeft.width > 0) p.fillRect(QRectF(r.x, r.y, e.borderLeft.width, r.h), qcolor(e.borderLeft.color));
  if (e.borderRight.width > 0)
    p.fillRect(QRectF(r.right() - e.borderRight.width, r.y, e.borderRight.width, r.h), qcolor(e.borderRight.color));
}

// Lines come from shapeText for the width of `r`, and `fallback` applies when the style has no
// visible colour. With vcenter, two lines of 10 in a height of 30 start 5 down; text taller than
// `r` starts at its top.
void drawText(QPainter& p, const std::string& s, const textStyle& st, const QRectF& r, uiColor fallback,
              bool vcenter = false) {
  shapedText t = shapeText(QString::fromStdString(s), st, static_cast<float>(r.width()));
  p.setFont(fontFor(st));
  p.setPen(qcolor(st.color.visible() ? st.color : fallback));
  float total = t.lineHeight * static_cast<float>(t.lines.size());
  float y = static_cast<float>(r.y()) + (vcenter ? std::max(0.f, (static_cast<float>(r.height()) - total) / 2) : 0);
  const Qt::Alignment h = st.align == uiAlign::center ? Qt::AlignHCenter : st.align == uiAlign::end ? Qt::AlignRight : Qt::AlignLeft;
  for (const auto& line : t.lines) {
    p.drawText(QRectF(r.x(), y, r.width(), t.lineHeight), static_cast<int>(h | Qt::AlignVCenter), line);
    y += t.lineHeight;
  }
}

// The ring is inset by half the pen so the stroke stays inside the box: a size of 18 gives a pen
// of 2 and a ring 16 across.
void drawSpinner(QPainter& p, const uiRect& r, uiColor c, double now) {
  float d = std::min(r.w, r.h);
  float pen = std::max(1.5f, d / 9);
  QRectF q(r.x + (r.w - d) / 2 + pen / 2, r.y + (r.h - d) / 2 + pen / 2, d - pen, d - pen);
  QColor track = qcolor(c);
  track.setAlphaF(track.alphaF() * 0.2);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(track, pen));
  p.drawEllipse(q);
  p.setPen(QPen(qcolor(c), pen, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree, counterclockwise, so the negated start turns
  // the arc clockwise, once a second. At now = 1.25 the start is 90 degrees, or 1440.
  int start = static_cast<int>(std::fmod(now * 360.0, 360.0) * 16);
  p.drawArc(q, -start, 100 * 16);
}

void drawImage(QPainter& p, const elementNode& e, const uiRect& r) {
  if (!e.image || e.image->isNull()) return;
  const QImage& img = *e.image;
  QRectF target = qrect(r);
  QSizeF sz = img.size();
  // A 200×100 image in a 50×50 box becomes 100×50 with cover, losing 25 at each side, and 50×25
  // without it, leaving 12.5 free above and below.
  sz.scale(target.size(), e.cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  QRectF placed(target.center().x() - sz.width() / 2, target.center().y() - sz.height() / 2, sz.width(), sz.height());
  p.save();
  if (e.radius > 0) {
    QPainterPath path;
    path.addRoundedRect(target, e.radius, e.radius);
    // Intersecting keeps the box's own clip, set by paintFrame, in force; replacing it would let a
    // scrolled image spill out of its view.
    p.setClipPath(path, Qt::IntersectClip);
  } else {
    p.setClipRect(target, Qt::IntersectClip);
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(placed, img);
  p.restore();
}

}  // namespace

QColor qcolor(uiColor c) { return QColor(c.r, c.g, c.b, c.a); }

bool paintFrame(QPainter& p, const laidFrame& f, const uiTheme& t, const paintState& s) {
  bool animating = false;
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Tables highlight their current row: find each table's current index once.
  std::map<std::string, int> currentOf;
  // Rows and tiles know their table only by key, through `owner`, so the index is looked up by
  // that key.
  for (const auto& b : f.boxes) {
    if (b.el->kind == elementKind::table || b.el->kind == elementKind::grid) currentOf[b.key] = b.el->current;
  }
  for (const auto& b : f.boxes) {
    const elementNode& e = *b.el;
    // Boxes with nothing to show are skipped entirely, so a spinner scrolled out of view does not
    // ask for more frames.
    if (b.clip.w <= 0 || b.clip.h <= 0) continue;
    p.save();
    p.setClipRect(qrect(b.clip));
    // Multiplies with the opacity the painter came with. The restore below ends it, so it does not
    // carry over to boxes inside this one.
    p.setOpacity(std::clamp(e.opacity, 0.f, 1.f) * p.opacity());
    const uiRect& r = b.rect;
    drawShadow(p, r, e.radius, e.shadow);
    const bool hovered = has(s.hoverChain, b.key);
    uiColor bg = e.background;
    // A modal always takes the theme's backdrop; the kinds below use theme colours only when the
    // element sets no visible background.
    if (e.kind == elementKind::modal) bg = t.backdrop;
    if (e.kind == elementKind::button && !bg.visible()) bg = e.primary ? t.accent : t.surface;
    if ((e.kind == elementKind::input || e.kind == elementKind::select) && !bg.visible()) bg = t.inputBg;
    if (e.kind == elementKind::divider && !bg.visible()) bg = t.border;
    // A box with one border all round draws background and border as one
    // shape; square boxes fill a plain rectangle.
    const bool oneBorder = uniformBorder(e);
    if (bg.visible() && oneBorder && e.radius > 0) {
      float w = e.borderTop.width;
      p.setPen(QPen(qcolor(e.borderTop.color), w));
      p.setBrush(qcolor(bg));
      p.drawRoundedRect(qrect(r).adjusted(w / 2, w / 2, -w / 2, -w / 2), e.radius, e.radius);
    } else if (bg.visible() && e.radius <= 0) {
      p.fillRect(qrect(r), qcolor(bg));
    } else if (bg.visible()) {
      p.setPen(Qt::NoPen);
      p.setBrush(qcolor(bg));
      p.drawRoundedRect(qrect(r), e.radius, e.radius);
    }
    // Headers are left out because their `cell` is a column index, which could equal the current
    // row's number.
    if (!b.owner.empty() && !b.header) {
      auto it = currentOf.find(b.owner);
      if (it != currentOf.end() && it->second == b.cell) {
        QPainterPath path;
        path.addRoundedRect(qrect(r), e.radius, e.radius);
        p.fillPath(path, qcolor(t.accent.alpha(18)));
      } else if (hovered) {
        p.fillRect(qrect(r), qcolor(t.hover));
      }
    }
    if ((e.kind == elementKind::button || e.kind == elementKind::select) && hovered && !e.disabled) {
      QPainterPath path;
      path.addRoundedRect(qrect(r), e.radius, e.radius);
      p.fillPath(path, qcolor(t.hover));
    }
    if ((e.kind == elementKind::button && !e.primary) || e.kind == elementKind::input || e.kind == elementKind::select) {
      // Only the top border is checked: an element that sets one gets its own borders instead of
      // this default outline.
      if (e.borderTop.width == 0) {
        p.setPen(QPen(qcolor(t.border), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(qrect(r).adjusted(0.5, 0.5, -0.5, -0.5), e.radius, e.radius);
      }
    }
    // The rounded fill above has already stroked a uniform border; a second stroke would darken a
    // translucent one.
    if (!(bg.visible() && oneBorder && e.radius > 0)) drawBorders(p, e, r);
    // Padding larger than the box gives an empty content area, not a negative size.
    QRectF content(r.x + e.padding.left, r.y + e.padding.top, std::max(0.f, r.w - e.padding.horizontal()),
                   std::max(0.f, r.h - e.padding.vertical()));
    switch (e.kind) {
      case elementKind::text: drawText(p, e.text, e.font, content, t.text); break;
      case elementKind::button: {
        textStyle st = e.font;
        st.singleLine = st.ellipsis = true;
        st.align = uiAlign::center;
        uiColor fg = e.primary ? t.accentText : t.text;
        if (e.disabled) fg = t.muted;
        // The label is inset 12 at each side of the border box, whatever the element's padding.
        drawText(p, e.text, st, qrect(r).adjusted(12, 0, -12, 0), st.color.visible() ? st.color : fg, true);
        break;
      }
      case elementKind::select: {
        textStyle st = e.font;
        st.singleLine = st.ellipsis = true;
        // The 24 kept free on the right hold the arrow, which starts 22 from the edge, is 16 wide
        // and leaves 6 after it.
        drawText(p, e.text, st, qrect(r).adjusted(10, 0, -24, 0), t.text, true);
        QSvgRenderer* chev = iconRenderer("M7 10l5 5 5-5z", t.muted);
        chev->render(&p, QRectF(r.right() - 22, r.y + (r.h - 16) / 2, 16, 16));
        break;
      }
      case elementKind::icon:
        if (!e.iconPath.empty()) iconRenderer(e.iconPath, e.iconColor.visible() ? e.iconColor : t.text)->render(&p, content);
        break;
      case elementKind::image: drawImage(p, e, r); break;
      case elementKind::spinner:
        drawSpinner(p, r, e.iconColor.visible() ? e.iconColor : t.muted, s.now);
        animating = true;
        break;
      case elementKind::progress: {
        QPainterPath track;
        track.addRoundedRect(qrect(r), e.radius, e.radius);
        p.fillPath(track, qcolor(t.border));
        QPainterPath fill;
        // `progress` is a fraction of the width: 0.25 of 200 fills 50.
        fill.addRoundedRect(QRectF(r.x, r.y, r.w * e.progress, r.h), e.radius, e.radius);
        p.fillPath(fill, qcolor(e.iconColor.visible() ? e.iconColor : t.accent));
        break;
      }
      case elementKind::table:
        // The separator takes the last point of the header, from 27 to 28 below the table's top.
        p.fillRect(QRectF(r.x, r.y + kTableHeader - 1, r.w, 1), qcolor(t.border));
        break;
      // Other kinds, inputs among them, get only the shared background, highlights and borders
      // here.
      default: break;
    }
    p.restore();
  }
  return animating;
}

}  // namespace lumen::ui
