// The listing state in process: the bounded id index, the Live Photo marks
// of the listing payload, and the pairs a listing names itself.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/listing.h"
#include "service/listing_json.h"
#include "service/server.h"

namespace lumen {
namespace {


// Path and ID get the same text, so the tests can look a file up by its path. A path without a
// slash becomes the name whole, because rfind then gives npos and adding one wraps to 0.
DirEntry fileEntry(const std::string& path, const std::string& kind, int64_t size = 10) {
  DirEntry e;
  e.Path = e.ID = path;
  e.Name = path.substr(path.rfind('/') + 1);
  e.Kind = kind;
  e.Size = size;
  return e;
}

// Kind "other" and size 0 keep a folder out of the photo, video and byte totals that the payload
// tests check.
DirEntry dirEntry(const std::string& path) {
  DirEntry e = fileEntry(path, "other", 0);
  e.IsDir = true;
  return e;
}

TEST(ListingState, IndexKeepsTheNewestIDsAndFirstIndexingOrder) {
  Server s("t", nullptr, Filter{}, Settings{});
  std::vector<MediaFile> files;
  // The loop bound is inclusive, so it makes one file more than the index may hold and exactly one
  // id, the oldest "/f/0", has to go.
  for (size_t i = 0; i <= kMaxIndexedIDs; ++i) files.push_back(mediaFileOf(fileEntry("/f/" + std::to_string(i), "photo")));
  registerFiles(s, files);
  EXPECT_EQ(s.listing.byID.size(), kMaxIndexedIDs);
  EXPECT_EQ(s.listing.byIDOrder.size(), kMaxIndexedIDs);
  EXPECT_FALSE(lookupFile(s, "/f/0"));
  EXPECT_TRUE(lookupFile(s, "/f/1"));

  // Indexing a known id again neither grows the index nor makes it younger.
  auto again = mediaFileOf(fileEntry("/f/1", "video", 99));
  // The stored record is replaced, its size going from 10 to 99, while the id keeps its place in
  // the order. That is why "/f/1" is still the next to be dropped when "/g/new" arrives, leaving
  // "/f/2" at the front.
  registerFiles(s, {again});
  EXPECT_EQ(s.listing.byID.size(), kMaxIndexedIDs);
  EXPECT_EQ(lookupFile(s, "/f/1")->Size, 99);
  registerFiles(s, {mediaFileOf(fileEntry("/g/new", "photo"))});
  EXPECT_FALSE(lookupFile(s, "/f/1"));
  EXPECT_TRUE(lookupFile(s, "/g/new"));
  EXPECT_EQ(s.listing.byIDOrder.front(), "/f/2");
}

TEST(ListingState, PayloadOfFoldersOnlyAndOfAnEmptyFolder) {
  Server s("t", nullptr, Filter{}, Settings{});
  struct tc {
    std::vector<DirEntry> entries;
    size_t dirs;
  } cases[] = {{{dirEntry("/DCIM/100APPLE"), dirEntry("/DCIM/101APPLE")}, 2}, {{}, 0}};
  // The listed path equals the root here, so the parent must be empty. Both lists must be arrays
  // even with nothing in them, not null.
  for (const auto& c : cases) {
    auto j = listingPayload(s, "/DCIM", "/DCIM", c.entries, static_cast<int>(c.entries.size()), true);
    ASSERT_TRUE(j["dirs"].is_array());
    ASSERT_TRUE(j["files"].is_array());
    EXPECT_EQ(j["dirs"].size(), c.dirs);
    EXPECT_EQ(j["files"].size(), 0u);
    EXPECT_EQ(j["photos"], 0);
    EXPECT_EQ(j["videos"], 0);
    EXPECT_EQ(j["bytes"], 0);
    EXPECT_EQ(j["parent"], "");
    EXPECT_EQ(j["done"], true);
  }
}

// The clip's mark depends on its still: the still must have an edited version and must be found in
// the id index.
TEST(ListingState, LiveVideoOriginalFollowsThePartnersEdit) {
  struct tc {
    const char* name;
    bool stillEdited;
    bool stillIndexed;
    bool want;
  } cases[] = {{"edited still", true, true, true}, {"unedited still", false, true, false},
               {"still gone from the index", true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s("t", nullptr, Filter{}, Settings{});
    auto still = fileEntry("/DCIM/100APPLE/IMG_0001.HEIC", "photo", 100);
    if (c.stillEdited) still.EditedID = "/DCIM/100APPLE/IMG_E0001.HEIC";
    auto clip = fileEntry("/DCIM/100APPLE/IMG_0001.MOV", "video", 50);
    still.ModTime = clip.ModTime = WallTime{} + std::chrono::hours(400000);
    setListing(s, "/DCIM", "/DCIM/100APPLE", true, {still, clip});
    if (!c.stillIndexed) {
      std::unique_lock lk(s.mu);
      // Only the index entry goes, under the server's mutex. The pairs made by setListing stay, so
      // the clip still reports its pairId while the mark is lost.
      s.listing.byID.erase(still.ID);
    }
    // The clip is passed first, so files[0] is the clip whose pair and mark are checked. The byte
    // total is 100 + 50 = 150.
    auto j = listingPayload(s, "/DCIM", "/DCIM/100APPLE", {clip, still}, 2, true);
    ASSERT_EQ(j["files"].size(), 2u);
    EXPECT_EQ(j["files"][0]["pairId"], still.ID);
    EXPECT_EQ(j["files"][0].value("liveVideoOriginal", false), c.want);
    EXPECT_EQ(j["photos"], 1);
    EXPECT_EQ(j["videos"], 1);
    EXPECT_EQ(j["bytes"], 150);
    EXPECT_EQ(j["parent"], "/DCIM");
  }
}

// The clip shares its base name with IMG_0001.HEIC but names IMG_0777.HEIC as its partner, so
// grouping by name would give a different answer from the one expected.
TEST(ListingState, APairNamedByTheListingWinsOverGrouping) {
  Server s("t", nullptr, Filter{}, Settings{});
  auto still = fileEntry("/DCIM/100APPLE/IMG_0001.HEIC", "photo");
  auto clip = fileEntry("/DCIM/100APPLE/IMG_0001.MOV", "video");
  auto other = fileEntry("/DCIM/100APPLE/IMG_0777.HEIC", "photo");
  clip.PairID = other.ID;
  setListing(s, "/DCIM", "/DCIM/100APPLE", true, {still, clip, other});
  EXPECT_EQ(s.listing.pairs.at(clip.ID), other.ID);
  EXPECT_EQ(companionPhotoFor(s, clip.ID), other.ID);

  // A new listing starts a new grouping; the index keeps what it had.
  setListing(s, "/DCIM", "/DCIM/101APPLE", true, {fileEntry("/DCIM/101APPLE/IMG_0002.JPG", "photo")});
  EXPECT_TRUE(s.listing.pairs.empty());
  EXPECT_EQ(s.listing.files.size(), 1u);
  EXPECT_TRUE(lookupFile(s, clip.ID));
  EXPECT_EQ(s.session.path, "/DCIM/101APPLE");
}

}  // namespace
}  // namespace lumen
