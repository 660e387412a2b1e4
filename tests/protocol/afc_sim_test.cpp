// The AFC client against the simulated phone: listings, pipelined stats,
// reads from an offset, both end-of-file styles, page batches, and the faults
// the phone can show (wrong packet number, bad magic, short header, an absurd
// length, a stall, a drop mid-read). Ends with a whole camera roll read back
// byte-exact and compared with cmp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "afc_sim_support.h"
#include "frame/clock.h"
#include "frame/errcode.h"
#include "protocol/afc.h"

namespace lumen {
namespace {

using testing::simAFC;
using testing::plainPhone;
using testing::SimPhone;
using testing::startSim;

// The generator is seeded, so the same length and seed give the same bytes on every run and a
// failure can be repeated. The varied content also makes a shifted, swapped or repeated chunk show
// up as a mismatch, which one repeated character would hide.
std::string pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Builds a scenario with a single plain phone whose "afc" settings are the given object. The
// braces around phone make a one-element array, because "phones" is a list.
nlohmann::json scenarioWith(const std::string& media, nlohmann::json afc) {
  auto phone = plainPhone(media);
  phone["afc"] = std::move(afc);
  return {{"phones", {phone}}};
}

// Each test gets its own fixture object and so its own simulator and media folder. Starting the
// simulator also points the multiplexer address at it, so a client has to be opened after sim
// exists.
class AFCSim : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. A failed connection gives null, so each caller asserts the pointer before
  // using it.
  std::unique_ptr<afcClient> open(Clock* clock = nullptr) {
    auto c = simAFC(clock);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<SimPhone> sim = startSim();
};

TEST_F(AFCSim, ListsAFolderWithAttributes) {
  sim->writeFile("media/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
  sim->writeFile("media/DCIM/100APPLE/IMG_0002.MOV", std::string(1000, 'm'));
  std::filesystem::create_directories(sim->path("media") + "/DCIM/100APPLE/sub");
  auto c = open();
  ASSERT_TRUE(c);
  auto entries = c->readDir("/DCIM/100APPLE");
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);  // "." and ".." are left out
  EXPECT_EQ((*entries)[0].Name, "IMG_0001.JPG");
  EXPECT_EQ((*entries)[0].Size, 4);
  EXPECT_FALSE((*entries)[0].IsDir);
  // A default time would mean that the attributes were never filled in, only the name.
  EXPECT_NE((*entries)[0].ModTime, afcTime{});
  EXPECT_EQ((*entries)[1].Name, "IMG_0002.MOV");
  EXPECT_EQ((*entries)[1].Size, 1000);
  EXPECT_EQ((*entries)[2].Name, "sub");
  EXPECT_TRUE((*entries)[2].IsDir);

  // The root path has no last component, so its entry is a folder with an empty name.
  auto root = c->stat("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->IsDir);
  EXPECT_EQ(root->Name, "");
}

// File i holds i + 1 bytes, so a reply matched to the wrong name gives a wrong size, and no
// existing file can be mistaken for a missing one by having size 0. Index 13 is never written,
// which puts the refusal in the middle of the pipeline, with replies still to come after it.
TEST_F(AFCSim, TwentyFourStatsInOneWriteWithOneMissingPath) {
  std::vector<std::string> names;
  for (int i = 0; i < 24; i++) {
    names.push_back(fmt::format("IMG_{:04}.JPG", i));
    if (i != 13) sim->writeFile("media/DCIM/100APPLE/" + names.back(), std::string(i + 1, 'x'));
  }
  auto c = open();
  ASSERT_TRUE(c);
  std::vector<afcEntry> out;
  ASSERT_TRUE(c->statBlock("/DCIM/100APPLE", names, out));
  ASSERT_EQ(out.size(), 24u);
  for (int i = 0; i < 24; i++) {
    EXPECT_EQ(out[i].Name, names[i]);
    if (i == 13) {
      afcEntry zero;
      zero.Name = names[i];
      EXPECT_EQ(out[i], zero) << "the missing path keeps zero attributes";
    } else {
      EXPECT_EQ(out[i].Size, i + 1);
      EXPECT_NE(out[i].ModTime, afcTime{});
    }
  }
  EXPECT_FALSE(c->dead());
  // One packet per name, the missing one included: 24 names on a new connection end at number 24.
  EXPECT_EQ(c->packetNum(), 24u);
  // The connection is in step: the next single request carries 25 and works.
  auto e = c->statEntry("/DCIM/100APPLE", names[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, names[0]);
  EXPECT_EQ(c->packetNum(), 25u);
}

// The same five paths are asked for one at a time and then with a width of 3, which does not
// divide five evenly. /f2 is missing and /f0 is an existing but empty file, so both kinds of zero
// size are covered.
TEST_F(AFCSim, OneStatAtATimeGivesTheSameAnswers) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; i++) {
    paths.push_back(fmt::format("/f{}", i));
    if (i != 2) sim->writeFile("media/" + paths.back().substr(1), std::string(i, 'y'));
  }
  auto c = open();
  ASSERT_TRUE(c);
  auto one = c->statMany(paths, 1);
  auto many = c->statMany(paths, 3);
  ASSERT_TRUE(one);
  ASSERT_TRUE(many);
  EXPECT_EQ(*one, *many);
  // Unlike statBlock and statEntry, statMany leaves a missing path's entry wholly default, without
  // even a name.
  EXPECT_EQ((*one)[2], afcEntry{});
  EXPECT_EQ((*one)[4].Size, 4);
}

// A missing path is a success here, so callers cannot learn from the error whether the file
// exists; only the default attributes show it.
TEST_F(AFCSim, StatEntryOfAMissingPathIsOnlyItsName) {
  auto c = open();
  ASSERT_TRUE(c);
  auto e = c->statEntry("/DCIM", "gone.jpg");
  ASSERT_TRUE(e);
  afcEntry want;
  want.Name = "gone.jpg";
  EXPECT_EQ(*e, want);
}

// A refusal by status is a complete, well-framed answer, so it fails the one call and leaves the
// connection usable. The framing faults tested further down end the client instead.
TEST_F(AFCSim, StatusErrorsNameTheReasonAndKeepTheConnection) {
  std::filesystem::create_directories(sim->path("media") + "/DCIM");
  auto c = open();
  ASSERT_TRUE(c);
  auto missing = c->fileOpen("/nope.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "opening /nope.jpg: no such path on the device (AFC op 0xd)");
  auto folder = c->fileOpen("/DCIM");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "opening /DCIM: that is a folder, not a file (AFC op 0xd)");
  auto readMissing = c->readAt("/nope.jpg", 0, 10);
  ASSERT_FALSE(readMissing);
  // The typed status error can still be found in what readAt returns, so callers can tell a
  // refusal from a dead session without comparing text.
  ASSERT_NE(as<afcStatusError>(readMissing.error()), nullptr);
  EXPECT_FALSE(c->dead());
  EXPECT_TRUE(c->stat("/DCIM"));
}

TEST_F(AFCSim, ReadAtRanges) {
  const std::string body = pattern(300000, 1);
  sim->writeFile("media/big.bin", body);
  sim->writeFile("media/four.bin", "abcd");
  auto c = open();
  ASSERT_TRUE(c);
  // With 64 KiB chunks the 300000-byte file takes four full chunks (262144 bytes) and a last one
  // of 37856.
  c->setReadChunk(64 * 1024);
  struct tc {
    const char* path;
    uint64_t off, len;
    std::string want;
  };
  // The small file covers a length past the end, an offset at and beyond the end, and a zero
  // length; an empty range is a success. The big one covers the whole file, a range that starts
  // and ends inside chunks (12345 to 212345), one exact chunk, and a request for five bytes where
  // only one is left.
  const tc cases[] = {
      {"/four.bin", 0, 10, "abcd"},
      {"/four.bin", 2, 10, "cd"},
      {"/four.bin", 4, 10, ""},
      {"/four.bin", 9, 10, ""},
      {"/four.bin", 1, 0, ""},
      {"/big.bin", 0, body.size(), body},
      {"/big.bin", 12345, 200000, body.substr(12345, 200000)},
      {"/big.bin", 65536, 65536, body.substr(65536, 65536)},
      {"/big.bin", 299999, 5, body.substr(299999)},
  };
  for (auto& t : cases) {
    auto got = c->readAt(t.path, t.off, t.len);
    ASSERT_TRUE(got) << t.path << " " << t.off << ": " << got.error().text();
    // Compared with == inside EXPECT_TRUE so that a failure prints the sizes and not hundreds of
    // kilobytes of binary data.
    EXPECT_TRUE(*got == t.want) << t.path << " " << t.off << "+" << t.len << " got " << got->size() << " bytes";
  }
  // Every handle was closed: the phone's limit of open handles is never hit.
  EXPECT_FALSE(c->dead());
}

// The parameter is the value of the scenario's "eof" setting, so each style of ending a file runs
// against a simulator of its own.
class AFCEndOfFile : public ::testing::TestWithParam<const char*> {};

TEST_P(AFCEndOfFile, EmptyDataAndStatus14BothEndAFile) {
  auto sim = startSim(scenarioWith("media", {{"eof", GetParam()}}), {{"media/four.bin", "abcd"}});
  auto c = simAFC();
  ASSERT_TRUE(c);
  auto got = (*c)->readAt("/four.bin", 0, 10);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "abcd");

