// Fonts and line breaking for the canvas.
#include "ui/qt_text.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "ui/catalog.h"

namespace lumen::ui {

namespace {
// Font sizes in the views are points of the window's coordinate space (one
// point = one device-independent pixel). Qt's point sizes assume 72 per
// inch, so the size is given in pixels through a fractional point size at
// Qt's logical 96 per inch.
constexpr double kPointsPerPixel = 72.0 / 96.0;
}  // namespace

namespace {

// Fonts and their metrics by size, weight and language: texts repeat on
// every frame, and making a font and its metrics is the costly part of
// measuring. Only the main thread draws, so the caches need no lock.
struct fontKey {
  float size;
  bool bold;
  bool japanese;
  bool operator==(const fontKey&) const = default;
};
struct fontKeyHash {
  std::size_t operator()(const fontKey& k) const {
    return std::hash<float>()(k.size) ^ (k.bold ? 0x9e37 : 0) ^ (k.japanese ? 0x7f4a0000 : 0);
  }
};
struct fontEntry {
  QFont font;
  QFontMetricsF metrics;
};

QFont makeFont(const textStyle& st);

const fontEntry& fontEntryFor(const textStyle& st) {
  static std::unordered_map<fontKey, std::unique_ptr<fontEntry>, fontKeyHash> cache;
  fontKey k{st.size, st.bold, currentUILang() == "ja"};
  auto it = cache.find(k);
  if (it != cache.end()) return *it->second;
  QFont f = makeFont(st);
  auto e = std::make_unique<fontEntry>(fontEntry{f, QFontMetricsF(f)});
  return *cache.emplace(k, std::move(e)).first->second;
}

// Shaped texts of recent frames, by text, style and width.
struct shapeKey {
  QString text;
  textStyle st;
  float width;
  bool japanese;
  bool operator==(const shapeKey& o) const {
    return text == o.text && width == o.width && japanese == o.japanese && st.size == o.st.size && st.bold == o.st.bold &&
           st.singleLine == o.st.singleLine && st.ellipsis == o.st.ellipsis && st.maxLines == o.st.maxLines;
  }
};
struct shapeKeyHash {
  std::size_t operator()(const shapeKey& k) const {
    return qHash(k.text) ^ std::hash<float>()(k.width) ^ std::hash<float>()(k.st.size) ^
           (static_cast<std::size_t>(k.st.maxLines) << 3) ^ (k.st.bold ? 1 : 0) ^ (k.st.singleLine ? 2 : 0) ^
           (k.japanese ? 4 : 0);
  }
};
constexpr std::size_t kShapeCacheLimit = 20000;

shapedText shapeUncached(const QString& s, const textStyle& st, float maxWidth);

}  // namespace

QFont fontFor(const textStyle& st) { return fontEntryFor(st).font; }

namespace {
QFont makeFont(const textStyle& st) {
  QFont f;
  // Han characters take their Japanese forms in Japanese and their
  // Simplified-Chinese forms otherwise; other scripts fall back through
  // fontconfig.
  if (currentUILang() == "ja") {
    f.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")});
  } else {
    f.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK JP"), QStringLiteral("DejaVu Sans")});
  }
  f.setPointSizeF(std::max(1.0, static_cast<double>(st.size) * kPointsPerPixel));
  f.setWeight(st.bold ? QFont::DemiBold : QFont::Normal);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}
}  // namespace

shapedText shapeText(const QString& s, const textStyle& st, float maxWidth) {
  static std::unordered_map<shapeKey, shapedText, shapeKeyHash> cache;
  shapeKey k{s, st, std::isfinite(maxWidth) ? maxWidth : -1.f, currentUILang() == "ja"};
  auto it = cache.find(k);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kShapeCacheLimit) cache.clear();
  shapedText t = shapeUncached(s, st, maxWidth);
  cache.emplace(std::move(k), t);
  return t;
}

namespace {
shapedText shapeUncached(const QString& s, const textStyle& st, float maxWidth) {
  const fontEntry& fe = fontEntryFor(st);
  const QFont& font = fe.font;
  const QFontMetricsF& fm = fe.metrics;
  shapedText out;
  out.lineHeight = static_cast<float>(std::ceil(fm.height()));
  out.ascent = static_cast<float>(fm.ascent());
  const bool bounded = std::isfinite(maxWidth) && maxWidth > 0;
  QString flat = s;
  if (st.singleLine) flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
  if (st.singleLine || !bounded) {
    QString line = flat;
    if (bounded && st.ellipsis) line = fm.elidedText(flat, Qt::ElideRight, maxWidth);
    out.lines << line;
    out.width = static_cast<float>(fm.horizontalAdvance(line));
    if (bounded) out.width = std::min(out.width, maxWidth);
    return out;
  }
  QTextLayout layout(flat, font);
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(opt);
  layout.beginLayout();
  bool cut = false;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(maxWidth);
    if (st.maxLines > 0 && out.lines.size() == st.maxLines) {
      cut = true;
      break;
    }
    out.lines << flat.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  if (cut && !out.lines.isEmpty()) {
    // The last shown line carries the rest of the text, cut with "…".
    qsizetype shown = 0;
    for (qsizetype i = 0; i + 1 < out.lines.size(); ++i) shown += out.lines[i].size();
    out.lines.back() = fm.elidedText(flat.mid(shown), Qt::ElideRight, maxWidth);
  }
  for (auto& l : out.lines) {
    while (l.endsWith(QLatin1Char('\n'))) l.chop(1);
    out.width = std::max(out.width, static_cast<float>(fm.horizontalAdvance(l.trimmed())));
  }
  out.width = std::min(out.width, maxWidth);
  return out;
}
}  // namespace

uiSize qtMeasurer::measure(const std::string& s, const textStyle& st, float maxWidth) const {
  shapedText t = shapeText(QString::fromStdString(s), st, maxWidth);
  return {std::ceil(t.width), t.lineHeight * static_cast<float>(std::max<qsizetype>(1, t.lines.size()))};
}

}  // namespace lumen::ui
