// GET /api/video-preview and its stop route against the simulated phone:
// movies made by ffmpeg (1080p and small HEVC, H.264, 10-bit HEVC), the
// stream read by ffprobe's motion-JPEG demuxer and by curl, refusals, the
// stop route, a client that leaves and the phone's disconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "../media/movie_fixtures.h"
#include "browse_fixture.h"
#include "service/device_session.h"
#include "tests/support/wait.h"

namespace lumen {
namespace {

using namespace svctest;

std::string encodeMovie(const std::string& name, const std::string& src, const std::string& frames,
                        std::vector<std::string> codec) {
  return lumen::testing::fixture(name, [&](const std::string& tmp) {
    std::vector<std::string> a = {"-f", "lavfi", "-i", src, "-frames:v", frames};
    a.insert(a.end(), codec.begin(), codec.end());
    a.insert(a.end(), {"-f", "mov", tmp});
    return lumen::testing::ffmpeg(a);
  });
}

std::vector<std::string> x265(const std::string& pixFmt) {
  return {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1",
          "-pix_fmt", pixFmt};
}

// The phone's camera roll: a second of 1080p HEVC, ten seconds of small
// HEVC, an H.264 clip, a 10-bit HEVC clip and a photo.
std::vector<std::pair<std::string, std::string>> clips() {
  using lumen::testing::readFileText;
  std::vector<std::pair<std::string, std::string>> files = {
      {"DCIM/100APPLE/IMG_0001.MOV",
       readFileText(encodeMovie("live-1080p.mov", "testsrc2=size=1920x1080:rate=24", "24", x265("yuv420p")))},
      {"DCIM/100APPLE/IMG_0002.MOV",
       readFileText(encodeMovie("live-long.mov", "testsrc=size=320x240:rate=24", "240", x265("yuv420p")))},
      {"DCIM/100APPLE/IMG_0003.MOV",
       readFileText(encodeMovie("live-h264.mov", "testsrc=size=160x96:rate=24", "12",
                                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}))},
      {"DCIM/100APPLE/IMG_0004.MOV",
       readFileText(encodeMovie("live-10bit.mov", "testsrc=size=160x96:rate=24", "12", x265("yuv420p10le")))},
  };
  tempDir tmp;
  auto r = testing::runProcess({"convert", "-size", "64x48", "gradient:red-blue", "jpeg:" + (tmp / "p.jpg")});
  EXPECT_EQ(r.status, 0) << r.err;
  files.emplace_back("DCIM/100APPLE/IMG_0005.JPG", readFile(tmp / "p.jpg"));
  return files;
}

struct previewPhone : browsePhone {
  explicit previewPhone(const std::vector<std::pair<std::string, std::string>>& files = clips())
      : browsePhone(files, true) {
    if (!w) return;
    int status = 0;
    auto listing = getJSON("/api/browse", &status);
    EXPECT_EQ(status, 200);
    for (const auto& f : listing["files"]) {
      std::string id = f["id"];
      ids[id.substr(id.rfind('/') + 1)] = id;
    }
  }
  std::string previewURL(const std::string& name) { return api->url("/api/video-preview?id=" + ids[name]); }
  size_t running(const std::string& name) { return server().media.previewStops.running(ids[name]); }

