// Layout name parsing.
#include "frame/layout_name.h"

#include "frame/format.h"

namespace lumen {

layoutName parseLayoutName(const std::string& text) {
  std::string t = toLower(trimSpace(text));
  if (t.empty() || t == "ym" || t == "month") return {"month", {}};
  if (t == "flat") return {"flat", {}};
  if (t == "media" || t == "kind" || t == "type") return {"media", {}};
  if (t == "date") return {"date", {}};
  // The name stays usable on failure: " Date " gives "date", but "weekly" gives "month" with err
  // set, so only err tells a fallback from a choice.
  return {"month", errorf("-layout must be month (ym), flat, media (type) or date (got {})", quote(text))};
}

}  // namespace lumen
