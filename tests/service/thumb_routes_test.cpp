// GET /api/thumb and GET /api/thumbs against the simulated phone, read by
// curl and by Python's email parser for the multipart batch.
#include <gtest/gtest.h>

#include "browse_fixture.h"
#include "media/media_services.h"
#include "media/thumb.h"

namespace lumen {
namespace {

using namespace svctest;

// Three JPEG photos made by ImageMagick.
std::vector<std::pair<std::string, std::string>> jpegRoll() {
  // The image is written to a temporary folder and read into memory, so nothing on disk has to
  // outlive this function.
  tempDir tmp;
  auto r = testing::runProcess({"convert", "-size", "320x240", "gradient:red-blue", "jpeg:" + (tmp / "p.jpg")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string jpeg = readFile(tmp / "p.jpg");
  std::vector<std::pair<std::string, std::string>> files;
  // One encoded image serves under three names. The four-digit padding gives IMG_0001.JPG to
  // IMG_0003.JPG, which leaves IMG_9999.JPG free as the id of no photo.
  for (int i = 1; i <= 3; ++i) files.emplace_back(fmt::format("DCIM/100APPLE/IMG_{:04}.JPG", i), jpeg);
  return files;
}

// A phone holding the three photos, with a thumbnail cache wired into the server. The ids are read
// back from /api/browse and not built from the file names. When `w` is false the constructor
// returns early and `ids` stays empty, so each test asserts `p.w` before it indexes them.
struct thumbPhone : browsePhone {
  thumbPhone()
      : browsePhone(jpegRoll(), true, 1, "[]", [](apiServer& a) {
          installSessionOpening(defaultTargetFinders(), mediaLayerServices());
          thumbDiskBudget().store(kThumbDiskBudgetInitial);
          a.server->media.thumbs = std::make_shared<thumbCache>(a.server->worker, a.dir / "thumbs");
          a.server->media.thumbs->setDevice("00008110-00AA11BB22CC33DD");
        }, mediaLayerServices()) {
    if (!w) return;
    int status = 0;
    listing = getJSON("/api/browse", &status);
    EXPECT_EQ(status, 200);
    for (const auto& f : listing["files"]) ids.push_back(f["id"]);
  }
  nlohmann::json listing;
  std::vector<std::string> ids;
};

// The email parser needs the boundary, which HTTP sends in a header and not in the body. The
// script therefore puts the response's Content-Type line and a blank line in front of the body
// before parsing. An HTTP error status makes urlopen raise, which shows up as a non-zero exit.
constexpr const char* kMultipartReader = R"PY(
import email, json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=30) as r:
    head = "Content-Type: %s\r\n\r\n" % r.headers.get("Content-Type")
    msg = email.message_from_bytes(head.encode() + r.read())
parts = [{"id": p.get("Content-Id"), "type": p.get_content_type(), "size": len(p.get_payload(decode=True))}
         for p in msg.get_payload()]
print(json.dumps({"multipart": msg.is_multipart(), "parts": parts}))
)PY";

TEST(ThumbRoutes, SingleThumbnailWithETagAndUnknownIdsNeverReachThePhone) {
  thumbPhone p;
  ASSERT_TRUE(p.w);
  ASSERT_FALSE(p.ids.empty());
  std::string id = p.ids[0];
  std::string hdrs = p.api->dir / "headers";
  // The body is thrown away and the headers go to a file, so stdout holds just the -w text, such
  // as "200 image/jpeg".
  auto r = curl(p.api->dir.path(), {"-D", hdrs, "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                                    p.api->url("/api/thumb?id=" + id)});
  ASSERT_EQ(r.out.substr(0, 3), "200") << r.out;
  EXPECT_NE(r.out.find("image/"), std::string::npos);
  std::string head = readFile(hdrs);
  auto at = head.find("ETag: ");
  // Both spellings are six characters long with the colon and space, so the offset below fits
  // either.
  if (at == std::string::npos) at = head.find("etag: ");
  ASSERT_NE(at, std::string::npos) << head;
  // The value runs up to the carriage return and keeps its quotes. For `ETag: "ab"` at 0 the
  // return is at 10, and 10 - 0 - 6 = 4 characters are taken.
  std::string tag = head.substr(at + 6, head.find('\r', at) - at - 6);
  EXPECT_EQ(curlStatus(p.api->dir.path(), {"-H", "If-None-Match: " + tag, p.api->url("/api/thumb?id=" + id)}), 304);

  // A batch list of blanks alone counts as no ids and gets 400, while a well-formed id that is not
  // on the phone gets 404.
  struct tc {
    std::string query;
    int want;
  } cases[] = {{"/api/thumb", 400},
               {"/api/thumb?id=/DCIM/100APPLE/IMG_9999.JPG", 404},
               {"/api/thumbs", 400},
               {"/api/thumbs?ids=%20,%20", 400},
               {"/api/thumbs?ids=" + id + "&poster=1", 400},
               {"/api/thumbs?ids=/DCIM/100APPLE/IMG_9999.JPG", 404}};
  for (const auto& c : cases) EXPECT_EQ(curlStatus(p.api->dir.path(), {p.api->url(c.query)}), c.want) << c.query;
  for (const auto& line : p.sim->events("afc.request")) EXPECT_EQ(line.find("IMG_9999"), std::string::npos) << line;
}

TEST(ThumbRoutes, BatchInRequestOrderWithoutRepeatsOrUnknownIds) {
  thumbPhone p;
  ASSERT_TRUE(p.w);
  ASSERT_GE(p.ids.size(), 3u);
  const auto& a = p.ids[0];
  const auto& b = p.ids[1];
  const auto& c = p.ids[2];
  // Asking for b before a tells request order from listing order. The empty entry, the second b
  // and the unknown id must all drop out, leaving b, a, c.
  std::string list = b + "," + a + ",," + b + ",/DCIM/100APPLE/IMG_9999.JPG," + c;
  auto r = runPython(kMultipartReader, {p.api->url("/api/thumbs?ids=" + list)}, p.api->dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // With exceptions off, bad JSON gives a discarded value, which the next assertion reports along
  // with the raw output.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["multipart"], true);
  std::vector<std::string> got;
  for (const auto& part : j["parts"]) {
    got.push_back(part["id"]);
    EXPECT_GT(part["size"].get<int>(), 0);
    EXPECT_EQ(part["type"].get<std::string>().rfind("image/", 0), 0u);
  }
  std::vector<std::string> want = {"<" + b + ">", "<" + a + ">", "<" + c + ">"};
  EXPECT_EQ(got, want);
}

TEST(PreviewRoute, ScreenPreviewElseThumbnailAndRefusals) {
  thumbPhone p;
  ASSERT_TRUE(p.w);
  ASSERT_FALSE(p.ids.empty());
  // No screen previews: the thumbnail stands in.
  auto r = curl(p.api->dir.path(), {"-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                                    p.api->url("/api/preview?id=" + p.ids[0])});
  EXPECT_EQ(r.out, "200 image/jpeg");
  struct tc {
    std::string query;
    int want;
  } cases[] = {{"/api/preview", 400},
               {"/api/preview?id=/PhotoData/CPLAssets/group1/A.JPG", 409},
               {"/api/preview?id=/DCIM/100APPLE/IMG_9999.JPG", 404}};
  for (const auto& c : cases) EXPECT_EQ(curlStatus(p.api->dir.path(), {p.api->url(c.query)}), c.want) << c.query;
  // The 404 has to be decided without asking the phone for the file.
  for (const auto& line : p.sim->events("afc.request")) EXPECT_EQ(line.find("IMG_9999"), std::string::npos) << line;
}

}  // namespace
}  // namespace lumen