  auto h = (*c)->fileOpen("/four.bin");
  ASSERT_TRUE(h);
  // Offset 4 is the size of the file, so the next read starts exactly at the end. Both read calls
  // must report that as success with no bytes, whichever style the phone uses.
  ASSERT_TRUE((*c)->fileSeek(*h, 4));
  auto empty = (*c)->fileRead(*h, 100);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "");
  uint8_t buf[16];
  auto n = (*c)->fileReadInto(*h, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  (*c)->fileClose(*h);

  // Pages count from 1, so page 2 of 4-byte pages starts at byte 4, where the file ends. A page
  // read has to fail here, although a plain read at the same offset succeeds with nothing.
  const uint32_t pastEnd[] = {2};
  auto h2 = (*c)->fileOpen("/four.bin");
  ASSERT_TRUE(h2);
  auto pages = (*c)->readBatchPages(*h2, pastEnd, 4);
  ASSERT_FALSE(pages);
  EXPECT_TRUE(is(pages.error(), errEndOfFile()));
  EXPECT_FALSE((*c)->dead());
}

INSTANTIATE_TEST_SUITE_P(Styles, AFCEndOfFile, ::testing::Values("empty", "status14"));

TEST_F(AFCSim, PageBatches) {
  const std::string db = pattern(4 * 1024, 7);
  sim->writeFile("media/Photos.sqlite", db);
  auto c = open();
  ASSERT_TRUE(c);
  auto h = c->fileOpen("/Photos.sqlite");
  ASSERT_TRUE(h);
  // Out of order and with page 1 twice: the results must follow the order of the request, and a
  // duplicate gets its own copy of the data.
  const uint32_t pages[] = {4, 1, 3, 1};
  auto got = c->readBatchPages(*h, pages, 1024);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 4u);
  // Page n starts at (n - 1) * 1024, so page 4 starts at byte 3072.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ((*got)[i], db.substr((pages[i] - 1) * 1024, 1024)) << "page " << pages[i];

