// Files read one after another with the next ones announced: their requests
// go out while the current file's data arrive, replies are taken in order,
// and each file still comes out whole and alone: longer or shorter than
// listed, refused by the phone, interleaved with other requests, announced
// and never read, or cut off by a dropped link.
#include <gtest/gtest.h>

#include <random>

#include "afc_sim_support.h"
#include "frame/errcode.h"
#include "protocol/afc.h"

namespace lumen {
namespace {

using testing::addFault;
using testing::simAFC;
using testing::simEvents;
using testing::startSim;

std::string pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

constexpr int64_t kChunk = 4096;

// A file under the phone's media root.
void put(const testing::SimPhone& sim, const std::string& rel, const std::string& bytes) {
  sim.writeFile("media/" + rel, bytes);
}

// Streams `path` from 0 into a string; the error when the read failed.
Result<std::string> stream(afcClient& c, const std::string& path, std::string* partial = nullptr) {
  std::string got;
  auto r = c.streamPath(path, 0, kChunk, [&](std::span<const uint8_t> b) -> Result<> {
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    return ok();
  }, true);
  if (partial) *partial = got;
  if (!r) return fail(r.error());
  return got;
}

std::unique_ptr<afcClient> openClient() {
  auto c = simAFC();
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

TEST(AFCReadAhead, AnnouncedFilesArriveWholeInOrderWithNoRequestToSpare) {
  auto sim = startSim();
  // Sizes around the read chunk, a file of several chunks, and an empty one.
  const std::vector<size_t> sizes = {3000, 1, kChunk, kChunk + 1, 5 * kChunk + 7, 0, 20000, 700};
  std::vector<afcAheadFile> files;
  std::vector<std::string> bodies;
  for (size_t i = 0; i < sizes.size(); i++) {
    bodies.push_back(pattern(sizes[i], static_cast<uint32_t>(i + 1)));
    put(*sim, "f" + std::to_string(i), bodies.back());
    files.push_back({"/f" + std::to_string(i), static_cast<int64_t>(sizes[i])});
  }
  auto c = openClient();
  ASSERT_TRUE(c);
  c->setReadAhead(files);
  uint64_t want = 0;
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(files[i].path);
    auto got = stream(*c, files[i].path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == bodies[i]);
    // The next file's requests already went out while this one streamed.
    if (i == 0) {
      EXPECT_GT(c->aheadInFlight(), 0u);
    }
    // Open, the data reads, the one read that finds the end, and the close.
    // An empty file has no listed data: its reads go two at a time.
    want += sizes[i] == 0 ? 4 : (sizes[i] + kChunk - 1) / kChunk + 3;
  }
  EXPECT_EQ(c->packetNum(), want);
  EXPECT_EQ(c->aheadInFlight(), 0u);
  EXPECT_FALSE(c->dead());
}

TEST(AFCReadAhead, FilesLongerOrShorterThanListedReadToTheirRealEnd) {
  auto sim = startSim();
  struct row {
    std::string name;
    size_t real;
    int64_t listed;
  };
  const std::vector<row> rows = {
      {"grown", 5000, 3000}, {"shrunk", 2000, 6000}, {"grown-past-a-chunk", 3 * kChunk, kChunk}, {"same", 900, 900}};
  std::vector<afcAheadFile> files;
  for (size_t i = 0; i < rows.size(); i++) {
    put(*sim, rows[i].name, pattern(rows[i].real, static_cast<uint32_t>(i + 7)));
    files.push_back({"/" + rows[i].name, rows[i].listed});
  }
  auto c = openClient();
  ASSERT_TRUE(c);
  c->setReadAhead(files);
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].name);
    auto got = stream(*c, files[i].path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == pattern(rows[i].real, static_cast<uint32_t>(i + 7)));
  }
  EXPECT_FALSE(c->dead());
}

TEST(AFCReadAhead, ARefusedOpenFailsOnlyThatFile) {
  auto sim = startSim();
  for (auto n : {"a", "b", "c"}) put(*sim, n, pattern(2500, n[0]));
  ASSERT_TRUE(addFault(*sim, {{"service", "afc"}, {"kind", "status"}, {"request", "FileOpen"}, {"path", "b"},
                            {"code", 8}, {"times", 1}})
                  .value("ok", false));
  auto c = openClient();
  ASSERT_TRUE(c);
  std::vector<afcAheadFile> files = {{"/a", 2500}, {"/b", 2500}, {"/c", 2500}};
  c->setReadAhead(files);
  auto a = stream(*c, "/a");
  ASSERT_TRUE(a) << a.error().text();
  auto b = stream(*c, "/b");
  ASSERT_FALSE(b);
  EXPECT_NE(as<afcStatusError>(b.error()), nullptr) << b.error().text();
  // The refusal names the file, as an open on its own does.
  EXPECT_TRUE(b.error().text().starts_with("opening /b: ")) << b.error().text();
  EXPECT_FALSE(c->dead());
  auto cc = stream(*c, "/c");
  ASSERT_TRUE(cc) << cc.error().text();
  EXPECT_TRUE(*cc == pattern(2500, 'c'));
  // Asked again, the file opens.
  auto again = stream(*c, "/b");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again == pattern(2500, 'b'));
}

