// GET /api/browse and GET /api/browse/stream against the simulated phone,
// read by outside clients (curl and a Python event-stream reader).
#include <thread>

#include <gtest/gtest.h>

#include "browse_fixture.h"
#include "service/browse_layer.h"
#include "service/browse_stream.h"
#include "service/listing.h"
#include "tests/support/wait.h"

namespace lumen {
namespace {

using namespace svctest;

// Lists folders of a simulated phone over HTTP, as one JSON reply or as an event stream, and
// checks entries, caching and failures. browsePhone joins the phone, the device worker and the
// server; roll makes the files; getJSON reads the JSON reply, and readStream runs a Python client
// whose output becomes a list of events. Both routes share the cached listings, so countReads,
// which counts the phone's ReadDirectory requests, tells a cached answer from a fresh one. The
// stall and keep-alive limits are process-wide, so tests that change them put them back.
std::vector<std::pair<std::string, std::string>> roll(const std::string& folder, int n, const std::string& ext = "JPG") {
  std::vector<std::pair<std::string, std::string>> files;
  // File i holds 100 + i bytes, so sizes differ and sums can be checked: IMG_0001 has 101 bytes
  // and IMG_0003 has 103.
  for (int i = 1; i <= n; ++i) files.emplace_back(fmt::format("DCIM/{}/IMG_{:04}.{}", folder, i, ext), std::string(100 + i, 'x'));
  return files;
}

// Appends the lists in argument order through a fold over the comma operator.
template <typename... V>
std::vector<std::pair<std::string, std::string>> joined(V... parts) {
  std::vector<std::pair<std::string, std::string>> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

TEST(Browse, NotConnectedIs409) {
  apiServer api;
  // No phone is connected here. The stream route also answers with a plain JSON error and 409,
  // before any event stream begins.
  for (const char* target : {"/api/browse", "/api/browse/stream"}) {
    auto r = curl(api.dir.path(), {"-w", "\n%{http_code}", api.url(target)});
    EXPECT_NE(r.out.find("\"code\":\"not_connected\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n409"), std::string::npos) << r.out;
  }
}

TEST(Browse, PathFormsListTheSameFolder) {
  // With flat set to false the phone is wrapped in folderDevice, so folders are listed one at a
  // time instead of as one camera roll.
  browsePhone p(joined(roll("100APPLE", 3), roll("101APPLE", 2)), false);
  // The fixture's constructor returns early when the simulated device cannot be opened, which
  // leaves both the worker and the server null. Stopping here keeps the test from using them.
  ASSERT_TRUE(p.w);
  struct tc {
    std::string query;
    std::string path;
  } cases[] = {{"", ""}, {"?path=DCIM", "/DCIM"}, {"?path=/DCIM/", "/DCIM"}, {"?path=%20%5CDCIM%20", "/DCIM"}};
  // The last query decodes to a backslash path with blanks around it; the blanks are trimmed and
  // the backslash becomes a slash. Without a path the reply carries an empty one, but the root is
  // still reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    int status = 0;
    auto j = p.getJSON("/api/browse" + c.query, &status);
    ASSERT_EQ(status, 200) << j.dump();
    EXPECT_EQ(j["path"], c.path);
    EXPECT_EQ(j["root"], "/DCIM");
    if (c.path == "/DCIM") {
      ASSERT_EQ(j["dirs"].size(), 2u) << j.dump();
      EXPECT_EQ(j["files"].size(), 0u);
      EXPECT_EQ(j["bytes"], 0);
    }
  }
  int status = 0;
  auto j = p.getJSON("/api/browse?path=/DCIM/100APPLE", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j["files"].size(), 3u);
  EXPECT_EQ(j["photos"], 3);
  EXPECT_EQ(j["bytes"], 101 + 102 + 103);
  EXPECT_EQ(j["parent"], "/DCIM");
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["done"], true);
  // Listing a folder also registers its files with the server, which is how a later request can
  // find one by its path.
  EXPECT_TRUE(lookupFile(p.server(), "/DCIM/100APPLE/IMG_0002.JPG"));
}

TEST(Browse, SecondVisitComesFromTheCacheAndStillResetsTheFolder) {
  browsePhone p(joined(roll("100APPLE", 3), roll("101APPLE", 2)), false);
  ASSERT_TRUE(p.w);
  int status = 0;
  p.getJSON("/api/browse?path=/DCIM/100APPLE", &status);
  ASSERT_EQ(status, 200);
  // Visiting another folder in between replaces the current listing, so the third request has to
  // bring the first folder back.
  p.getJSON("/api/browse?path=/DCIM/101APPLE", &status);
  ASSERT_EQ(status, 200);
  auto j = p.getJSON("/api/browse?path=/DCIM/100APPLE", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j["files"].size(), 3u);
  EXPECT_EQ(p.countReads("/DCIM/100APPLE"), 1u);
  EXPECT_NE(p.log().find("browse path=\"/DCIM/100APPLE\" → 3 entries (layer has 3 objects, cache hit=true)"),
            std::string::npos);
  // Server state is read directly here, so the test takes the same lock as a reader.
  std::shared_lock lk(p.server().mu);
  // The folder in between had 2 files. A count of 3 shows that the cached answer refilled the
  // server's listing and did not just produce a reply.
  EXPECT_EQ(p.server().listing.files.size(), 3u);
  EXPECT_EQ(p.server().session.path, "/DCIM/100APPLE");
}

TEST(Browse, FlatDeviceListsTheWholeCameraRoll) {
  browsePhone p(joined(roll("100APPLE", 3), roll("101APPLE", 2, "MOV")), true);
  ASSERT_TRUE(p.w);
  int status = 0;
  auto j = p.getJSON("/api/browse?path=/DCIM/100APPLE", &status);
  ASSERT_EQ(status, 200) << j.dump();
  // One folder was asked for, but a flat device answers with all 3 photos and 2 videos of both
  // folders.
  EXPECT_EQ(j["files"].size(), 5u);
  EXPECT_EQ(j["photos"], 3);
  EXPECT_EQ(j["videos"], 2);
}

TEST(Browse, DeviceGoneIs502WithItsCode) {
  browsePhone p(roll("100APPLE", 1), false);
  ASSERT_TRUE(p.w);
  // The worker loses its device while the session is still marked as connected. The request
  // therefore gets past the 409 check and fails at the phone, which gives 502.
  testing::connect(*p.w, nullptr);
  int status = 0;
  auto j = p.getJSON("/api/browse?path=/DCIM", &status);
  EXPECT_EQ(status, 502) << j.dump();
  EXPECT_TRUE(j.contains("error"));
  EXPECT_EQ(j.value("code", ""), "session_down") << j.dump();
}

std::vector<sseEventSeen> readStream(browsePhone& p, const std::string& target) {
  // No event count is passed, so the reader leaves only when the server ends the stream.
  auto r = runPython(kSSEReader, {p.api->url(target)}, p.api->dir.path());
  // EXPECT is used because the ASSERT macros need a function that returns void.
  EXPECT_EQ(r.status, 0) << r.err;
  int status = 0;
  auto evs = parseSSELines(r.out, &status);
  EXPECT_EQ(status, 200);
  return evs;
}

size_t entriesIn(const nlohmann::json& payload) { return payload["dirs"].size() + payload["files"].size(); }

TEST(BrowseStream, FirstEntryAloneThenBatchesThenCachedReplay) {
  browsePhone p(roll("100APPLE", 40), false);
  ASSERT_TRUE(p.w);
  auto evs = readStream(p, "/api/browse/stream?path=/DCIM/100APPLE");
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs.front().name, "start");
  EXPECT_EQ(evs.front().data["path"], "/DCIM/100APPLE");
  EXPECT_EQ(evs.front().data["parent"], "/DCIM");
  EXPECT_EQ(evs.back().name, "done");
  EXPECT_EQ(evs.back().data["total"], 40);
  ASSERT_EQ(evs[1].name, "entries");
  // The first entry travels alone so that the client has something to show at once.
  EXPECT_EQ(entriesIn(evs[1].data), 1u);
  size_t sum = 0;
  // Skips the start event in front and the done event at the end. Of the 40 entries, 39 remain
  // after the first, which takes at least three batches of up to 16.
  for (size_t i = 1; i + 1 < evs.size(); ++i) {
    ASSERT_EQ(evs[i].name, "entries");
    EXPECT_LE(entriesIn(evs[i].data), 16u);
    EXPECT_EQ(evs[i].data["done"], false);
    sum += entriesIn(evs[i].data);
  }
  EXPECT_EQ(sum, 40u);
  EXPECT_TRUE(lookupFile(p.server(), "/DCIM/100APPLE/IMG_0040.JPG"));