  std::map<std::string, std::string> ids;  // by file name
};

// Waits until `cond` holds, waking whenever the server's folder changes (the
// debug log, the clients' output).
bool eventually(previewPhone& p, const std::function<bool()>& cond) {
  return lumen::testing::waitUntil(cond, std::chrono::seconds(30), p.api->dir.path());
}

// curl reading a preview as it comes.
std::unique_ptr<testing::childProcess> startReader(previewPhone& p, const std::string& name) {
  return std::make_unique<testing::childProcess>(
      std::vector<std::string>{"curl", "-s", "-N", "--max-time", "60", p.previewURL(name)});
}

TEST(VideoPreview, FFmpegReadsA1080pPreview) {
  previewPhone p;
  ASSERT_TRUE(p.w);
  ASSERT_EQ(p.ids.size(), 5u);
  auto r = testing::runProcess(
      {"ffprobe", "-v", "error", "-f", "mpjpeg", "-show_entries", "frame=width,height", "-of", "csv=p=0",
       p.previewURL("IMG_0001.MOV")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  int frames = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line, "540,304") << "frame " << frames;
    frames++;
  }
  // A slow machine drops late pictures but never all of them.
  EXPECT_GE(frames, 1);
  EXPECT_LE(frames, 24);
  std::string log = p.log();
  EXPECT_NE(log.find("1920x1080, 24 samples, timescale"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("frames {} of 24 pictures", frames)), std::string::npos) << log;
  EXPECT_EQ(p.running("IMG_0001.MOV"), 0u);

  // The wire format itself, as curl receives it.
  std::string hdrs = p.api->dir / "headers";
  auto c = curl(p.api->dir.path(), {"-D", hdrs, p.previewURL("IMG_0001.MOV")});
  std::string head = readFile(hdrs);
  EXPECT_NE(head.find("Content-Type: multipart/x-mixed-replace; boundary=hevcpreview\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.out.rfind("--hevcpreview\r\nContent-Type: image/jpeg\r\nContent-Length: ", 0), 0u);
  EXPECT_EQ(c.out.find("--hevcpreview--"), std::string::npos);
  EXPECT_EQ(c.out.substr(c.out.size() - 4), std::string("\xff\xd9\r\n"));

  // The same stream over HTTP/2 (prior knowledge).
  auto h2 = curl(p.api->dir.path(), {"--http2-prior-knowledge", "-w", "%{http_version}", p.previewURL("IMG_0001.MOV")});
  EXPECT_EQ(h2.out.rfind("--hevcpreview\r\nContent-Type: image/jpeg\r\n", 0), 0u);
  EXPECT_EQ(h2.out.substr(h2.out.size() - 5), std::string("\xff\xd9\r\n2"));
}

TEST(VideoPreview, RefusalsBeforeStreaming) {
  previewPhone p;
  ASSERT_TRUE(p.w);
  struct tc {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/video-preview?id=" + p.ids["IMG_0003.MOV"], 415, "not a HEVC video\n"},
      {"GET", "/api/video-preview?id=" + p.ids["IMG_0004.MOV"], 415, "this HEVC profile needs the system player\n"},
      {"GET", "/api/video-preview?id=" + p.ids["IMG_0005.JPG"], 400, "not a video\n"},
      {"GET", "/api/video-preview?id=/DCIM/100APPLE/IMG_9999.MOV", 404,
       "that item no longer exists; reopen the folder\n"},
      {"GET", "/api/video-preview", 404, "that item no longer exists; reopen the folder\n"},
      {"GET", "/api/video-preview?id=/PhotoData/CPLAssets/group1/AB.MOV", 409, ""},
      {"POST", "/api/video-preview/stop", 400, "missing id\n"},
      {"POST", "/api/video-preview/stop?id=" + p.ids["IMG_0002.MOV"], 204, ""},
  };
  for (const auto& c : cases) {
    auto r = curl(p.api->dir.path(), {"-X", c.method, "-w", "\n%{http_code}", p.api->url(c.target)});
    auto cut = r.out.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << c.target;
    EXPECT_EQ(r.out.substr(cut + 1), std::to_string(c.status)) << c.method << " " << c.target;
    std::string body = r.out.substr(0, cut);
    if (c.status == 409) {
      auto j = nlohmann::json::parse(body, nullptr, false);
      EXPECT_EQ(j.value("code", ""), "cloud_only") << body;
    } else {
      EXPECT_EQ(body, c.body) << c.method << " " << c.target;
    }
  }
  std::string log = p.log();
  EXPECT_NE(log.find("needs the system player: "), std::string::npos) << log;
  EXPECT_EQ(log.find("stopped by client"), std::string::npos) << log;
  for (const auto& line : p.sim->events("afc.request")) {
    EXPECT_EQ(line.find("IMG_9999"), std::string::npos) << line;
    EXPECT_EQ(line.find("CPLAssets"), std::string::npos) << line;
  }
}

TEST(VideoPreview, StopEndsEveryStreamOfTheItem) {
  previewPhone p;
  ASSERT_TRUE(p.w);
  auto a = startReader(p, "IMG_0002.MOV");
  auto b = startReader(p, "IMG_0002.MOV");
  ASSERT_TRUE(eventually(p, [&] { return p.running("IMG_0002.MOV") == 2 && !a->out().empty() && !b->out().empty(); }));
  EXPECT_EQ(curlStatus(p.api->dir.path(), {"-X", "POST", p.api->url("/api/video-preview/stop?id=" + p.ids["IMG_0002.MOV"])}),
            204);
  // Both streams end as a whole: their transfers finish without an error.
  auto ra = a->wait();
  auto rb = b->wait();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(p.running("IMG_0002.MOV"), 0u);
  EXPECT_NE(p.log().find("video preview: " + p.ids["IMG_0002.MOV"] + " stopped by client (2 stream)"),
            std::string::npos);
  // Ten seconds of video were not played out.
  EXPECT_EQ(p.log().find("frames 120 of"), std::string::npos);
}

TEST(VideoPreview, AClientThatLeavesEndsItsPreview) {
  previewPhone p;
  ASSERT_TRUE(p.w);
  auto a = startReader(p, "IMG_0002.MOV");
  ASSERT_TRUE(eventually(p, [&] { return p.running("IMG_0002.MOV") == 1 && !a->out().empty(); }));
  a->signal(SIGKILL);
  a->wait();
  ASSERT_TRUE(eventually(p, [&] { return p.running("IMG_0002.MOV") == 0; }));
  // It ended with the client, long before the ten seconds of video.
  EXPECT_EQ(p.log().find("frames 240 of"), std::string::npos) << p.log();
  EXPECT_NE(p.log().find("video preview: " + p.ids["IMG_0002.MOV"] + " done in "), std::string::npos) << p.log();
}

// A client that asks for a preview and never reads it (a tiny receive
// buffer, so once the kernel's buffers are full the server's writes wait on
// it); it stays until killed.
constexpr const char* kStalledReader = R"PY(
import socket, sys, time
port, target = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
s.connect(("127.0.0.1", port))
s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, port)).encode())
print("asked from %d" % s.getsockname()[1], flush=True)
time.sleep(600)
)PY";