TEST(AFCReadAhead, OtherRequestsBetweenFilesKeepTheConnectionInStep) {
  auto sim = startSim();
  for (auto n : {"a", "b", "c"}) put(*sim, n, pattern(3 * kChunk, n[0]));
  auto c = openClient();
  ASSERT_TRUE(c);
  std::vector<afcAheadFile> files = {{"/a", 3 * kChunk}, {"/b", 3 * kChunk}, {"/c", 3 * kChunk}};
  c->setReadAhead(files);
  ASSERT_TRUE(stream(*c, "/a"));
  ASSERT_GT(c->aheadInFlight(), 0u);
  // A stat and a listing take the read-ahead's replies that come first.
  auto st = c->stat("/c");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Size, 3 * kChunk);
  auto names = c->readDirNames("/");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(names->size(), 3u);
  auto b = stream(*c, "/b");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(*b == pattern(3 * kChunk, 'b'));
  // A file read from an offset is not the announced one: it reads on its own.
  std::string tail;
  ASSERT_TRUE(c->streamPath("/c", 100, kChunk, [&](std::span<const uint8_t> d) -> Result<> {
    tail.append(reinterpret_cast<const char*>(d.data()), d.size());
    return ok();
  }, true));
  EXPECT_TRUE(tail == pattern(3 * kChunk, 'c').substr(100));
  EXPECT_FALSE(c->dead());
}

TEST(AFCReadAhead, FilesAnnouncedAndNeverReadAreClosed) {
  auto sim = startSim();
  for (int i = 0; i < 12; i++) put(*sim, "f" + std::to_string(i), pattern(1000, i));
  auto c = openClient();
  ASSERT_TRUE(c);
  // Each round announces eight files and reads only the first; the next
  // round's list, three files on, gives up the two it skips.
  for (int round = 0; round < 40; round++) {
    std::vector<afcAheadFile> files;
    for (int k = 0; k < 8; k++) files.push_back({"/f" + std::to_string((3 * round + k) % 12), 1000});
    c->setReadAhead(files);
    auto got = stream(*c, files.front().path);
    ASSERT_TRUE(got) << round << ": " << got.error().text();
    EXPECT_TRUE(*got == pattern(1000, (3 * round) % 12));
  }
  c->setReadAhead({});
  auto st = c->stat("/f0");
  ASSERT_TRUE(st) << st.error().text();
  c->close();
  ASSERT_TRUE(sim->waitForEvent("afc.disconnect", std::chrono::seconds(10)));
  auto ends = simEvents(*sim, "afc.disconnect");
  ASSERT_EQ(ends.size(), 1u);
  // Every handle the client opened, it closed.
  EXPECT_EQ(ends[0]["requests"].value("FileOpen", 0), ends[0]["requests"].value("FileClose", 0)) << ends[0].dump();
  EXPECT_TRUE(simEvents(*sim, "afc.handle_limit").empty());
}

TEST(AFCReadAhead, ADroppedLinkHandsOverWhatArrivedOfTheStreamedFile) {
  auto sim = startSim();
  for (auto n : {"a", "b", "c"}) put(*sim, n, pattern(3 * kChunk, n[0]));
  ASSERT_TRUE(addFault(*sim, {{"service", "afc"}, {"kind", "drop_read_after_bytes"}, {"path", "b"}, {"bytes", 5000},
                            {"times", 1}})
                  .value("ok", false));
  auto c = openClient();
  ASSERT_TRUE(c);
  std::vector<afcAheadFile> files = {{"/a", 3 * kChunk}, {"/b", 3 * kChunk}, {"/c", 3 * kChunk}};
  c->setReadAhead(files);
  auto a = stream(*c, "/a");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(*a == pattern(3 * kChunk, 'a'));
  std::string partial;
  auto b = stream(*c, "/b", &partial);
  ASSERT_FALSE(b);
  EXPECT_TRUE(is(b.error(), errSessionDown())) << b.error().text();
  // The bytes before the break are the file's first bytes, and no others.
  EXPECT_EQ(partial.size(), 5000u) << b.error().text();
  EXPECT_TRUE(pattern(3 * kChunk, 'b').starts_with(partial));
  EXPECT_TRUE(c->dead());
  auto cc = stream(*c, "/c");
  ASSERT_FALSE(cc);
  EXPECT_TRUE(is(cc.error(), errSessionDown()));
}

}  // namespace
}  // namespace lumen
