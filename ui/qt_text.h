// Text on Qt: the font of a text style (Noto Sans CJK, Japanese forms in
// Japanese), line breaking with a line limit and an ellipsis, and the
// measurer the layout uses. Measuring and painting share shapeText, so a
// text is drawn exactly in the box the layout gave it.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include "ui/layout.h"

namespace lumen::ui {

QFont fontFor(const textStyle& st);

struct shapedText {
  QStringList lines;
  float lineHeight = 0;
  float ascent = 0;
  float width = 0;  // the widest line
};
shapedText shapeText(const QString& s, const textStyle& st, float maxWidth);

class qtMeasurer final : public textMeasurer {
 public:
  uiSize measure(const std::string& s, const textStyle& style, float maxWidth) const override;
};

}  // namespace lumen::ui