  // A page past the end comes back as an error, never as an empty page; the
  // connection stays in step.
  const uint32_t pastEnd[] = {2, 5, 3};
  // The file has four pages, so page 5 would start at 4096, its very end. Page 3 is asked for
  // after it, and its reply must still be consumed for the next batch to line up.
  auto bad = c->readBatchPages(*h, pastEnd, 1024);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), errEndOfFile()));
  EXPECT_NE(bad.error().text().find("AFC page 5"), std::string::npos) << bad.error().text();
  EXPECT_FALSE(c->dead());
  auto again = c->readBatchPages(*h, std::span<const uint32_t>(pages, 1), 1024);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], db.substr(3 * 1024));
  c->fileClose(*h);
}

// A status other than end of file during a page batch is fatal to the session, unlike a refused
// open, which leaves the client alive.
TEST_F(AFCSim, ReadStatusFromThePhoneKillsAPageBatch) {
  sim->writeFile("media/db", std::string(2048, 'd'));
  auto c = open();
  ASSERT_TRUE(c);
  auto h = c->fileOpen("/db");
  ASSERT_TRUE(h);
  // The reply is asserted so that a fault the simulator did not accept stops the test here and not
  // at a confusing later check.
  ASSERT_TRUE(testing::addFault(*sim, {{"service", "afc"}, {"kind", "status"}, {"request", "FileRead"}, {"code", 20}})["ok"]);
  const uint32_t pages[] = {1, 2};
  auto got = c->readBatchPages(*h, pages, 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "the device session is down: AFC page read failed (op 0xf): AFC op 0xf failed with error code 20");
  EXPECT_TRUE(c->dead());
}