TEST(VideoPreview, AClientThatNeverReadsHoldsUpNoOtherReader) {
  previewPhone p;
  ASSERT_TRUE(p.w);
  std::string script = p.api->dir / "stalled.py";
  writeFile(script, kStalledReader);
  std::string target = "/api/video-preview?id=" + p.ids["IMG_0002.MOV"] + "&t=" + kToken;
  testing::childProcess stalled({"/usr/bin/python3", script, std::to_string(p.api->port()), target});
  ASSERT_TRUE(eventually(p, [&] { return p.running("IMG_0002.MOV") == 1; }));

  // Meanwhile another preview reads the phone to its end, and browsing answers.
  auto r = testing::runProcess(
      {"ffprobe", "-v", "error", "-f", "mpjpeg", "-show_entries", "frame=width", "-of", "csv=p=0",
       p.previewURL("IMG_0001.MOV")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  int status = 0;
  p.getJSON("/api/browse", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(p.running("IMG_0002.MOV"), 1u);

  // The unread preview ends with its client.
  stalled.signal(SIGKILL);
  stalled.wait();
  EXPECT_TRUE(eventually(p, [&] { return p.running("IMG_0002.MOV") == 0; }));
}

TEST(VideoPreview, TheDisconnectEndsRunningPreviews) {
  previewPhone p;
  ASSERT_TRUE(p.w);
  auto a = startReader(p, "IMG_0002.MOV");
  ASSERT_TRUE(eventually(p, [&] { return p.running("IMG_0002.MOV") == 1 && !a->out().empty(); }));
  disconnectDevice(p.server());
  auto r = a->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.running("IMG_0002.MOV"), 0u);
}

// Five seconds of noise at 480x360: every preview picture is a JPEG of
// about 100 KB, so a client that does not read fills the server's socket
// buffer within a second or two and the next frame write waits on it.
std::vector<std::pair<std::string, std::string>> noisyClip() {
  std::string movie = lumen::testing::fixture("live-noise.mov", [](const std::string& tmp) {
    std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=size=480x360:rate=24", "-vf", "noise=alls=60:allf=t",
                                  "-frames:v", "120"};
    auto codec = x265("yuv420p");
    a.insert(a.end(), codec.begin(), codec.end());
    a.insert(a.end(), {"-f", "mov", tmp});
    return lumen::testing::ffmpeg(a);
  });
  return {{"DCIM/100APPLE/IMG_0002.MOV", lumen::testing::readFileText(movie)}};
}

// Whether the server's side of the connection from `clientPort` has its
// send buffer full (the kernel's own view, from `ss`): the bytes queued
// have reached the buffer's size, so a send takes nothing more, and the
// socket reports itself writable again only once the client has read a
// third of it.
bool serverSendBufferFull(int serverPort, int clientPort) {
  auto r = testing::runProcess({"ss", "-tmnH", "state", "established",
                                fmt::format("( sport = :{} and dport = :{} )", serverPort, clientPort)});
  auto at = r.out.find("skmem:(");
  if (r.status != 0 || at == std::string::npos) return false;
  std::string mem = r.out.substr(at + 7, r.out.find(')', at) - at - 7);
  int64_t queued = -1, size = -1;
  std::istringstream fields(mem);
  for (std::string f; std::getline(fields, f, ',');) {
    if (f.rfind("tb", 0) == 0) size = std::atoll(f.c_str() + 2);
    else if (f.rfind("w", 0) == 0) queued = std::atoll(f.c_str() + 1);
  }
  return size > 0 && queued >= size;
}

// A preview whose frame write waits on a client that has stopped reading
// still ends at once with a stop, the phone's disconnect or the server's
// close: the preview ends, its phone read ends and the route returns.
TEST(VideoPreview, AnEndInterruptsAFrameWriteBlockedOnAClient) {
  struct tc {
    std::string name;
    std::function<void(previewPhone&)> end;
  } cases[] = {
      {"stop",
       [](previewPhone& p) {
         EXPECT_EQ(curlStatus(p.api->dir.path(),
                              {"-X", "POST", p.api->url("/api/video-preview/stop?id=" + p.ids["IMG_0002.MOV"])}),
                   204);
       }},
      {"disconnect", [](previewPhone& p) { disconnectDevice(p.server()); }},
      {"server close", [](previewPhone& p) { p.api->http->close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    previewPhone p(noisyClip());
    ASSERT_TRUE(p.w);
    std::string script = p.api->dir / "stalled.py";
    writeFile(script, kStalledReader);
    std::string target = "/api/video-preview?id=" + p.ids["IMG_0002.MOV"] + "&t=" + kToken;
    testing::childProcess stalled({"/usr/bin/python3", script, std::to_string(p.api->port()), target});
    ASSERT_TRUE(stalled.waitForOutput("\n", std::chrono::seconds(30)));
    const int clientPort = std::atoi(stalled.out().c_str() + stalled.out().rfind(' ') + 1);
    ASSERT_TRUE(eventually(p, [&] { return p.running("IMG_0002.MOV") == 1; }));
    // The kernel's socket state is no file event: it is checked again on
    // every change in the server's folder (the preview logs as it goes) and
    // at the wait's own regular look. A loaded machine under a thread
    // checker fills it slowly.
    ASSERT_TRUE(testing::waitUntil([&] { return serverSendBufferFull(p.api->port(), clientPort); },
                                   std::chrono::minutes(2), p.api->dir.path()));
    EXPECT_EQ(p.log().find("HTTP ← GET /api/video-preview"), std::string::npos);

    c.end(p);
    // The route returns only once the movie's stream and its read-ahead on
    // the phone are gone.
    EXPECT_TRUE(eventually(p, [&] { return p.log().find("HTTP ← GET /api/video-preview 200") != std::string::npos; }))
        << p.log();
    EXPECT_NE(p.log().find("video preview: " + p.ids["IMG_0002.MOV"] + " done in "), std::string::npos);
    EXPECT_EQ(p.running("IMG_0002.MOV"), 0u);
    // The client never read, so it was never the one that ended the stream.
    EXPECT_TRUE(stalled.running());
    stalled.signal(SIGKILL);
    stalled.wait();
  }
}

}  // namespace
}  // namespace lumen