  // The same folder again: from the cache, one chunk, no second read.
  auto again = readStream(p, "/api/browse/stream");
  ASSERT_EQ(again.size(), 3u);
  // This request named no path, so the stream falls back to the folder that was visited last.
  EXPECT_EQ(again[0].data["path"], "/DCIM/100APPLE");
  // The limit of 16 holds for live reading only; a cached listing of 40 fits into one event.
  EXPECT_EQ(entriesIn(again[1].data), 40u);
  EXPECT_EQ(again[2].data["total"], 40);
  EXPECT_EQ(p.countReads("/DCIM/100APPLE"), 1u);
  EXPECT_NE(p.log().find("entries from cache, pushed to the UI"), std::string::npos);
}

TEST(BrowseStream, CachedReplayInChunksOf200) {
  browsePhone p(roll("100APPLE", 1000), false, 0);
  ASSERT_TRUE(p.w);
  int status = 0;
  // The JSON route fills the cache that the stream then replays.
  p.getJSON("/api/browse?path=/DCIM/100APPLE", &status);
  ASSERT_EQ(status, 200);
  auto evs = readStream(p, "/api/browse/stream?path=/DCIM/100APPLE");
  // 1000 entries in chunks of 200 make 5 events, and start and done bring that to 7.
  ASSERT_EQ(evs.size(), 7u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(entriesIn(evs[i].data), 200u);
  EXPECT_EQ(evs[6].name, "done");
  EXPECT_EQ(evs[6].data["total"], 1000);
}

TEST(BrowseStream, EmptyFolderSendsOneEmptyBatch) {
  // The .keep file only makes the folder exist; it does not appear as an entry.
  browsePhone p({{"DCIM/100APPLE/.keep", ""}}, false);
  ASSERT_TRUE(p.w);
  auto evs = readStream(p, "/api/browse/stream?path=/DCIM/100APPLE");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1].name, "entries");
  // A null would also count as zero entries, so the type is checked separately: the client must
  // receive an array.
  EXPECT_TRUE(evs[1].data["files"].is_array());
  EXPECT_EQ(entriesIn(evs[1].data), 0u);
  EXPECT_EQ(evs[2].name, "done");
  EXPECT_EQ(evs[2].data["total"], 0);
}

