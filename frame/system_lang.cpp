// Preferred languages from the locale environment.
#include "frame/system_lang.h"

#include <cstdlib>
#include <regex>

#include "frame/format.h"

namespace lumen {

std::vector<std::string> readOSLangs(const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    if (auto at = v.find('@'); at != std::string::npos) v.resize(at);
    v = trimSpace(v);
    if (!v.empty()) out.push_back(v);
  };
  if (const char* l = getenv("LANGUAGE"); l && *l) {
    std::string s = l;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find(':', i);
      if (j == std::string::npos) j = s.size();
      add(s.substr(i, j - i));
      i = j + 1;
    }
  }
  // The locale's own language comes after LANGUAGE's list; the first of the
  // three variables that is set is the one the C library obeys.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = getenv(name); v && *v) {
      add(v);
      break;
    }
  }
  return out;
}

std::vector<std::string> sanitizeLangs(const std::vector<std::string>& in) {
  static const std::regex tag("^[A-Za-z0-9]{2,3}(-[A-Za-z0-9]{2,8}){0,3}$");
  std::vector<std::string> out;
  for (const auto& raw : in) {
    std::string s = trimSpace(raw);
    if (auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);
    for (auto& c : s) {
      if (c == '_') c = '-';
    }
    if (!std::regex_match(s, tag)) continue;
    bool dup = false;
    for (const auto& kept : out) {
      if (toLower(kept) == toLower(s)) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    out.push_back(s);
    if (out.size() == 16) break;
  }
  return out;
}

const std::vector<std::string>& osPreferredLangs() {
  // A function-local static is computed once even when several tasks ask at
  // the same time; the others wait for it.
  static const std::vector<std::string> langs = sanitizeLangs(readOSLangs([](const char* n) { return std::getenv(n); }));
  return langs;
}

}  // namespace lumen
