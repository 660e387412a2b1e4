// Fonts and line breaking for the canvas.
#include "ui/qt_text.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <cmath>

#include "ui/catalog.h"

namespace lumen::ui {

namespace {
// Font sizes in the views are points of the window's coordinate space (one
// point = one device-independent pixel). Qt's point sizes assume 72 per
// inch, so the size is given in pixels through a fractional point size at
// Qt's logical 96 per inch.
constexpr double kPointsPerPixel = 72.0 / 96.0;
}  // namespace

QFont fontFor(const TextStyle& st) {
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

ShapedText shapeText(const QString& s, const TextStyle& st, float maxWidth) {
  QFont font = fontFor(st);
  QFontMetricsF fm(font);
  ShapedText out;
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

Size QtMeasurer::measure(const std::string& s, const TextStyle& st, float maxWidth) const {
  ShapedText t = shapeText(QString::fromStdString(s), st, maxWidth);
  return {std::ceil(t.width), t.lineHeight * static_cast<float>(std::max<qsizetype>(1, t.lines.size()))};
}

}  // namespace lumen::ui
