// The thumbnail routes' limits against the simulated phone: a batch is cut
// to its first 50 ids (the rest never reach the phone), repeats and blanks
// are dropped, and a Live Photo clip without a thumbnail of its own is shown
// by its still's.
#include <gtest/gtest.h>

#include "browse_fixture.h"
#include "media/media_services.h"
#include "media/thumb.h"
#include "service/media_caches.h"

namespace lumen {
namespace {

using namespace svctest;

// Requests thumbnails from a server attached to a simulated phone and checks both ends: what the
// client receives and which files the phone was asked to open. jpegBytes makes real images with
// ImageMagick, and rollPhone puts them on the phone, starts the media caches and browses the roll
// once, so the ids are listed before a test asks for them. For batches, a Python script reduces
// the multipart reply to its Content-Ids, which the tests compare in order.
std::string jpegBytes(const std::string& colours) {
  tempDir tmp;
  auto r = testing::runProcess({"convert", "-size", "160x120", "gradient:" + colours, "jpeg:" + (tmp / "p.jpg")});
  EXPECT_EQ(r.status, 0) << r.err;
  return readFile(tmp / "p.jpg");
}

std::string nameOf(int i) { return fmt::format("IMG_{:04}.JPG", i); }
// An id is the path on the phone with a leading slash; the file lists given to rollPhone use the
// same path without it.
std::string idOf(const std::string& name) { return "/DCIM/100APPLE/" + name; }

struct rollPhone : browsePhone {
  explicit rollPhone(const std::vector<std::pair<std::string, std::string>>& files)
      : browsePhone(files, true, 1, "[]", [](apiServer& a) {
          installSessionOpening(defaultTargetFinders(), mediaLayerServices());
          startMediaCaches(*a.server, a.dir / "cache");
          a.server->media.thumbs->setDevice("00008110-00AA11BB22CC33DD");
        }, mediaLayerServices()) {
    // ASSERT cannot be used in a constructor, so it stops here and each test asserts the same
    // condition before going on.
    if (!w) return;
    int status = 0;
    getJSON("/api/browse", &status);
    EXPECT_EQ(status, 200);
  }
  // How often the phone was asked to open the file.
  size_t opensOf(const std::string& name) const {
    size_t n = 0;
    // The name filter also matches other operations on the file, so only FileOpen entries are
    // counted.
    for (const auto& line : sim->events("afc.request", name)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("op", "") == "FileOpen") n++;
    }
    return n;
  }
};

// urllib has already taken the headers off the reply, so Content-Type, which holds the part
// boundary, is put back in front for the email parser. urlopen raises on an error status, so this
// script suits only replies that succeed.
constexpr const char* kPartIDs = R"PY(
import email, json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=60) as r:
    head = "Content-Type: %s\r\n\r\n" % r.headers.get("Content-Type")
    msg = email.message_from_bytes(head.encode() + r.read())
print(json.dumps([p.get("Content-Id") for p in msg.get_payload()]))
)PY";

TEST(ThumbBatch, SixtyIdsAreCutToTheFirstFifty) {
  std::string jpeg = jpegBytes("red-blue");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i <= 60; i++) files.emplace_back("DCIM/100APPLE/" + nameOf(i), jpeg);
  rollPhone p(files);
  ASSERT_TRUE(p.w);
  std::string ids;
  for (int i = 1; i <= 60; i++) ids += (i > 1 ? "," : "") + idOf(nameOf(i));
  auto r = runPython(kPartIDs, {p.api->url("/api/thumbs?ids=" + ids)}, p.api->dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(got.is_array()) << r.out;
  ASSERT_EQ(got.size(), 50u);
  // Parts keep the order of the request: got[0] is IMG_0001.JPG and got[49] is IMG_0050.JPG.
  for (int i = 1; i <= 50; i++) EXPECT_EQ(got[i - 1], "<" + idOf(nameOf(i)) + ">");
  // No opens at all shows that the list is cut before any file is read, not after.
  for (int i = 51; i <= 60; i++) EXPECT_EQ(p.opensOf(nameOf(i)), 0u) << nameOf(i);
}

