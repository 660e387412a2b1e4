// POST /api/meta against the simulated phone's Photos library.
#include <gtest/gtest.h>

#include "browse_fixture.h"

namespace lumen {
namespace {

using namespace svctest;

// Curl writes a newline and the status code after the body, so the last newline separates the two
// even when the body has newlines of its own. Without one, status becomes -1. A body that is not
// JSON gives a discarded value instead of throwing.
nlohmann::json postMeta(browsePhone& p, const std::string& body, int* status) {
  auto r = curl(p.api->dir.path(), {"-w", "\n%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                                    body, p.api->url("/api/meta")});
  auto cut = r.out.rfind('\n');
  *status = cut == std::string::npos ? -1 : std::atoi(r.out.c_str() + cut + 1);
  return nlohmann::json::parse(r.out.substr(0, cut), nullptr, false);
}

TEST(PhotoMetaRoute, BothIdFormsGiveTheSameFactsWithTheCloudItems) {
  browsePhone p({}, true);
  ASSERT_TRUE(p.w);
  p.sim->buildRollHere("media", {"--files", "6", "--cloud", "2", "--small", "--no-thumbs", "--live-pairs", "0"});
  int status = 0;
  auto listing = p.getJSON("/api/browse", &status);
  ASSERT_EQ(status, 200) << listing.dump();
  ASSERT_FALSE(listing["files"].empty());
  std::string id = listing["files"][0]["id"];
  // Asks for one photo with and without its leading slash, plus a path that is not on the phone.
  // Facts come back under the id exactly as it was asked for, and the unknown path gets no entry.
  auto j = postMeta(p, nlohmann::json{{"ids", {id, id.substr(1), "/DCIM/none.JPG"}}}.dump(), &status);
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["supported"], true);
  EXPECT_EQ(j["unavailable"], false);
  ASSERT_TRUE(j["meta"].contains(id)) << j.dump();
  ASSERT_TRUE(j["meta"].contains(id.substr(1)));
  EXPECT_EQ(j["meta"][id], j["meta"][id.substr(1)]);
  EXPECT_FALSE(j["meta"].contains("/DCIM/none.JPG"));
  ASSERT_TRUE(j["cloud"].is_array());
  EXPECT_EQ(j["cloud"].size(), 2u);

  // No ids: no facts, but still the cloud items.
  auto empty = postMeta(p, R"({"ids": []})", &status);
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(empty["meta"].empty());
  EXPECT_EQ(empty["cloud"].size(), 2u);
}

TEST(PhotoMetaRoute, DeviceWithoutALibraryIndexAndBadRequests) {
  browsePhone p({{"DCIM/100APPLE/IMG_0001.JPG", "x"}}, false);
  ASSERT_TRUE(p.w);
  int status = 0;
  auto j = postMeta(p, R"({"ids": ["/DCIM/100APPLE/IMG_0001.JPG"]})", &status);
  ASSERT_EQ(status, 200) << j.dump();
  // A phone with no library index is a normal 200 answer with supported false, kept apart from
  // unavailable, which stays false too.
  EXPECT_EQ(j["supported"], false);
  EXPECT_EQ(j["unavailable"], false);
  EXPECT_TRUE(j["meta"].empty());
  EXPECT_EQ(j["missing"], 0);

  // Broken JSON, ids that are not an array, and an array holding a number are each refused with
  // 400.
  struct tc {
    std::string body;
    int want;
  } cases[] = {{"{", 400}, {R"({"ids": "x"})", 400}, {R"({"ids": [1]})", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    postMeta(p, c.body, &status);
    EXPECT_EQ(status, c.want);
  }
  {
    // The flag is changed under the server's mutex, and the block ends before the next request:
    // postMeta waits for the reply, so a handler needing the same mutex would otherwise hang.
    std::unique_lock lk(p.server().mu);
    p.server().session.connected = false;
  }
  auto nc = postMeta(p, R"({"ids": []})", &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(nc.value("code", ""), "not_connected");
}

}  // namespace
}  // namespace lumen
