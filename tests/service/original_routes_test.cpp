// GET /api/original, GET /api/video-remux and POST /api/open against the
// simulated phone, read by curl (ranges, conditional requests), ffprobe and
// ffmpeg (playability), and a Python client that leaves mid-download.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "browse_fixture.h"
#include "media/media_services.h"
#include "media/mp4remux.h"
#include "media/original_cache.h"
#include "media/thumb.h"
#include "service/media_caches.h"
#include "tests/support/wait.h"

namespace lumen {
namespace {

using namespace svctest;

constexpr const char* kRoll = "DCIM/100APPLE/";

// The media of the roll, made once by ffmpeg and ImageMagick.
struct rollFiles {
  std::string jpeg, png, heic, mp4, hevLate, hevFirst;
  rollFiles() {
    tempDir t;
    auto make = [&t](std::vector<std::string> argv, const std::string& out) {
      argv.push_back(t / out);
      auto r = testing::runProcess(argv);
      EXPECT_EQ(r.status, 0) << r.err;
      return readFile(t / out);
    };
    jpeg = make({"convert", "-size", "320x240", "gradient:red-blue"}, "p.jpg");
    png = make({"convert", "-size", "64x48", "gradient:green-white"}, "p.png");
    // An 8-bit source, so the HEIC holds 8-bit HEVC as a phone's does.
    auto src8 = testing::runProcess(
        {"convert", "-size", "128x96", "gradient:orange-navy", "-depth", "8", "PNG24:" + (t / "h.png")});
    EXPECT_EQ(src8.status, 0) << src8.err;
    heic = make({"heif-enc", "-q", "80", (t / "h.png"), "-o"}, "p.heic");
    const std::vector<std::string> src = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc=size=320x240:rate=30", "-t", "2"};
    auto with = [&src](std::vector<std::string> more) {
      auto v = src;
      v.insert(v.end(), more.begin(), more.end());
      return v;
    };
    // ffmpeg writes the movie box after the data unless asked for fast start.
    mp4 = make(with({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mp4"}), "clip.mp4");
    const std::vector<std::string> hevc = {"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hev1"};
    auto h1 = hevc;
    h1.insert(h1.end(), {"-f", "mov"});
    hevLate = make(with(h1), "late.mov");
    auto h2 = hevc;
    h2.insert(h2.end(), {"-movflags", "+faststart", "-f", "mov"});
    hevFirst = make(with(h2), "first.mov");
  }
};

const rollFiles& roll() {
  static const rollFiles r;
  return r;
}

std::vector<std::pair<std::string, std::string>> rollOnPhone() {
  const auto& r = roll();
  return {{std::string(kRoll) + "IMG_0001.JPG", r.jpeg},     {std::string(kRoll) + "IMG_0002.PNG", r.png},
          {std::string(kRoll) + "IMG_0003.MP4", r.mp4},      {std::string(kRoll) + "IMG_0004.MOV", r.hevLate},
          {std::string(kRoll) + "IMG_0005.MOV", r.hevFirst}, {std::string(kRoll) + "IMG_0006.DNG", "II*\0"},
          {std::string(kRoll) + "IMG_0007.HEIC", r.heic},    {std::string(kRoll) + "IMG_0008.MOV", ""},
          {std::string(kRoll) + "notes.txt", "#!/bin/sh\n"}};
}

std::string idOf(const std::string& name) { return "/" + std::string(kRoll) + name; }

// What the system opener was handed. A base of mediaPhone ahead of
// browsePhone, so it is made before the server starts serving.
struct openerLog {
  std::mutex openedMu;
  std::vector<std::string> opened;  // guarded by openedMu
  std::atomic<bool> openFails{false};
  size_t openedCount() {
    std::lock_guard lk(openedMu);
    return opened.size();
  }
};

struct mediaPhone : openerLog, browsePhone {
  explicit mediaPhone(const std::vector<std::pair<std::string, std::string>>& files = rollOnPhone())
      : browsePhone(files, true, 1, "[]", [this](apiServer& a) {
          installSessionOpening(defaultTargetFinders(), mediaLayerServices());
          startMediaCaches(*a.server, a.dir / "cache");
          a.server->media.thumbs->setDevice("00008110-00AA11BB22CC33DD");
          a.server->openFile = [this](const std::string& path) -> Result<> {
            if (openFails.load()) return fail(newError("no desktop here"));
            std::lock_guard lk(openedMu);
            opened.push_back(path);
            return ok();
          };
        }, mediaLayerServices()) {
    if (!w) return;
    int status = 0;
    listing = getJSON("/api/browse", &status);
    EXPECT_EQ(status, 200);
  }
  std::string url(const std::string& route, const std::string& name) const {
    return api->url(route + "?id=" + idOf(name));
  }
  // How many AFC requests named the file.
  size_t requestsFor(const std::string& name) const { return sim->events("afc.request", name).size(); }
  // How often the phone was asked to open the file for reading.
  size_t opensOf(const std::string& name) const {
    size_t n = 0;
    for (const auto& line : sim->events("afc.request", name)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("op", "") == "FileOpen") n++;
    }
    return n;
  }

  nlohmann::json listing;
};

struct fetched {
  int status = 0;
  std::string type;
  std::string body;
  std::string headers;
};

fetched fetch(const mediaPhone& p, const std::string& url, std::vector<std::string> extra = {}) {
  static int seq = 0;
  std::string body = p.api->dir / ("body-" + std::to_string(seq));
  std::string hdrs = p.api->dir / ("hdrs-" + std::to_string(seq++));
  std::vector<std::string> args = {"-D", hdrs, "-o", body, "-w", "%{http_code} %{content_type}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto r = curl(p.api->dir.path(), args);
  fetched f;
  f.status = std::atoi(r.out.c_str());
  if (auto sp = r.out.find(' '); sp != std::string::npos) f.type = r.out.substr(sp + 1);
  f.body = readFile(body);
  f.headers = readFile(hdrs);
  return f;
}

std::string headerOf(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string key = name;
  for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find(key + ": ");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return head.substr(at, head.find('\r', at) - at);
}

TEST(OriginalRoute, VideoRangesComeStraightFromThePhone) {
  mediaPhone p;
  ASSERT_TRUE(p.w);
  const std::string& mp4 = roll().mp4;
  const int64_t n = int64_t(mp4.size());
  struct tc {
    std::string range;
    int status;
    std::string want;
  } cases[] = {
      {"0-1", 206, mp4.substr(0, 2)},
      {"-100", 206, mp4.substr(mp4.size() - 100)},
      {"1000-4999", 206, mp4.substr(1000, 4000)},
      {fmt::format("{}-", n - 10), 206, mp4.substr(mp4.size() - 10)},
      {"", 200, mp4},
      {fmt::format("{}-", n + 5), 416, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    if (!c.range.empty()) extra = {"-r", c.range};
    auto f = fetch(p, p.url("/api/original", "IMG_0003.MP4"), extra);
    EXPECT_EQ(f.status, c.status) << c.range;
    if (c.status == 416) continue;
    EXPECT_EQ(f.type, "video/mp4") << c.range;
    EXPECT_TRUE(f.body == c.want) << c.range << ": " << f.body.size() << " bytes";
    EXPECT_EQ(headerOf(f.headers, "Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(headerOf(f.headers, "Accept-Ranges"), "bytes");
  }
  // Conditional requests go by the file's date on the phone.
  auto first = fetch(p, p.url("/api/original", "IMG_0003.MP4"), {"-r", "0-1"});
  std::string stamp = headerOf(first.headers, "Last-Modified");
  ASSERT_FALSE(stamp.empty()) << first.headers;
  EXPECT_EQ(fetch(p, p.url("/api/original", "IMG_0003.MP4"), {"-H", "If-Modified-Since: " + stamp}).status, 304);
  EXPECT_EQ(fetch(p, p.url("/api/original", "IMG_0003.MP4"),
                  {"-H", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}).status, 200);

  // An independent player reads it through ranges.
  auto probe = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=codec_name,width", "-of", "csv=p=0",
                                    p.url("/api/original", "IMG_0003.MP4")});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "h264,320\n");
  // The video was never copied whole into the original cache.
  EXPECT_EQ(p.server().media.originals->count(), 0u);
}

TEST(OriginalRoute, PicturesFromTheLocalCopyAndOpenFileEvents) {
  mediaPhone p;
  ASSERT_TRUE(p.w);
  auto events = p.server().bus.subscribe();
  auto jpg = fetch(p, p.url("/api/original", "IMG_0001.JPG") + "&prefetch=1");
  EXPECT_EQ(jpg.status, 200);
  EXPECT_EQ(jpg.type, "image/jpeg");
  EXPECT_TRUE(jpg.body == roll().jpeg);
  auto png = fetch(p, p.url("/api/original", "IMG_0002.PNG"), {"-r", "0-7"});
  EXPECT_EQ(png.status, 206);
  EXPECT_EQ(png.type, "image/png");
  EXPECT_TRUE(png.body == roll().png.substr(0, 8));
  // A picture a browser cannot show comes as a JPEG of the same size.
  auto heic = fetch(p, p.url("/api/original", "IMG_0007.HEIC"));
  EXPECT_EQ(heic.status, 200) << heic.body;
  EXPECT_EQ(heic.type, "image/jpeg");
  std::string shown = p.api->dir / "heic.jpg";
  writeFile(shown, heic.body);
  auto dims = testing::runProcess({"identify", "-format", "%m %wx%h", shown});
  EXPECT_EQ(dims.out, "JPEG 128x96") << dims.err;
  // A video of unknown size is read whole and served from the copy.
  auto empty = fetch(p, p.url("/api/original", "IMG_0008.MOV"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.type, "video/quicktime");
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(p.server().media.originals->count(), 4u);
  // A second visit comes from the copy: the phone is not asked again.
  size_t reads = p.opensOf("IMG_0002.PNG");
  EXPECT_GE(reads, 1u);
  EXPECT_TRUE(fetch(p, p.url("/api/original", "IMG_0002.PNG")).body == roll().png);
  EXPECT_EQ(p.opensOf("IMG_0002.PNG"), reads);

  // The prefetched JPEG sent nothing; each download a user waited for sent
  // one "start" (all are under 1 MiB, so no "progress").
  std::map<std::string, nlohmann::json> seen;
  sseEvent ev;
  while (events->pop(Context::background(), std::chrono::milliseconds(0), ev) == eventQueue::popped::event) {
    if (ev.name != "openfile") continue;
    auto j = nlohmann::json::parse(ev.data);
    EXPECT_TRUE(seen.emplace(j.value("id", ""), j).second) << ev.data;
  }
  p.server().bus.unsubscribe(events);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.contains(idOf("IMG_0001.JPG")));
  ASSERT_TRUE(seen.contains(idOf("IMG_0002.PNG")));
  const auto& png0 = seen[idOf("IMG_0002.PNG")];
  EXPECT_EQ(png0["name"], "IMG_0002.PNG");
  EXPECT_EQ(png0["phase"], "start");
  EXPECT_EQ(png0["done"], 0);
  EXPECT_EQ(png0["total"], int64_t(roll().png.size()));
  EXPECT_TRUE(seen.contains(idOf("IMG_0007.HEIC")));
  EXPECT_TRUE(seen.contains(idOf("IMG_0008.MOV")));
}

TEST(OriginalRoute, RefusalsNeverReachThePhone) {
  mediaPhone p;
  ASSERT_TRUE(p.w);
  const std::string cloud = "/PhotoData/CPLAssets/group1/A.JPG";
  const std::string gone = idOf("IMG_9999.JPG");
  struct tc {
    std::string method, route, id;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "/api/original", "", 400, ""},
      {"GET", "/api/original", cloud, 409, "cloud_only"},
      {"GET", "/api/original", gone, 404, ""},
      {"GET", "/api/video-remux", cloud, 409, "cloud_only"},
      {"GET", "/api/video-remux", gone, 404, "item_gone"},
      {"GET", "/api/video-remux", idOf("IMG_0001.JPG"), 415, ""},
      {"POST", "/api/open", cloud, 409, "cloud_only"},
      {"POST", "/api/open", gone, 404, "item_gone"},
      {"POST", "/api/open", idOf("notes.txt"), 404, "item_gone"},  // never listed
      // Listed, but not a type of the media table: never handed to the desktop.
      {"POST", "/api/open", idOf("IMG_0006.DNG"), 415, "unsupported_type"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (c.method == "POST") {
      args = {"-X", "POST", "-d", nlohmann::json{{"id", c.id}}.dump(), p.api->url(c.route)};
    } else {
      args = {p.api->url(c.route + (c.id.empty() ? "" : "?id=" + c.id))};
    }
    auto f = fetch(p, args.back(), std::vector<std::string>(args.begin(), args.end() - 1));
    EXPECT_EQ(f.status, c.status) << c.method << " " << c.route << " " << c.id;
    if (!c.code.empty()) {
      auto j = nlohmann::json::parse(f.body, nullptr, false);
      EXPECT_EQ(j.value("code", ""), c.code) << c.route << " " << f.body;
    }
  }
  EXPECT_EQ(fetch(p, p.api->url("/api/open"), {"-X", "POST", "-d", "{"}).status, 400);
  EXPECT_EQ(p.requestsFor("IMG_9999"), 0u);
  EXPECT_EQ(p.requestsFor("notes.txt"), 0u);
  EXPECT_EQ(p.opensOf("IMG_0006.DNG"), 0u);
  EXPECT_EQ(p.openedCount(), 0u);
}

TEST(OpenRoute, HandsTheLocalCopyToTheSystemOpener) {
  mediaPhone p;
  ASSERT_TRUE(p.w);
  auto f = fetch(p, p.api->url("/api/open"),
                 {"-X", "POST", "-d", nlohmann::json{{"id", idOf("IMG_0001.JPG")}}.dump()});
  ASSERT_EQ(f.status, 200) << f.body;
  auto j = nlohmann::json::parse(f.body, nullptr, false);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["name"], "IMG_0001.JPG");
  EXPECT_EQ(j["size"], int64_t(roll().jpeg.size()));
  {
    std::lock_guard lk(p.openedMu);
    ASSERT_EQ(p.opened.size(), 1u);
    EXPECT_TRUE(p.opened[0].ends_with(".jpg")) << p.opened[0];
    EXPECT_TRUE(readFile(p.opened[0]) == roll().jpeg);
  }

  // A failing opener is a 500 with its reason.
  p.openFails = true;
  auto bad = fetch(p, p.api->url("/api/open"),
                   {"-X", "POST", "-d", nlohmann::json{{"id", idOf("IMG_0002.PNG")}}.dump()});
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("no desktop here"), std::string::npos) << bad.body;
}

// The top-level boxes of an MP4 in order.
std::vector<std::string> topBoxes(const std::string& data) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    uint64_t size = (uint64_t(uint8_t(data[at])) << 24) | (uint64_t(uint8_t(data[at + 1])) << 16) |
                    (uint64_t(uint8_t(data[at + 2])) << 8) | uint64_t(uint8_t(data[at + 3]));
    out.push_back(data.substr(at + 4, 4));
    if (size < 8) break;
    at += size;
  }
  return out;
}

TEST(RemuxRoute, EveryFormPlaysFromTheStart) {
  mediaPhone p;
  ASSERT_TRUE(p.w);
  struct tc {
    std::string name;
    const std::string* bytes;
    std::string codec;
    bool fastStart;  // the movie box lay after the data
  } cases[] = {
      {"IMG_0003.MP4", &roll().mp4, "h264", true},
      {"IMG_0004.MOV", &roll().hevLate, "hevc", true},
      {"IMG_0005.MOV", &roll().hevFirst, "hevc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = fetch(p, p.url("/api/video-remux", c.name));
    ASSERT_EQ(f.status, 200);
    EXPECT_EQ(f.type, "video/mp4");
    ASSERT_EQ(f.body.size(), c.bytes->size());
    auto boxes = topBoxes(f.body);
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(f.body.substr(8, 4) == "qt  ", false);
    EXPECT_EQ(f.body.find("hev1"), std::string::npos);
    if (c.codec == "hevc") {
      EXPECT_EQ(f.body.substr(8, 4), "isom");
      EXPECT_NE(f.body.find("hvc1"), std::string::npos);
    } else {
      EXPECT_EQ(f.body == *c.bytes, !c.fastStart);
    }
    auto tail = fetch(p, p.url("/api/video-remux", c.name), {"-r", "-64"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == f.body.substr(f.body.size() - 64));

    auto probe = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=codec_name", "-of", "csv=p=0", p.url("/api/video-remux", c.name)});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, c.codec + "\n");
    // Every frame decodes from the served bytes.
    auto decode = testing::runProcess(
        {"ffmpeg", "-v", "error", "-i", p.url("/api/video-remux", c.name), "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "");
  }
  // The two files that needed fast start have their plans kept.
  EXPECT_EQ(p.server().media.remuxPlans->size(), 2u);
}

// A client that leaves early ends the phone reads made for it: a video
// much larger than what the client took is read only in part.
TEST(OriginalRoute, ClientThatLeavesStopsThePhoneRead) {
  std::string big(48 << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(i >> 12);
  mediaPhone p({{std::string(kRoll) + "IMG_0100.MOV", big}});
  ASSERT_TRUE(p.w);
  constexpr const char* kLeaver = R"PY(
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=30) as r:
    r.read(256 * 1024)
print("left", flush=True)
)PY";
  auto r = runPython(kLeaver, {p.url("/api/original", "IMG_0100.MOV")}, p.api->dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The request's end is logged once the stream and its read-ahead are gone.
  const std::string done = "HTTP ← GET /api/original";
  ASSERT_TRUE(testing::waitUntil([&p, &done] { return p.log().find(done) != std::string::npos; },
                                 std::chrono::seconds(20), p.api->dir.path()))
      << p.log();
  // Every read the stream made from the phone is in the log with its size.
  const std::string log = p.log();
  int64_t fromPhone = 0;
  for (size_t at = log.find("video: device read"); at != std::string::npos; at = log.find("video: device read", at + 1)) {
    auto got = log.find("got=", at);
    if (got != std::string::npos) fromPhone += std::atoll(log.c_str() + got + 4);
  }
  EXPECT_GT(fromPhone, 0);
  EXPECT_LT(fromPhone, int64_t(big.size()) / 2) << "the phone kept being read after the client left";
}

// The average colour of a 6 by 6 square of a picture file at a share of its
// width and height, read by ImageMagick; "" when it cannot be read.
std::string patchOf(const std::string& path, double fx, double fy) {
  auto dims = testing::runProcess({"identify", "-format", "%w %h", path});
  int w = 0, h = 0;
  if (dims.status != 0 || std::sscanf(dims.out.c_str(), "%d %d", &w, &h) != 2 || w < 6 || h < 6) return "";
  int x = std::clamp(static_cast<int>(w * fx) - 3, 0, w - 6), y = std::clamp(static_cast<int>(h * fy) - 3, 0, h - 6);
  auto r = testing::runProcess({"convert", path, "-crop", fmt::format("6x6+{}+{}", x, y), "-resize", "1x1!", "-format",
                                "%[fx:int(255*r+.5)] %[fx:int(255*g+.5)] %[fx:int(255*b+.5)]", "info:"});
  return r.out;
}

bool colourNear(const std::string& got, int r, int g, int b) {
  int gr = -1, gg = -1, gb = -1;
  if (std::sscanf(got.c_str(), "%d %d %d", &gr, &gg, &gb) != 3) return false;
  return std::abs(gr - r) <= 8 && std::abs(gg - g) <= 8 && std::abs(gb - b) <= 8;
}

// Stills deeper than 8 bits (what heif-enc makes of a 16-bit source: 10-bit
// by default, 12-bit when asked, one with an embedded thumbnail) come out
// of the original, thumbnail and preview routes as JPEGs of the right size
// and colours.
TEST(OriginalRoute, DeepHEICStillsConvertForEveryPictureRoute) {
  tempDir t;
  auto src = testing::runProcess({"convert", "-size", "64x48", "xc:rgb(200,40,90)", "-fill", "rgb(30,160,220)",
                                  "-draw", "rectangle 32,0 63,47", "-depth", "16", "PNG48:" + (t / "deep.png")});
  ASSERT_EQ(src.status, 0) << src.err;
  auto heic = [&t](std::vector<std::string> args, const std::string& out) {
    std::vector<std::string> argv = {"heif-enc", "-q", "90"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-o", t / out, t / "deep.png"});
    auto r = testing::runProcess(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(t / out);
  };
  mediaPhone p({{std::string(kRoll) + "IMG_0101.HEIC", heic({}, "d10.heic")},
                {std::string(kRoll) + "IMG_0102.HEIC", heic({"-b", "12"}, "d12.heic")},
                {std::string(kRoll) + "IMG_0103.HEIC", heic({"-t", "32"}, "d10t.heic")}});
  ASSERT_TRUE(p.w);
  for (const std::string name : {"IMG_0101.HEIC", "IMG_0102.HEIC", "IMG_0103.HEIC"}) {
    struct route {
      std::string path;
      std::string size;  // "" when any size will do
    } routes[] = {{"/api/original", "64x48"}, {"/api/thumb", ""}, {"/api/preview", ""}};
    for (const auto& r : routes) {
      SCOPED_TRACE(name + " " + r.path);
      auto got = fetch(p, p.url(r.path, name));
      ASSERT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(got.type, "image/jpeg");
      std::string shown = p.api->dir / "deep.jpg";
      writeFile(shown, got.body);
      auto dims = testing::runProcess({"identify", "-format", "%m %wx%h", shown});
      EXPECT_EQ(dims.out.substr(0, 5), "JPEG ") << dims.err;
      if (!r.size.empty()) EXPECT_EQ(dims.out, "JPEG " + r.size);
      std::string left = patchOf(shown, 0.2, 0.5), right = patchOf(shown, 0.8, 0.5);
      EXPECT_TRUE(colourNear(left, 200, 40, 90)) << left;
      EXPECT_TRUE(colourNear(right, 30, 160, 220)) << right;
    }
  }
}

}  // namespace
}  // namespace lumen