TEST(BrowseStream, ChangedFolderStampDropsTheCachedPage) {
  browsePhone p(roll("100APPLE", 2), false);
  ASSERT_TRUE(p.w);
  auto first = readStream(p, "/api/browse/stream?path=/DCIM/100APPLE");
  ASSERT_EQ(first.back().name, "done");
  // A new file changes the folder's stamp.
  writeFile(p.sim->path("media/DCIM/100APPLE/IMG_0099.JPG"), "new");
  // Moves the folder's time an hour ahead, so the stamp differs from the cached one however coarse
  // the file system's clock is.
  std::filesystem::last_write_time(p.sim->path("media/DCIM/100APPLE"),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  auto evs = readStream(p, "/api/browse/stream?path=/DCIM/100APPLE");
  ASSERT_EQ(evs.back().name, "done");
  EXPECT_EQ(evs.back().data["total"], 3);
  // One read for each stamp; the second stream did not use the old page.
  EXPECT_EQ(p.countReads("/DCIM/100APPLE"), 2u);
  EXPECT_NE(p.log().find("invalidate cached listing: path=\"/DCIM/100APPLE\" (layer changed)"), std::string::npos);
}

TEST(BrowseStream, ListingFailureEndsWithFailed) {
  browsePhone p(roll("100APPLE", 2), false);
  ASSERT_TRUE(p.w);
  testing::connect(*p.w, nullptr);
  auto evs = readStream(p, "/api/browse/stream?path=/DCIM/100APPLE");
  // The start event and status 200 have already gone out when the listing fails, so the error
  // arrives as a failed event and no done event follows.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].name, "failed");
  EXPECT_EQ(evs[1].data.value("code", ""), "session_down") << evs[1].data.dump();
  EXPECT_TRUE(evs[1].data.contains("message"));
}

// A reader that follows another reader's listing, which is then cut short,
// lists the folder itself and hands over every entry once.
TEST(BrowseStream, FollowerOfACutShortListingReadsTheFolderItself) {
  browsePhone p(roll("100APPLE", 5), false);
  ASSERT_TRUE(p.w);
  // The test itself claims the folder and plays the first reader, so the call below becomes a
  // follower and does not read the phone yet.
  auto owner = std::make_optional(p.server().listing.listings->claim("/DCIM/100APPLE"));
  ASSERT_TRUE(owner->owns());
  DirEntry early;
  early.Path = early.ID = "/DCIM/100APPLE/IMG_0001.JPG";
  early.Name = "IMG_0001.JPG";
  // Announces 5 entries but records just this one, which leaves the listing unfinished.
  owner->record(5, early);

  std::vector<std::string> seen;
  std::atomic<bool> relayedOne{false};
  // Starts out as an error, so a follower that never stored a result cannot pass for a success.
  Result<listingPage> got = fail(newError("not run"));
  std::jthread follower([&] {
    got = readLayerFor(p.server(), Context::background(), "/DCIM/100APPLE",
                       [&](int, int, const DirEntry& e) -> Result<> {
                         seen.push_back(e.ID);
                         relayedOne = true;
                         relayedOne.notify_all();
                         return ok();
                       });
  });
  // Blocks until the follower has handed on the recorded entry. Were the owner to leave earlier,
  // the follower might read everything itself and the overlap would go untested.
  relayedOne.wait(false);
  owner.reset();  // the owner's client left before its listing ended
  // The follower's thread writes got and seen, so both may be read only after the join.
  follower.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->entries.size(), 5u);
  // One entry was relayed and the folder read yields all 5, IMG_0001 among them; it must not be
  // handed over twice, so 5 calls are expected and not 6.
  ASSERT_EQ(seen.size(), 5u);
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), 5u);
  // The single read is the follower's own, since the owner never asked the phone.
  EXPECT_EQ(p.countReads("/DCIM/100APPLE"), 1u);
}

