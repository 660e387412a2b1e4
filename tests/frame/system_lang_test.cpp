// Preferred languages from the locale environment.
#include "frame/system_lang.h"

#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace lumen {
namespace {

TEST(SanitizeLangs, Table) {
  struct tc {
    std::vector<std::string> in, want;
  };
  std::vector<std::string> many;
  // Twenty distinct tags, x10-AB to x29-AB, so only the cap of 16 can shorten the list, not the
  // removal of duplicates.
  for (int i = 0; i < 20; i++) many.push_back(fmt::format("x{}-AB", 10 + i));
  // Encoding suffixes go and underscores become hyphens. Duplicates are matched without regard to
  // case and the first spelling stays, so EN-gb falls to en-GB.
  const tc cases[] = {
      {{"en-GB", "zh_Hans.UTF-8", "EN-gb"}, {"en-GB", "zh-Hans"}},
      {{"  ja_JP.eucJP ", "", "C", "POSIX", "english", "de-DE-1996-x-y"}, {"ja-JP"}},
      {{"zh-Hant-TW", "pt_BR", "a"}, {"zh-Hant-TW", "pt-BR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeLangs(c.in), c.want);
  EXPECT_EQ(sanitizeLangs(many).size(), 16u);
}

TEST(ReadOSLangs, LanguageListThenTheLocaleInEffect) {
  struct tc {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // LANGUAGE is split at colons, skipping empty parts, then one locale follows: LC_ALL before
  // LC_MESSAGES before LANG. An @ modifier is cut here, but an encoding suffix stays.
  const tc cases[] = {
      {{{"LANGUAGE", "fr:de_DE::"}, {"LANG", "en_US.UTF-8"}}, {"fr", "de_DE", "en_US.UTF-8"}},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, {"ja_JP.UTF-8"}},
      {{{"LC_MESSAGES", "sr_RS@latin"}, {"LANG", "en_US"}}, {"sr_RS"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // Like getenv, gives null for an unset name.
    auto get = [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(readOSLangs(get), c.want);
  }
}

TEST(OSPreferredLangs, ComputedOnce) {
  const auto& a = osPreferredLangs();
  const auto& b = osPreferredLangs();
  // Equal addresses show that both calls return the same stored list.
  EXPECT_EQ(&a, &b);
  EXPECT_LE(a.size(), 16u);
}

}  // namespace
}  // namespace lumen