// One framing fault and the error it must cause. The fault leaves out "service", which the test
// adds before installing it.
struct faultCase {
  const char* name;
  nlohmann::json fault;
  std::string wantText;  // after "the device session is down: "
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const faultCase& f, std::ostream* os) { *os << f.name; }

// Takes the simulator and open() from AFCSim. WithParamInterface adds only GetParam();
// TestWithParam would bring in a second Test base.
class AFCSimFaults : public AFCSim, public ::testing::WithParamInterface<faultCase> {};

TEST_P(AFCSimFaults, FramingFaultKillsTheClientOnce) {
  sim->writeFile("media/a.jpg", "aaaa");
  auto c = open();
  ASSERT_TRUE(c);
  // It also uses up packet number 1, so the faulty FileOpen is number 2, as the mismatch case's
  // "want 2, got 3" expects.
  ASSERT_TRUE(c->stat("/a.jpg"));  // a healthy first exchange
  auto f = GetParam().fault;
  f["service"] = "afc";
  ASSERT_TRUE(testing::addFault(*sim, f)["ok"]);
  // readAt sends FileOpen and then FileRead, so this one call reaches the faults set on either
  // request.
  auto r = c->readAt("/a.jpg", 0, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the device session is down: " + GetParam().wantText);
  EXPECT_TRUE(is(r.error(), errSessionDown()));
  // Taken after the failure, so any packet sent by the later stat would raise the count.
  const uint64_t packets = c->packetNum();
  auto later = c->stat("/a.jpg");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), r.error()) << "the first fault's error is sticky";
  EXPECT_EQ(c->packetNum(), packets) << "a dead client sends nothing";
  EXPECT_EQ(c->deadErr(), r.error());
}

// A hang-up before any reply byte reads as "EOF", while a reply cut partway reads as "unexpected
// EOF". The oversized length is 2^40 bytes, against a limit of 32 MiB plus 40. ShortBody acts on
// FileRead, so the open succeeds first and the break comes while data is expected. The lambda
// turns each name into part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, AFCSimFaults,
    ::testing::Values(
        faultCase{"PacketNumberMismatch",
                  {{"kind", "wrong_packet_number"}, {"request", "FileOpen"}, {"times", 1}},
                  "AFC reply op mismatch (want 2, got 3): this connection is out of sync"},
        faultCase{"BadMagic", {{"kind", "bad_magic"}, {"request", "FileOpen"}},
                  "unexpected AFC response magic: \"CFA6LPAX\""},
        // A status reply is 48 bytes; cut in half, not even its header arrives.
        faultCase{"ShortHeader", {{"kind", "close_mid_reply"}, {"request", "FileOpen"}},
                  "reading the AFC response header failed: unexpected EOF"},
        faultCase{"ShortBody", {{"kind", "close_mid_reply"}, {"request", "FileRead"}},
                  "reading the AFC response trailer failed: unexpected EOF"},
        faultCase{"AbsurdLength", {{"kind", "oversized_length"}, {"request", "FileOpen"}},
                  "unexpected AFC response length: entire=1099511627776 this=48 (at most 33554472 bytes allowed)"},
        faultCase{"PhoneHangsUp", {{"kind", "close"}, {"request", "FileOpen"}},
                  "reading the AFC response header failed: EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AFCSim, StallEndsAtTheInjectedTimeOut) {
  sim->writeFile("media/a.jpg", "aaaa");
  // Declared before the client, so it is destroyed after the client whose deadlines it drives.
  fakeClock clock;
  auto c = open(&clock);
  ASSERT_TRUE(c);
  c->setReadTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(testing::addFault(*sim, {{"service", "afc"}, {"kind", "stall"}, {"request", "GetFileInfo"}})["ok"]);
  std::atomic<bool> done{false};
  Result<afcEntry> r = fail(Error());
  // stat blocks until the fake clock passes its deadline, so it runs on its own thread while this
  // one moves the clock. r is read only after the join, which makes the plain variable safe to
  // share.
  std::thread t([&] {
    r = c->stat("/a.jpg");
    done = true;
  });
  // The client waits on the test's clock only: it gives up once 30 s of it
  // have passed, however long that takes in real time.
  int advanced = 0;
  // Each turn moves the clock by one second and then sleeps 5 ms to let the client react, so a 30
  // s time-out takes a fraction of a real second. The bound ends the loop after 600 turns.
  while (!done.load() && advanced < 600) {
    clock.advance(std::chrono::seconds(1));
    advanced++;
    ::usleep(5000);
  }
  t.join();
  // A lower bound only: seconds that pass before the request sets its deadline, or after it gives
  // up but before done is seen, are counted too.
  EXPECT_GE(advanced, 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the device session is down: the device did not answer AFC within 30s: the phone may be locked, or the "
            "AFC session was dropped (unlock and retry)");
  EXPECT_TRUE(c->dead());
}

TEST_F(AFCSim, DropMidReadDiesOnceAndStaysDead) {
  // Three chunks of 65536. The drop after 100000 bytes falls in the second one, 34464 bytes in.
  const std::string body = pattern(3 * 65536, 3);
  sim->writeFile("media/clip.mov", body);
  ASSERT_TRUE(testing::addFault(*sim, {{"service", "afc"}, {"kind", "drop_read_after_bytes"}, {"path", "clip.mov"},
                            {"bytes", 100000}, {"times", 1}})["ok"]);
  auto c = open();
  ASSERT_TRUE(c);
  c->setReadChunk(65536);
  std::string got;
  // This overload appends to got as it goes, so the data read before the failure stays with the
  // caller.
  auto r = c->readAt("/clip.mov", 0, body.size(), got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errSessionDown()));
  // The reply in flight is read before a failed request is reported, so the
  // account is always the reply breaking off (a hang-up or a reset).
  EXPECT_TRUE(r.error().text().starts_with("the device session is down: reading the AFC response trailer failed: "))
      << r.error().text();
  // The chunks before the drop were delivered, and they are the file's bytes.
  EXPECT_LT(got.size(), body.size());
  EXPECT_TRUE(got == body.substr(0, got.size()));
  // Only whole chunks are handed over here; the 34464 bytes of the broken second chunk must not
  // appear.
  EXPECT_EQ(got.size() % 65536, 0u);
  EXPECT_TRUE(c->dead());
  for (int i = 0; i < 3; i++) {
    // The fault was set to fire once, so these failures come from the client's own dead state and
    // carry the first error.
    auto again = c->readAt("/clip.mov", 0, 10);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), r.error());
  }
}

