// The text catalog's lookup and the process-wide UI language.
#include "ui/catalog.h"

#include <atomic>
#include <unordered_map>

#include "frame/format.h"
#include "frame/system_lang.h"
#include "ui/catalog_rows.h"

namespace lumen {

namespace {

using table = std::unordered_map<std::string_view, std::string_view>;

// Translates window texts by their source text and fills in their formats. Each translated
// language has a hash table joined from the parallel rows by index, where a key listed twice keeps
// its first row. The one state that changes is an atomic index into kUILanguages: setUILang stores
// it and tr reads it on every call, so a switch shows in the next text asked for.
table buildTable(const std::array<std::string_view, kCatalogRows>& texts) {
  table t;
  t.reserve(kCatalogRows);
  for (std::size_t i = 0; i < kCatalogRows; ++i) t.emplace(kCatalogKeys[i], texts[i]);
  return t;
}

// Built during static initialisation, before any window code runs, and only
// read afterwards.
const table englishTable = buildTable(kCatalogEnglish);
const table japaneseTable = buildTable(kCatalogJapanese);

// The index of the current language in kUILanguages; "zh-CN" from the start.
std::atomic<int> currentLang{0};

int langIndex(std::string_view code) {
  for (std::size_t i = 0; i < kUILanguages.size(); ++i) {
    if (kUILanguages[i].code == code) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string_view tr(std::string_view source) {
  const table* t = nullptr;
  // The cases are positions in kUILanguages, so a change of order there must be matched here.
  switch (currentLang.load(std::memory_order_relaxed)) {
    case 1: t = &englishTable; break;
    case 2: t = &japaneseTable; break;
    default: return source;
  }
  auto it = t->find(source);
  // A text without a row comes back as the caller's own view, valid only as long as the caller's
  // storage.
  return it == t->end() ? source : it->second;
}

std::string_view currentUILang() {
  int i = currentLang.load(std::memory_order_relaxed);
  // The index is in range because setUILang stores only positions that langIndex found.
  return kUILanguages[static_cast<std::size_t>(i)].code;
}

void setUILang(std::string_view code) {
  int i = langIndex(code);
  if (i >= 0) currentLang.store(i, std::memory_order_relaxed);
}

void initUILang(std::string_view stored) {
  if (langIndex(stored) >= 0) {
    setUILang(stored);
    return;
  }
  setUILang(defaultUILang());
}

std::string defaultUILangFrom(std::span<const std::string> prefs) {
  // The first preference with a known prefix wins: "fr-FR", "ja-JP", "en" gives "ja". Only two
  // letters count, so "zh-TW" gives "zh-CN".
  for (const auto& p : prefs) {
    std::string l = toLower(p);
    if (l.size() < 2) continue;
    std::string_view two(l.data(), 2);
    if (two == "zh") return "zh-CN";
    if (two == "ja") return "ja";
    if (two == "en") return "en";
  }
  return "en";
}

std::string defaultUILang() { return defaultUILangFrom(osPreferredLangs()); }

std::string_view uiLangLabel(std::string_view code) {
  int i = langIndex(code);
  return kUILanguages[i < 0 ? 0 : static_cast<std::size_t>(i)].label;
}

std::string_view uiLangCode(std::string_view label) {
  for (const auto& l : kUILanguages) {
    if (l.label == label) return l.code;
  }
  return kUILanguages[0].code;
}

std::string formatUI(std::string_view format, std::span<const uiArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone percent sign at the very end is copied as it is.
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb uses up its argument even when the kind is wrong, which keeps later verbs in step:
    // "%d %s" with the texts "a" and "b" gives "%!d(bad) b".
    const uiArg* a = next < args.size() ? &args[next] : nullptr;
    ++next;
    if (verb == 'd' && a && std::holds_alternative<int64_t>(*a)) {
      out += std::to_string(std::get<int64_t>(*a));
    } else if (verb == 's' && a && std::holds_alternative<std::string>(*a)) {
      out += std::get<std::string>(*a);
    } else {
      out += "%!";
      out += verb;
      out += "(bad)";
    }
  }
  return out;
}

}  // namespace lumen