// Waits until the reader's output holds `what` (or the reader ended).
bool waitForOutput(testing::childProcess& c, const std::string& what) {
  return c.waitForOutput(what, std::chrono::seconds(20));
}

TEST(BrowseStream, TwoStreamsReadThePhoneOnce) {
  // Every file's details cost a round trip, so the listing takes a while.
  browsePhone p(roll("100APPLE", 300), false, 5);
  ASSERT_TRUE(p.w);
  std::string url = p.api->url("/api/browse/stream?path=/DCIM/100APPLE");
  testing::childProcess a({"/usr/bin/python3", "-c", kSSEReader, url});
  // The first entry is sent at once, so seeing it means that the listing has begun and is still
  // running when the second reader joins.
  ASSERT_TRUE(waitForOutput(a, "\"entries\""));
  testing::childProcess b({"/usr/bin/python3", "-c", kSSEReader, url});
  auto ra = a.wait();
  auto rb = b.wait();
  for (auto* r : {&ra, &rb}) {
    auto evs = parseSSELines(r->out);
    ASSERT_FALSE(evs.empty()) << r->err;
    EXPECT_EQ(evs.back().name, "done");
    EXPECT_GE(evs.back().data["total"].get<int>(), 300);
    size_t sum = 0;
    for (const auto& e : evs)
      if (e.name == "entries") sum += entriesIn(e.data);
    // The late reader also gets the entries that were listed before it joined, and neither reader
    // gets one twice.
    EXPECT_EQ(sum, 300u);
  }
  EXPECT_EQ(p.countReads("/DCIM/100APPLE"), 1u);
}

