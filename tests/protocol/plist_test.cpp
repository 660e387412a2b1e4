// Property-list helpers: the size bound, XML and binary input, and the
// compact writer's escaping and round trip through libplist.
#include "protocol/plist.h"

#include <gtest/gtest.h>

namespace lumen {
namespace {

TEST(Plist, SizeBoundComesFirst) {
  std::string xml = plistToXML(newDict().get());
  EXPECT_TRUE(parsePlist(xml, xml.size()));
  auto over = parsePlist(xml, xml.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("over the limit"), std::string::npos);
  EXPECT_EQ(parsePlist("").error().text(), "empty property list");
  EXPECT_FALSE(parsePlist("<plist><dict><key>a</key>"));
  EXPECT_FALSE(parsePlist("bplist00garbage"));
}

TEST(Plist, NonDictionaryTopLevelIsRefusedWhereADictionaryIsNeeded) {
  plistPtr arr(plist_new_array());
  auto r = parsePlistDict(plistToXML(arr.get()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the property list is a array, not a dictionary");
}

TEST(Plist, CompactWriterRoundTrips) {
  plistPtr d = newDict();
  dictSetString(d.get(), "Text", "a<b>&c \"q\"");
  dictSetUint(d.get(), "Num", 62078);
  dictSetBool(d.get(), "Yes", true);
  dictSetData(d.get(), "Blob", std::string("\x00\x01\xff", 3));
  dictSetItem(d.get(), "Empty", newDict());
  plistPtr arr(plist_new_array());
  plist_array_append_item(arr.get(), plist_new_string("x"));
  dictSetItem(d.get(), "List", std::move(arr));
  std::string xml = plistToXML(d.get());
  EXPECT_EQ(xml.find("\n<dict>"), std::string::npos) << "no indentation";
  EXPECT_NE(xml.find("<string>a&lt;b&gt;&amp;c \"q\"</string>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<data>AAH/</data>"), std::string::npos) << xml;
  auto back = parsePlistDict(xml);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(dictString(back->get(), "Text"), "a<b>&c \"q\"");
  EXPECT_EQ(dictUint(back->get(), "Num"), 62078u);
  EXPECT_EQ(dictBool(back->get(), "Yes"), true);
  EXPECT_EQ(dictData(back->get(), "Blob"), std::string("\x00\x01\xff", 3));
  EXPECT_EQ(dictBytes(back->get(), "Text"), "a<b>&c \"q\"");
  EXPECT_EQ(dictString(back->get(), "Num"), std::nullopt);
  EXPECT_EQ(plistKindName(dictItem(back->get(), "List")), "array");
}

TEST(Plist, BinaryInput) {
  plistPtr d = newDict();
  dictSetString(d.get(), "k", "v");
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(d.get(), &bin, &len);
  std::string b(bin, len);
  plist_to_bin_free(bin);
  auto r = parsePlistDict(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(dictString(r->get(), "k"), "v");
}

}  // namespace
}  // namespace lumen
