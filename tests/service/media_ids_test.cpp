/*
 * Checks two helpers on media ids with plain strings: one splits a comma-separated list, the other
 * recognises cloud-only items.
 */
#include <gtest/gtest.h>

#include "service/media_ids.h"

namespace lumen {
namespace {

// Blanks around an id are trimmed, empty parts dropped, and repeats keep their first place.
TEST(MediaIDs, SplitIDList) {
  struct tc {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b,,a,c", {"a", "b", "c"}},
      {" a , b\t,a ", {"a", "b"}},
      {"", {}},
      {" , ,", {}},
      {"/DCIM/100APPLE/IMG_0001.JPG", {"/DCIM/100APPLE/IMG_0001.JPG"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitIDList(c.text), c.want) << c.text;
}

TEST(MediaIDs, CloudOnlyIDsByTheirPrefix) {
  EXPECT_TRUE(isCloudOnlyID("/PhotoData/CPLAssets/group1/ABC.JPG"));
  EXPECT_FALSE(isCloudOnlyID("PhotoData/CPLAssets/x"));
  EXPECT_FALSE(isCloudOnlyID("/photodata/cplassets/x"));
  EXPECT_FALSE(isCloudOnlyID("/DCIM/100APPLE/IMG_0001.JPG"));
}

}  // namespace
}  // namespace lumen