TEST_F(AFCSim, DropMidReplyHandsOverTheBytesThatArrived) {
  const std::string body = pattern(4 * 65536, 4);
  sim->writeFile("media/clip.mov", body);
  ASSERT_TRUE(testing::addFault(*sim, {{"service", "afc"}, {"kind", "drop_read_after_bytes"}, {"path", "clip.mov"},
                            {"bytes", 100000}, {"times", 1}})["ok"]);
  auto c = open();
  ASSERT_TRUE(c);
  auto h = c->fileOpen("/clip.mov");
  ASSERT_TRUE(h);
  std::string got;
  // With keepPartial the broken chunk's bytes reach the sink as well: 65536 from the first chunk
  // and 34464 from the second make the 100000 checked below. Without it a caller could not resume
  // from the last byte received.
  auto r = c->streamFile(
      *h, 65536,
      [&](std::span<const uint8_t> b) -> Result<> {
        got.append(reinterpret_cast<const char*>(b.data()), b.size());
        return ok();
      },
      UINT64_MAX, /*keepPartial=*/true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errSessionDown()));
  // Every byte the phone sent before it hung up, and nothing else.
  EXPECT_EQ(got.size(), 100000u);
  EXPECT_TRUE(got == body.substr(0, got.size()));
}

TEST_F(AFCSim, StreamFileCallsTheYieldHookAfterEachChunk) {
  const std::string body = pattern(10 * 4096 + 100, 5);
  sim->writeFile("media/v.mov", body);
  auto c = open();
  ASSERT_TRUE(c);
  int yields = 0;
  std::string got;
  // Installed before the read starts. The stat inside sends a request of its own between chunks,
  // so it would get the wrong reply if read replies were still outstanding.
  c->setYield([&] {
    yields++;
    // The hook may use the connection: nothing of the read is in flight.
    EXPECT_TRUE(c->stat("/v.mov"));
  });
  auto h = c->fileOpen("/v.mov");
  ASSERT_TRUE(h);
  auto r = c->streamFile(*h, 4096, [&](std::span<const uint8_t> b) -> Result<> {
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    return ok();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(got == body);
  // Ten full chunks and one of 100 bytes; the empty end-of-file reply does not count as a chunk.
  EXPECT_EQ(yields, 11);
  c->fileClose(*h);
}

TEST_F(AFCSim, ShortReplyEndsAFileWithoutAThirdRead) {
  const std::string body = pattern(3000, 9);
  sim->writeFile("media/small.jpg", body);
  auto c = open();
  ASSERT_TRUE(c);
  auto h = c->fileOpen("/small.jpg");
  ASSERT_TRUE(h);
  // Taken after the open, so the difference counts the read requests alone.
  const uint64_t before = c->packetNum();
  std::string got;
  auto r = c->streamFile(*h, 4096, [&](std::span<const uint8_t> b) -> Result<> {
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    return ok();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(got == body);
  // The data and the end of file, both asked at once; nothing after the short reply.
  EXPECT_EQ(c->packetNum() - before, 2u);
  c->fileClose(*h);
}

TEST_F(AFCSim, CloseWithoutWaitingKeepsTheConnectionInStep) {
  const std::string a = pattern(5000, 1), b = pattern(7000, 2);
  sim->writeFile("media/a.jpg", a);
  sim->writeFile("media/b.jpg", b);
  auto c = open();
  ASSERT_TRUE(c);
  auto ha = c->fileOpen("/a.jpg");
  ASSERT_TRUE(ha);
  std::string got;
  // Both files go through this sink into one string, so the final comparison with a + b checks
  // their order as well as their bytes.
  auto sink = [&](std::span<const uint8_t> d) -> Result<> {
    got.append(reinterpret_cast<const char*>(d.data()), d.size());
    return ok();
  };
  ASSERT_TRUE(c->streamFile(*ha, 4096, sink));
  c->fileCloseLater(*ha);
  // A refused close (an unknown handle) is dropped as quietly as a good one.
  c->fileCloseLater(*ha + 1000);
  // The replies to the two closes may still be unread at this point. The open must pass over them
  // and take the answer to its own request.
  auto hb = c->fileOpen("/b.jpg");
  ASSERT_TRUE(hb) << hb.error().text();
  ASSERT_TRUE(c->streamFile(*hb, 4096, sink));
  c->fileCloseLater(*hb);
  auto st = c->stat("/b.jpg");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Size, 7000);
  EXPECT_TRUE(got == a + b);
  EXPECT_FALSE(c->dead());
}

TEST_F(AFCSim, SinkErrorStopsAPipelinedReadAndKeepsTheConnection) {
  const std::string body = pattern(8 * 4096, 9);
  sim->writeFile("media/v.mov", body);
  auto c = open();
  ASSERT_TRUE(c);
  auto h = c->fileOpen("/v.mov");
  ASSERT_TRUE(h);
  const Error stop = newError("the destination is full");
  int chunks = 0;
  // The sink fails on the second of eight chunks, when later reads may already have been sent.
  // Their replies have to be consumed without reaching the sink, so chunks stays at 2 and the stat
  // below gets its own answer.
  auto r = c->streamFile(*h, 4096, [&](std::span<const uint8_t>) -> Result<> {
    if (++chunks == 2) return fail(stop);
    return ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), stop) << "the sink's error comes back unchanged";
  EXPECT_EQ(chunks, 2);
  EXPECT_FALSE(c->dead());
  auto e = c->stat("/v.mov");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Size, int64_t(body.size()));
  c->fileClose(*h);
}

// The phone returns at most 7000 bytes per read although 32768 are asked for, so a short reply
// does not mean the end of the file. Filling 90000 bytes takes at least 13 such replies. A plain
// TEST is used because the AFCSim fixture would start a second simulator with the default
// scenario.
TEST(AFCSimCapped, ShortRepliesFromThePhoneStillFillTheRange) {
  const std::string body = pattern(100000, 11);
  auto capped = startSim(scenarioWith("media", {{"max_read", 7000}}), {{"media/x.bin", body}});
  auto c = simAFC();
  ASSERT_TRUE(c);
  (*c)->setReadChunk(32768);
  // The range ends at byte 90005 of 100000, so the end of the file cannot be what stops the read.
  auto got = (*c)->readAt("/x.bin", 5, 90000);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == body.substr(5, 90000));
}

TEST_F(AFCSim, ReceiveBufferIsLeftAloneOnALocalTunnel) {
  auto c = open();
  ASSERT_TRUE(c);
  // The stream is not a TCP connection, shown by -1, so setReadBuffer must leave the socket's
  // receive buffer as it was.
  EXPECT_EQ(underlyingTCPConn(*c->stream()), -1);
  const int before = [&] {
    int v = 0;
    socklen_t l = sizeof v;
    ::getsockopt(c->stream()->fd(), SOL_SOCKET, SO_RCVBUF, &v, &l);
    return v;
  }();
  c->setReadBuffer(1 << 20);
  int after = 0;
  socklen_t l = sizeof after;
  ::getsockopt(c->stream()->fd(), SOL_SOCKET, SO_RCVBUF, &after, &l);
  EXPECT_EQ(before, after);
}

TEST(AFCReceiveBuffer, NetworkConnectionIsTuned) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back. Nothing has to
  // accept: the kernel completes the handshake for a listening socket, so dialTCP succeeds on this
  // same thread.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t sl = sizeof sa;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &sl);
  auto s = dialTCP("127.0.0.1", ntohs(sa.sin_port), Context::background(), std::chrono::seconds(5));
  ASSERT_TRUE(s);
  afcClient c(std::shared_ptr<Stream>(std::move(*s)));
  ASSERT_GE(underlyingTCPConn(*c.stream()), 0);
  c.setReadBuffer(256 * 1024);
  int v = 0;
  socklen_t l = sizeof v;
  ::getsockopt(c.stream()->fd(), SOL_SOCKET, SO_RCVBUF, &v, &l);
  EXPECT_GE(v, 256 * 1024);  // the kernel doubles what it is given
  ::close(ls);
}

