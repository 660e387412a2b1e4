// The text catalog: its rows, the language table, tr, the language choice
// and the checked formatter.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ui/catalog.h"
#include "ui/catalog_rows.h"

namespace lumen {
namespace {

// Restores Chinese after each test: the language is process-wide.
class Catalog : public ::testing::Test {
 protected:
  // This runs even when a test stops at a failed ASSERT, so a language set in one test cannot leak
  // into the next.
  void TearDown() override { setUILang("zh-CN"); }
};

// Lists the two-byte format verbs of a text in order. "%d%%" gives "%d" and "%%", while a single
// percent sign at the very end is not listed, because the loop stops one byte early.
std::vector<std::string> verbs(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '%') continue;
    out.emplace_back(s.substr(i, 2));
    // Steps over the verb's second byte, so that the second sign of "%%" is not taken for the
    // start of another verb.
    ++i;
  }
  return out;
}

TEST_F(Catalog, KeysAreUniqueAndEveryColumnIsFilled) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kCatalogRows; ++i) {
    EXPECT_TRUE(seen.insert(kCatalogKeys[i]).second) << "duplicate key: " << kCatalogKeys[i];
    EXPECT_FALSE(kCatalogEnglish[i].empty()) << kCatalogKeys[i];
    EXPECT_FALSE(kCatalogJapanese[i].empty()) << kCatalogKeys[i];
  }
  // The number of rows is pinned, so adding or removing a catalog row means changing this figure
  // too.
  EXPECT_EQ(seen.size(), 270u);
}

TEST_F(Catalog, FormatVerbsAreEqualInEveryColumn) {
  for (std::size_t i = 0; i < kCatalogRows; ++i) {
    // The key is itself the Chinese text, so its verbs are the model. Order counts as well as
    // number, because arguments are used up from left to right and a translation that swapped "%s"
    // and "%d" would take the wrong ones.
    auto want = verbs(kCatalogKeys[i]);
    for (auto v : want) EXPECT_TRUE(v == "%d" || v == "%s" || v == "%%") << kCatalogKeys[i] << " uses " << v;
    EXPECT_EQ(verbs(kCatalogEnglish[i]), want) << kCatalogKeys[i] << " / " << kCatalogEnglish[i];
    EXPECT_EQ(verbs(kCatalogJapanese[i]), want) << kCatalogKeys[i] << " / " << kCatalogJapanese[i];
  }
}

TEST_F(Catalog, TextsBeforeAnErrorSentenceEndInAColon) {
  for (std::size_t i = 0; i < kCatalogRows; ++i) {
    std::string_view k = kCatalogKeys[i];
    if (!k.ends_with("：")) continue;
    // The error sentence is appended directly after this text, so English needs the blank after
    // its colon. The full-width colon in the other columns is expected to end the text without
    // one.
    EXPECT_TRUE(kCatalogEnglish[i].ends_with(": ")) << k << " / " << kCatalogEnglish[i];
    EXPECT_TRUE(kCatalogJapanese[i].ends_with("：")) << k << " / " << kCatalogJapanese[i];
  }
}

TEST_F(Catalog, EllipsisIsOneCharacterInEveryColumn) {
  for (std::size_t i = 0; i < kCatalogRows; ++i) {
    for (auto s : {kCatalogKeys[i], kCatalogEnglish[i], kCatalogJapanese[i]}) {
      EXPECT_EQ(s.find("..."), std::string_view::npos) << s;
    }
    // A translation only has to contain the ellipsis, since its word order may move it away from
    // the end.
    if (kCatalogKeys[i].ends_with("…")) {
      EXPECT_NE(kCatalogEnglish[i].find("…"), std::string_view::npos) << kCatalogKeys[i];
      EXPECT_NE(kCatalogJapanese[i].find("…"), std::string_view::npos) << kCatalogKeys[i];
    }
  }
}

TEST_F(Catalog, LanguageTable) {
  ASSERT_EQ(kUILanguages.size(), 3u);
  EXPECT_EQ(kUILanguages[0].code, "zh-CN");
  EXPECT_EQ(kUILanguages[0].label, "简体中文");
  EXPECT_EQ(kUILanguages[1].code, "en");
  EXPECT_EQ(kUILanguages[1].label, "English");
  EXPECT_EQ(kUILanguages[2].code, "ja");
  EXPECT_EQ(kUILanguages[2].label, "日本語");
  // An unknown code or label falls back to the first row of the table, so the order of the rows
  // matters.
  EXPECT_EQ(uiLangLabel("fr"), "简体中文");
  EXPECT_EQ(uiLangCode("Français"), "zh-CN");
  EXPECT_EQ(uiLangCode("日本語"), "ja");
}