TEST(ThumbBatch, RepeatsBlanksAndIdsNotListedAreLeftOut) {
  std::string jpeg = jpegBytes("red-blue");
  rollPhone p({{"DCIM/100APPLE/" + nameOf(1), jpeg}, {"DCIM/100APPLE/" + nameOf(2), jpeg}});
  ASSERT_TRUE(p.w);
  const std::string a = idOf(nameOf(1)), b = idOf(nameOf(2));
  const std::string cloud = "/PhotoData/CPLAssets/group1/A.JPG";
  // In the second row %20 decodes to a space. Trimming leaves b, two blanks, a and b again, so the
  // result is b then a: the first appearance sets the order. An id that is not listed drops out
  // without failing the others.
  struct tc {
    std::string ids;
    std::vector<std::string> want;  // empty: 404
  } cases[] = {
      {a + "," + a + "," + a, {a}},
      {"%20" + b + "%20,,%20," + a + "," + b, {b, a}},
      {cloud + "," + a, {a}},
      {cloud, {}},
      {idOf("IMG_0404.JPG") + "," + cloud, {}},
  };
  for (const auto& c : cases) {
    // When no id is left the route answers 404 instead of an empty batch, and the Python script
    // would fail on that.
    if (c.want.empty()) {
      EXPECT_EQ(curlStatus(p.api->dir.path(), {p.api->url("/api/thumbs?ids=" + c.ids)}), 404) << c.ids;
      continue;
    }
    auto r = runPython(kPartIDs, {p.api->url("/api/thumbs?ids=" + c.ids)}, p.api->dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = nlohmann::json::parse(r.out, nullptr, false);
    std::vector<std::string> want;
    for (const auto& id : c.want) want.push_back("<" + id + ">");
    EXPECT_EQ(got, nlohmann::json(want)) << c.ids;
  }
  EXPECT_EQ(curlStatus(p.api->dir.path(), {p.api->url("/api/thumb?id=" + cloud)}), 404);
  // These ids must be refused from the listing alone, without any file request to the phone.
  EXPECT_TRUE(p.sim->events("afc.request", "CPLAssets").empty());
  EXPECT_TRUE(p.sim->events("afc.request", "IMG_0404").empty());
}

TEST(ThumbBatch, LivePhotoClipShowsItsStillsThumbnail) {
  // The clips are filler bytes, not video, so a thumbnail for IMG_0007.MOV can only come from the
  // still with the same base name.
  std::string still = jpegBytes("yellow-purple");
  rollPhone p({{"DCIM/100APPLE/IMG_0007.JPG", still},
               {"DCIM/100APPLE/IMG_0007.MOV", std::string(4096, 'x')},
               {"DCIM/100APPLE/IMG_0008.MOV", std::string(4096, 'y')}});
  ASSERT_TRUE(p.w);
  // The body goes to a file and the status to standard output, so the image bytes cannot mix with
  // the code.
  auto get = [&p](const std::string& name, const std::string& extra) {
    std::string out = p.api->dir / "thumb.bin";
    auto r = curl(p.api->dir.path(), {"-o", out, "-w", "%{http_code}", p.api->url("/api/thumb?id=" + idOf(name) + extra)});
    return std::pair{std::atoi(r.out.c_str()), readFile(out)};
  };
  for (const std::string extra : {"", "&lo=1"}) {
    SCOPED_TRACE(extra);
    auto [stillStatus, stillThumb] = get("IMG_0007.JPG", extra);
    // Without this stop, two identical error bodies could pass the comparison below.
    ASSERT_EQ(stillStatus, 200);
    auto [clipStatus, clipThumb] = get("IMG_0007.MOV", extra);
    EXPECT_EQ(clipStatus, 200);
    // Comparing inside EXPECT_TRUE keeps the raw JPEG bytes out of the failure message.
    EXPECT_TRUE(clipThumb == stillThumb);
    // A clip with no still of its own has nothing to show.
    EXPECT_EQ(get("IMG_0008.MOV", extra).first, 404);
  }
}

}  // namespace
}  // namespace lumen
