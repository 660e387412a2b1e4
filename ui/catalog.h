// The window's text catalog and UI language. Every window text is written as
// its Simplified-Chinese source text and passed through `tr`, which returns
// it in the current UI language; the source text is also the key of the
// English and Japanese columns. Formats go through `trf`, which translates
// first and formats afterwards, and whose verbs are checked against the
// arguments when the program is compiled.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace lumen {

// One supported UI language: the code the Lang setting stores and the label
// the language menu shows.
struct uiLanguage {
  std::string_view code;
  std::string_view label;
};
inline constexpr std::array<uiLanguage, 3> kUILanguages{{
    {"zh-CN", "简体中文"},
    {"en", "English"},
    {"ja", "日本語"},
}};

// The source text in the current UI language; unchanged for Chinese, for
// any other language and for texts without a row. One atomic read and at
// most one table lookup; never blocks.
std::string_view tr(std::string_view source);

// The current UI language code ("zh-CN" until set).
std::string_view currentUILang();
// Window start: the stored code when it is exactly one of the three codes,
// else defaultUILang().
void initUILang(std::string_view stored);
// Makes `code` current when it is exactly one of the three codes; any other
// value leaves the language unchanged.
void setUILang(std::string_view code);
// The language chosen from the operating system's preferences.
std::string defaultUILang();
// defaultUILang over an explicit preference list (tests, and the real call).
std::string defaultUILangFrom(std::span<const std::string> prefs);

// The label of `code` in the language list; the first label when the code is
// not listed. And back: a label's code, "zh-CN" for a label not listed.
std::string_view uiLangLabel(std::string_view code);
std::string_view uiLangCode(std::string_view label);

// One argument of a window format: %d takes an integer, %s a text.
using uiArg = std::variant<int64_t, std::string>;

// Replaces %d, %s and %% in `format` with `args` in order. A verb whose
// argument is missing or of the other kind prints as "%!d(bad)" and surplus
// arguments are dropped: a wrong translation can never read what is not there.
std::string formatUI(std::string_view format, std::span<const uiArg> args);

namespace detail {
template <typename T>
consteval char uiVerbOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return '?';
  else if constexpr (std::integral<U>) return 'd';
  else if constexpr (std::is_convertible_v<const U&, std::string_view>) return 's';
  else return '?';
}

template <typename... Args>
consteval bool uiVerbsMatch(std::string_view f) {
  constexpr char want[] = {uiVerbOf<Args>()..., '\0'};
  std::size_t n = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (i + 1 >= f.size()) return false;
    char v = f[++i];
    if (v == '%') continue;
    if (v != 'd' && v != 's') return false;
    if (n >= sizeof...(Args) || want[n] != v) return false;
    ++n;
  }
  return n == sizeof...(Args);
}

inline uiArg toUIArg(std::string_view s) { return std::string(s); }
template <std::integral T>
uiArg toUIArg(T v) { return static_cast<int64_t>(v); }
}  // namespace detail

// A format key whose verbs were checked against the argument types when the
// call was compiled.
template <typename... Args>
struct uiFormatString {
  std::string_view text;
  template <std::size_t N>
  consteval uiFormatString(const char (&s)[N]) : text(s, N - 1) {
    if (!detail::uiVerbsMatch<Args...>(text)) throw "window format verbs do not match the arguments";
  }
};

// Translates the format key, then formats it with `args`.
template <typename... Args>
std::string trf(uiFormatString<std::type_identity_t<Args>...> key, const Args&... args) {
  const uiArg list[] = {detail::toUIArg(args)..., uiArg{int64_t{0}}};
  return formatUI(tr(key.text), std::span<const uiArg>(list, sizeof...(Args)));
}

}  // namespace lumen