TEST_F(Catalog, TrInEachLanguage) {
  struct row {
    const char* lang;
    const char* src;
    const char* want;
  } rows[] = {
      {"zh-CN", "我的相册", "我的相册"},
      {"zh-CN", "no such row", "no such row"},
      {"en", "我的相册", "My Albums"},
      {"en", "读取失败：", "Could not read: "},
      {"en", "将对「%s」生效 —— ", "Applies to “%s” — "},
      {"en", "将对「%s」生效 ——", "将对「%s」生效 ——"},  // keys match byte for byte, the trailing blank too
      {"en", "the device session is down", "the device session is down"},
      {"ja", "我的相册", "マイアルバム"},
      {"ja", "%d 小时前", "%d 時間前"},
  };
  for (const auto& r : rows) {
    setUILang(r.lang);
    // A text without a row comes back unchanged, which lets callers pass any message through tr().
    EXPECT_EQ(tr(r.src), r.want) << r.lang << " " << r.src;
  }
}

TEST_F(Catalog, SetUILangTakesOnlyTheThreeCodes) {
  setUILang("ja");
  // Starting from Japanese makes a silent fallback to another language visible. "EN" and "ja "
  // show that neither case nor blanks are forgiven.
  for (const char* bad : {"fr", "EN", "zh", "", "ja "}) {
    setUILang(bad);
    EXPECT_EQ(currentUILang(), "ja") << bad;
  }
  setUILang("en");
  EXPECT_EQ(currentUILang(), "en");
}

TEST_F(Catalog, DefaultLanguageFromPreferences) {
  struct row {
    std::vector<std::string> prefs;
    const char* want;
  } rows[] = {
      {{"fr-FR", "ja-JP"}, "ja"},
      {{"en-GB", "zh-Hans"}, "en"},
      {{"zh-TW"}, "zh-CN"},
      {{"de"}, "en"},
      {{}, "en"},
      {{"x", "JA"}, "ja"},  // too short is skipped; case does not matter
  };
  // The first preference with a known language wins: "fr-FR" is passed over and "ja-JP" gives
  // "ja". Region and script do not count, so "zh-TW" gives "zh-CN", and a list with no match gives
  // English.
  for (const auto& r : rows) EXPECT_EQ(defaultUILangFrom(r.prefs), r.want);
}

TEST_F(Catalog, InitUILangFallsBackForCodesNotExactlyListed) {
  initUILang("ja");
  EXPECT_EQ(currentUILang(), "ja");
  for (const char* stored : {"EN", "zh", "", "fr"}) {
    // Japanese is set again before each stored code, so an initUILang() that merely ignored the
    // bad code would leave "ja" behind instead of the default.
    setUILang("ja");
    initUILang(stored);
    EXPECT_EQ(currentUILang(), defaultUILang()) << stored;
  }
}

TEST_F(Catalog, FormatsTranslateFirstThenFormat) {
  setUILang("en");
  // The lookup uses the text with its verbs still in place, and the numbers go into the
  // translation afterwards. Formatting first would give "3 分 7 秒", which is no key.
  EXPECT_EQ(trf("%d 分 %d 秒", 3, 7), "3m 7s");
  EXPECT_EQ(trf("正在拷贝… %d%%", 42), "Copying… 42%");
  EXPECT_EQ(trf("配对没成：%s。", std::string("x")), "Pairing failed: x.");
  setUILang("ja");
  EXPECT_EQ(trf("%d 项（照片 %d · 视频 %d）· %s", 5, 3, 2, "1.00 GB"), "5 件（写真 3 · 動画 2）· 1.00 GB");
  setUILang("zh-CN");
  EXPECT_EQ(trf("共 %d 个文件", 12), "共 12 个文件");
}

TEST_F(Catalog, AMisusedFormatNeverReadsWhatIsNotThere) {
  const uiArg one[] = {int64_t{1}};
  const uiArg text[] = {std::string("a")};
  // The first verb takes the only argument. The second finds none left and prints a marker instead
  // of reading past the span.
  EXPECT_EQ(formatUI("%d and %d", one), "1 and %!d(bad)");
  // An argument of the wrong type gives the same marker as a missing one, in both directions.
  EXPECT_EQ(formatUI("%d", text), "%!d(bad)");
  EXPECT_EQ(formatUI("%s", one), "%!s(bad)");
  EXPECT_EQ(formatUI("100%% %x", {}), "100% %!x(bad)");
  // A percent sign with nothing after it is kept as plain text.
  EXPECT_EQ(formatUI("trailing %", {}), "trailing %");
  EXPECT_EQ(formatUI("%d", std::span<const uiArg>(one)), "1");
}

// The compile-time check behind trf: these would not compile as calls.
static_assert(detail::uiVerbsMatch<int, int>("%d 分 %d 秒"));
// One argument for two verbs is rejected, and so are two arguments for one verb further down,
// since the counts must be equal.
static_assert(!detail::uiVerbsMatch<int>("%d 分 %d 秒"));
static_assert(!detail::uiVerbsMatch<const char*>("%d 秒"));
static_assert(!detail::uiVerbsMatch<int, int>("%d 秒"));
static_assert(detail::uiVerbsMatch<int>("正在拷贝… %d%%"));
// bool is an integral type in C++, so it has to be excluded explicitly to be refused for "%d".
static_assert(!detail::uiVerbsMatch<bool>("%d"));

}  // namespace
}  // namespace lumen