// The whole camera roll, read with a small chunk (many pipelined requests
// per file) and written out, compares equal to the originals with cmp.
TEST_F(AFCSim, CameraRollReadsByteExact) {
  // Sizes around the edges: empty, a single byte, just under 4096, exactly one 65536-byte chunk
  // and one byte more. The last is 32 full chunks and 17 bytes.
  const std::vector<size_t> sizes = {0, 1, 4095, 65536, 65537, 300001, 2 * 1024 * 1024 + 17};
  std::vector<std::string> rels;
  for (size_t i = 0; i < sizes.size(); i++) {
    const std::string folder = i < 4 ? "100APPLE" : "101APPLE";
    const std::string name = fmt::format("IMG_{:04}.{}", i + 1, i % 2 ? "HEIC" : "MOV");
    rels.push_back("DCIM/" + folder + "/" + name);
    // Each file has its own seed, so two files with swapped contents cannot compare equal.
    sim->writeFile("media/" + rels.back(), pattern(sizes[i], uint32_t(100 + i)));
  }
  auto c = open();
  ASSERT_TRUE(c);
  c->setReadChunk(65536);
  // Outside the media folder, so the copies never appear in the listings being read.
  const std::string out = sim->dir() + "/copy";
  size_t files = 0;
  auto folders = c->readDir("/DCIM");
  ASSERT_TRUE(folders);
  for (auto& f : *folders) {
    ASSERT_TRUE(f.IsDir);
    auto entries = c->readDir("/DCIM/" + f.Name);
    ASSERT_TRUE(entries);
    for (auto& e : *entries) {
      // The path is built from what the phone listed, not from rels, so the listing is tested
      // along with the reads.
      const std::string rel = "DCIM/" + f.Name + "/" + e.Name;
      auto bytes = c->readAt("/" + rel, 0, uint64_t(e.Size));
      ASSERT_TRUE(bytes) << rel << ": " << bytes.error().text();
      ASSERT_EQ(bytes->size(), size_t(e.Size));
      std::filesystem::create_directories(std::filesystem::path(out + "/" + rel).parent_path());
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before cmp opens it.
      std::ofstream(out + "/" + rel, std::ios::binary) << *bytes;
      files++;
    }
  }
  EXPECT_EQ(files, sizes.size());
  // Goes through the files that were written, not those that were listed; one missing from the
  // copy makes cmp return nonzero and fails here.
  for (auto& rel : rels) {
    const std::string cmd = "cmp -s '" + sim->path("media") + "/" + rel + "' '" + out + "/" + rel + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << rel;
  }
}

}  // namespace
}  // namespace lumen