// Connects with a tiny receive window, asks for the stream and never reads.
constexpr const char* kStalledClient = R"PY(
import socket, sys, time
host, port, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
s.connect((host, port))
s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
print("sent", flush=True)
time.sleep(120)
)PY";

TEST(BrowseStream, AClientThatStopsReadingNeverHoldsThePhone) {
  // Long names make every entry large, so the socket fills quickly.
  std::vector<std::pair<std::string, std::string>> files;
  // Each name has 235 zeros, an underscore, 4 digits and the extension, 244 characters in all.
  // Over 9000 files the names alone come to about 2.2 million bytes.
  for (int i = 0; i < 9000; ++i) files.emplace_back(fmt::format("DCIM/100APPLE/{:0>235}_{:04}.JPG", "", i), "x");
  files.emplace_back("DCIM/101APPLE/IMG_0001.JPG", "y");
  browsePhone p(files, false, 0);
  ASSERT_TRUE(p.w);
  // Shortened so that the test need not wait for the usual limit.
  setBrowseStallLimit(std::chrono::milliseconds(300));
  // The client speaks raw HTTP and needs a request target instead of a full address, so the token
  // is added by hand.
  std::string target = "/api/browse/stream?path=/DCIM/100APPLE&t=" + std::string(kToken);
  // This process keeps its connection open and sleeps, so the stream can end only because the
  // server gives up on it.
  testing::childProcess stalled(
      {"/usr/bin/python3", "-c", kStalledClient, "127.0.0.1", std::to_string(p.api->port()), target});
  // The debug log is written in the fixture's folder: each write wakes the wait.
  bool ended = testing::waitUntil(
      [&] { return p.log().find("the client stopped reading; its stream ends") != std::string::npos; },
      std::chrono::seconds(30), p.api->dir.path());
  // Put back before any check, so a failing test does not leave the short limit to others.
  setBrowseStallLimit(std::chrono::seconds(10));
  // Shows at most the last 3000 characters: a log of 10000 is printed from position 7000.
  EXPECT_TRUE(ended) << p.log().substr(p.log().size() > 3000 ? p.log().size() - 3000 : 0);
  // The phone is free for everyone else.
  int status = 0;
  // This folder has not been listed before, so the answer has to come from the phone and would not
  // arrive if the stalled stream still held it.
  auto j = p.getJSON("/api/browse?path=/DCIM/101APPLE", &status);
  EXPECT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["files"].size(), 1u);
}

// A folder the phone is slow to read: the stream keeps its connection alive
// with comments while it waits, then delivers every entry.
TEST(BrowseStream, KeepAlivesWhileThePhoneIsSlow) {
  // The fault holds back the folder read by 400 ms. With a keep-alive every 40 ms there is room
  // for about ten comments; the check asks for only two, which leaves slack for a slow machine.
  browsePhone p(roll("100APPLE", 5), false, 1,
                R"([{"service": "afc", "kind": "stall", "request": "ReadDirectory", "path": "*100APPLE",
                     "delay_ms": 400}])");
  ASSERT_TRUE(p.w);
  setBrowseKeepAlive(std::chrono::milliseconds(40));
  auto evs = readStream(p, "/api/browse/stream?path=/DCIM/100APPLE");
  setBrowseKeepAlive(std::chrono::seconds(10));
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs.front().name, "start");
  EXPECT_EQ(evs.back().name, "done");
  EXPECT_EQ(evs.back().data["total"], 5);
  size_t keepAlives = 0, entries = 0;
  bool beforeFirstEntry = false;
  for (const auto& e : evs) {
    // Comments appear in the event list with a colon before their text, which tells them apart
    // from named events.
    if (e.name == ":keepalive") {
      keepAlives++;
      // A comment seen while no entry has been counted shows that the connection was kept alive
      // during the wait for the phone and not just between batches.
      if (entries == 0) beforeFirstEntry = true;
    }
    if (e.name == "entries") entries += entriesIn(e.data);
  }
  EXPECT_GE(keepAlives, 2u);
  EXPECT_TRUE(beforeFirstEntry);
  EXPECT_EQ(entries, 5u);
}

}  // namespace
}  // namespace lumen
