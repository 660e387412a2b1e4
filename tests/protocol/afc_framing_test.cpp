// The AFC client's framing and pure helpers against a scripted peer on a
// socket pair: exact request bytes, packet numbering, the length checks and
// the sticky dead state, GetFileInfo parsing, path joining, status errors and
// the tuning parsers.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "frame/bytes.h"
#include "frame/errcode.h"
#include "protocol/afc.h"

namespace lumen {

// GoogleTest finds this by argument-dependent lookup, so it sits in the namespace of afcEntry.
// Times are printed as raw tick counts.
void PrintTo(const afcEntry& e, std::ostream* os) {
  *os << "{Name=" << e.Name << " IsDir=" << e.IsDir << " IsLink=" << e.IsLink << " Size=" << e.Size
      << " Nlink=" << e.Nlink << " ModTime=" << e.ModTime.time_since_epoch().count()
      << " BirthTime=" << e.BirthTime.time_since_epoch().count() << "}";
}

namespace {

// The header is 40 bytes: 8 of magic and four little-endian 64-bit numbers. The first length
// covers the whole frame and the second stops before the payload, so 12 bytes of parameters and 5
// of payload give 57 and 52. `thisDelta` skews the second length alone, to build broken frames.
std::string frame(uint64_t op, uint64_t pkt, std::string_view params, std::string_view payload = {},
                  std::string_view magic = "CFA6LPAA", int64_t thisDelta = 0) {
  std::string f(magic);
  putU64le(f, 40 + params.size() + payload.size());
  putU64le(f, 40 + params.size() + thisDelta);
  putU64le(f, pkt);
  putU64le(f, op);
  f.append(params);
  f.append(payload);
  return f;
}

std::string u64(uint64_t v) {
  std::string s;
  putU64le(s, v);
  return s;
}

// There is no payload member: request() reads as far as `thisLen`, and a payload after it would be
// left in the socket and taken for the next header.
struct parsedFrame {
  uint64_t entire = 0, thisLen = 0, pkt = 0, op = 0;
  std::string params;
};

// A client over one end of a socket pair; the test plays the phone.
class scriptedPeer : public ::testing::Test {
 protected:
  // The client gets one end wrapped in a stream, and the fixture keeps the other as a plain
  // descriptor that TearDown closes by hand.
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    client = std::make_unique<afcClient>(std::make_shared<SocketStream>(sv[0]));
  }
  void TearDown() override {
    client.reset();
    ::close(peer_);
  }

  // Tests write replies before making the call that wants them. The socket buffer holds them, so
  // one thread can play both sides, as long as the script fits in that buffer. The same goes for
  // requests, which are read back after the call returns.
  void reply(const std::string& bytes) { ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // Reads one request frame the client sent.
  parsedFrame request() {
    uint8_t hdr[40];
    // MSG_WAITALL blocks until the full header is there, so calling request() more often than the
    // client sent frames would hang the test.
    EXPECT_EQ(::recv(peer_, hdr, 40, MSG_WAITALL), 40);
    ByteReader r(std::span<const uint8_t>(hdr, 40));
    EXPECT_EQ(r.text(8), "CFA6LPAA");
    parsedFrame f;
    f.entire = r.u64le();
    f.thisLen = r.u64le();
    f.pkt = r.u64le();
    f.op = r.u64le();
    // Relies on `thisLen` being at least 40, since a smaller value would wrap around in the
    // unsigned subtraction.
    f.params.resize(f.thisLen - 40);
    if (!f.params.empty()) {
      EXPECT_EQ(::recv(peer_, f.params.data(), f.params.size(), MSG_WAITALL), ssize_t(f.params.size()));
    }
    return f;
  }

  std::unique_ptr<afcClient> client;
  int peer_ = -1;
};

TEST_F(scriptedPeer, FirstRequestCarriesPacketOneAndTheExactFrame) {
  // The literal is split after the first NUL because "\012" would be read as a single octal
  // escape.
  reply(frame(afcOpData, 1, "", std::string("st_size\0" "12\0" "st_ifmt\0S_IFREG\0", 25)));
  auto e = client->stat("/DCIM/a.jpg");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Size, 12);
  auto req = request();
  EXPECT_EQ(req.pkt, 1u);
  EXPECT_EQ(req.op, afcOpGetFileInfo);
  // The path has 11 characters and its NUL makes 12, so the frame is 52 bytes. With no payload
  // both lengths agree.
  EXPECT_EQ(req.thisLen, 40u + 12);
  EXPECT_EQ(req.entire, req.thisLen);
  EXPECT_EQ(req.params, std::string("/DCIM/a.jpg\0", 12));
}

TEST_F(scriptedPeer, StatRunsOverlapButKeepTheirOrder) {
  std::vector<std::string> paths;
  std::string replies;
  for (int i = 0; i < 5; i++) {
    paths.push_back("/p" + std::to_string(i));
    // The fourth path is refused with status 8. That yields an entry with size 0 in its place and
    // does not fail the whole call.
    replies += i == 3 ? frame(afcOpStatus, i + 1, u64(8))
                      : frame(afcOpData, i + 1, "", std::string("st_size\0", 8) + std::to_string(10 + i) + '\0');
  }
  reply(replies);
  // Five paths in runs of two leave a last run of one.
  auto got = client->statMany(paths, 2);
  ASSERT_TRUE(got) << got.error().text();
  for (int i = 0; i < 5; i++) {
    auto req = request();
    EXPECT_EQ(req.pkt, uint64_t(i + 1));
    EXPECT_EQ(req.params, paths[i] + '\0');
    // Results line up with the paths: index 4 has size 14 even though index 3 was refused.
    EXPECT_EQ((*got)[i].Size, i == 3 ? 0 : 10 + i);
  }
  EXPECT_FALSE(client->dead());
}

TEST_F(scriptedPeer, BatchOf24StatsThenNextRequestCarries25) {
  std::vector<std::string> paths;
  std::string replies;
  for (int i = 0; i < 24; i++) {
    paths.push_back("/f" + std::to_string(i));
    replies += frame(afcOpData, i + 1, "", std::string("st_size\0", 8) + std::to_string(i) + '\0');
  }
  reply(replies);
  auto got = client->statMany(paths, 24);
  ASSERT_TRUE(got) << got.error().text();
  for (int i = 0; i < 24; i++) {
    auto req = request();
    EXPECT_EQ(req.pkt, uint64_t(i + 1));
    EXPECT_EQ(req.params, paths[i] + '\0');
    EXPECT_EQ((*got)[i].Size, i);
  }
  // A batch uses one packet number per path, so after 24 stats the next reply must carry 25 or the
  // client would call the connection out of sync.
  reply(frame(afcOpStatus, 25, u64(0)));
  ASSERT_TRUE(client->fileSeek(7, 100));
  auto req = request();
  EXPECT_EQ(req.pkt, 25u);
  EXPECT_EQ(req.op, afcOpFileSeek);
  // The parameters are the handle, a zero and the offset, each as a 64-bit number.
  EXPECT_EQ(req.params, u64(7) + u64(0) + u64(100));
}

// `wantText` holds what follows the common "session is down" prefix, which the test adds itself.
struct badReply {
  const char* name;
  std::string bytes;
  std::string wantText;
};

// Shows the case name in test output in place of the raw frame bytes.
void PrintTo(const badReply& r, std::ostream* os) { *os << r.name; }

class framingFaults : public scriptedPeer, public ::testing::WithParamInterface<badReply> {};

TEST_P(framingFaults, KillTheClientForGood) {
  reply(GetParam().bytes);
  ::shutdown(peer_, SHUT_WR);  // nothing more comes
  auto first = client->stat("/x");
  ASSERT_FALSE(first);
  // The fault is checked three ways: by identity, by the code that classifyError gives it, and by
  // its full text.
  EXPECT_TRUE(is(first.error(), errSessionDown()));
  EXPECT_EQ(classifyError(first.error()).code, "session_down");
  EXPECT_EQ(first.error().text(), "the device session is down: " + GetParam().wantText);
  EXPECT_TRUE(client->dead());
  // Every later call fails at once with the very same error, without I/O.
  auto second = client->readDirNames("/");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  // Still 1: the second call failed before it took a packet number.
  EXPECT_EQ(client->packetNum(), 1u);
}

// Each case breaks one thing in the answer to packet 1. The length cases sit on both sides of the
// valid value: 39 is less than the header itself, and 41 is more than the whole frame of 40. The
// short header stops after 11 of its 40 bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, framingFaults,
    ::testing::Values(
        badReply{"WrongPacket", frame(afcOpData, 2, ""),
                 "AFC reply op mismatch (want 1, got 2): this connection is out of sync"},
        badReply{"BadMagic", frame(afcOpData, 1, "", "", "CFA6LPA\n"),
                 "unexpected AFC response magic: \"CFA6LPA\\n\""},
        badReply{"ThisLength39", frame(afcOpData, 1, "", "", "CFA6LPAA", -1),
                 "unexpected AFC response length: entire=40 this=39"},
        badReply{"ThisAboveEntire", frame(afcOpData, 1, "", "", "CFA6LPAA", 1),
                 "unexpected AFC response length: entire=40 this=41"},
        badReply{"ShortHeader", std::string("CFA6LPAA\x28\0\0", 11),
                 "reading the AFC response header failed: unexpected EOF"},
        badReply{"HugeEntireLength",
                 [] {
                   // Written out by hand because frame() takes its lengths from real strings. 2^40
                   // is far over the limit of 32 MiB plus the 40-byte header, 33554472. The error
                   // names the length and not an EOF, so the client refuses it without waiting for
                   // a body.
                   std::string f("CFA6LPAA");
                   putU64le(f, uint64_t(1) << 40);
                   putU64le(f, 40);
                   putU64le(f, 1);
                   putU64le(f, afcOpData);
                   return f;
                 }(),
                 "unexpected AFC response length: entire=1099511627776 this=40 (at most 33554472 bytes allowed)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(scriptedPeer, PeerHangUpBeforeAnyByteIsEOF) {
  ::shutdown(peer_, SHUT_WR);
  auto r = client->stat("/x");
  ASSERT_FALSE(r);
  // A plain "EOF" because no byte arrived. A header cut off partway gives "unexpected EOF" in the
  // cases above.
  EXPECT_EQ(r.error().text(), "the device session is down: reading the AFC response header failed: EOF");
}

TEST_F(scriptedPeer, StatusErrorLeavesTheClientAlive) {
  reply(frame(afcOpStatus, 1, u64(8)));
  auto r = client->fileOpen("/missing");
  ASSERT_FALSE(r);
  // The status error can still be found under the "opening /missing" text wrapped around it, so
  // callers can look at the code without parsing the message.
  auto* st = as<afcStatusError>(r.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 8u);
  EXPECT_EQ(r.error().text(), "opening /missing: no such path on the device (AFC op 0xd)");
  EXPECT_FALSE(client->dead());
  // The refused open used up packet 1, so this reply must be numbered 2.
  reply(frame(afcOpFileHandle, 2, u64(42)));
  auto h = client->fileOpen("/there");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, 42u);
  auto open1 = request();
  // A 64-bit 1 goes ahead of the path, whose 8 characters and NUL make 9 bytes.
  EXPECT_EQ(open1.params, u64(1) + std::string("/missing\0", 9));
}

TEST_F(scriptedPeer, UnexpectedReplyKindsAreCodedButKeepTheConnection) {
  // Status 0 means success, but a listing needs data, so it is an error here too. The frame itself
  // was well formed and in step, which is why the client stays usable even though the error is
  // classified as session_down.
  reply(frame(afcOpStatus, 1, u64(0)));
  auto d = client->readDirNames("/");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "reading the folder /: AFC op 0x3 expected a data packet, got 0x1");
  EXPECT_EQ(classifyError(d.error()).code, "session_down");
  EXPECT_FALSE(client->dead());

  reply(frame(afcOpStatus, 2, u64(0)));
  auto rd = client->fileRead(3, 10);
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().text(), "AFC read returned an unexpected packet (op 0x1)");

  // An open has to be answered with a file handle packet, so even a data packet is refused.
  reply(frame(afcOpData, 3, ""));
  auto op = client->fileOpen("/x");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().text(), "opening /x: AFC open returned an unexpected packet (op 0x2)");
  EXPECT_FALSE(client->dead());
}

TEST_F(scriptedPeer, ReadReplyLongerThanAskedIsAFault) {
  // One byte more than the buffer holds. Unlike a wrong reply kind, this ends the session.
  reply(frame(afcOpData, 1, "", std::string(11, 'x')));
  uint8_t buf[10];
  auto r = client->fileReadInto(5, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the device session is down: AFC read returned 11 bytes for a 10-byte request");
}

TEST_F(scriptedPeer, ParametersAndPayloadAreJoined) {
  // The listing is split between the two parts of the frame, and the client must put them together
  // before cutting it at the NULs.
  reply(frame(afcOpData, 1, std::string("a\0", 2), std::string("b\0", 2)));
  auto names = client->readDirNames("/");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(scriptedPeer, PageBatchIsOneWriteOfSeekReadPairs) {
  std::string replies;
  // Pages count from 1: with 4-byte pages, page 3 starts at offset 8 and page 1 at 0. They are out
  // of order on purpose, since results follow the order asked for and not the order in the file.
  const std::vector<uint32_t> pages = {3, 1};
  for (size_t i = 0; i < pages.size(); i++) {
    // Each page takes two packet numbers, a seek and then a read: 1 and 2 for the first page, 3
    // and 4 for the second.
    replies += frame(afcOpStatus, 2 * i + 1, u64(0));
    replies += frame(afcOpData, 2 * i + 2, "", std::string(4, char('a' + i)));
  }
  reply(replies);
  auto got = client->readBatchPages(9, pages, 4);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"aaaa", "bbbb"}));
  auto s1 = request();
  EXPECT_EQ(s1.op, afcOpFileSeek);
  EXPECT_EQ(s1.params, u64(9) + u64(0) + u64(8));
  auto r1 = request();
  EXPECT_EQ(r1.op, afcOpFileRead);
  EXPECT_EQ(r1.params, u64(9) + u64(4));
  auto s2 = request();
  EXPECT_EQ(s2.params, u64(9) + u64(0) + u64(0));
  EXPECT_EQ(request().pkt, 4u);
}

TEST_F(scriptedPeer, PageBatchRefusesABareStatusForARead) {
  // The seek succeeds, but the read gets a status with no data. That counts as end of file and
  // leaves the connection alive.
  reply(frame(afcOpStatus, 1, u64(0)) + frame(afcOpStatus, 2, u64(0)));
  const uint32_t pages[] = {1};
  auto got = client->readBatchPages(9, pages, 4);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errEndOfFile()));
  EXPECT_FALSE(client->dead());
}

TEST_F(scriptedPeer, PageBatchSeekAnsweredWithDataKillsTheClient) {
  // A seek must be answered by a status packet. Data in its place is treated as a broken session,
  // unlike the bare status for a read above.
  reply(frame(afcOpData, 1, "") + frame(afcOpData, 2, "xxxx"));
  const uint32_t pages[] = {1};
  auto got = client->readBatchPages(9, pages, 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the device session is down: AFC seek expected a status packet, got 0x2");
}

TEST_F(scriptedPeer, PageBatchWithoutPagesSendsNothing) {
  // No reply is scripted, so a request sent here would leave the call waiting for an answer.
  auto got = client->readBatchPages(9, {}, 4096);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(client->packetNum(), 0u);
}

TEST_F(scriptedPeer, StatBatchStatusZeroIsAFault) {
  // Success without data makes no sense for a stat, so it ends the session, while a refusal such
  // as status 8 in statMany just leaves a blank entry.
  reply(frame(afcOpStatus, 1, u64(0)));
  const std::string paths[] = {"/a"};
  afcEntry out[1];
  auto r = client->statBatch(paths, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the device session is down: AFC stat expected a data packet, got 0x1");
}

TEST_F(scriptedPeer, ReadAtFromOffsetZeroSendsNoSeekAndClosesTheHandle) {
  // The script is an open giving handle 5, four bytes, an empty data packet that marks the end,
  // and the status for the close.
  reply(frame(afcOpFileHandle, 1, u64(5)) + frame(afcOpData, 2, "", "abcd") + frame(afcOpData, 3, "") +
        frame(afcOpStatus, 4, u64(0)));
  client->setYield([] {});  // one read at a time, so the order below is exact
  auto got = client->readAt("/f", 0, 10);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "abcd");
  EXPECT_EQ(request().op, afcOpFileOpen);
  auto r1 = request();
  EXPECT_EQ(r1.op, afcOpFileRead);
  EXPECT_EQ(r1.params, u64(5) + u64(10));
  auto r2 = request();
  EXPECT_EQ(r2.op, afcOpFileRead);
  // Four of the ten bytes have arrived, so the second read asks for the remaining 6. The empty
  // reply to it ends the loop with a short result and no error.
  EXPECT_EQ(r2.params, u64(5) + u64(6));
  EXPECT_EQ(request().op, afcOpFileClose);
}

TEST_F(scriptedPeer, DeadlinesAreClearedBetweenOperations) {
  // The pause below is more than twice this limit, so a deadline left over from the first
  // operation would have passed before the second one starts.
  client->setReadTimeout(std::chrono::milliseconds(50));
  reply(frame(afcOpData, 1, ""));
  ASSERT_TRUE(client->dataOp(afcOpReadDirectory, std::string("/\0", 2)));
  // Long after the per-reply limit, the idle connection is still usable.
  ::usleep(120 * 1000);
  reply(frame(afcOpData, 2, ""));
  EXPECT_TRUE(client->dataOp(afcOpReadDirectory, std::string("/\0", 2)));
}

// ---- pure helpers ----

// Key and value strings, each followed by a NUL.
std::string nul(std::initializer_list<std::string_view> parts) {
  // An empty part still adds its NUL, so the pairs stay aligned.
  std::string s;
  for (auto p : parts) {
    s.append(p);
    s.push_back('\0');
  }
  return s;
}

TEST(AFCParse, FileInfoTable) {
  struct tc {
    const char* name;
    std::string data;
    // The name is empty in each row because parseFileInfo sees just the attribute table, which has
    // no name in it.
    afcEntry want;
  };
  // Times in the table are nanoseconds since the epoch.
  auto t = [](int64_t ns) { return afcTime{std::chrono::nanoseconds(ns)}; };
  // Values that cannot be used leave the field at its default and do not fail the parse: text for
  // a size or time, and times of zero or below. A last key without a value is dropped, while a
  // last value without its NUL still counts.
  const std::vector<tc> cases = {
      {"regular", nul({"st_size", "1234", "st_ifmt", "S_IFREG", "st_nlink", "1", "st_mtime", "1700000000000000001"}),
       {"", false, false, 1234, 1, t(1700000000000000001), {}}},
      {"folder", nul({"st_ifmt", "S_IFDIR"}), {"", true, false, 0, 0, {}, {}}},
      {"link", nul({"st_ifmt", "S_IFLNK"}), {"", false, true, 0, 0, {}, {}}},
      {"noTrailingNul", std::string("st_size\0" "7", 9), {"", false, false, 7, 0, {}, {}}},
      {"oddKeyIgnored", nul({"st_size", "7", "st_nlink"}), {"", false, false, 7, 0, {}, {}}},
      {"duplicateLaterWins", nul({"st_size", "1", "st_size", "2"}), {"", false, false, 2, 0, {}, {}}},
      {"zeroTime", nul({"st_mtime", "0"}), {}},
      {"negativeTime", nul({"st_mtime", "-5", "st_birthtime", "-1"}), {}},
      {"textTime", nul({"st_mtime", "soon"}), {}},
      {"birth", nul({"st_birthtime", "42"}), {"", false, false, 0, 0, {}, t(42)}},
      {"badSize", nul({"st_size", "big"}), {}},
      {"empty", "", {}},
  };
  for (auto& c : cases) EXPECT_EQ(parseFileInfo(c.data), c.want) << c.name;
}

TEST(AFCParse, SplitNulStrings) {
  EXPECT_TRUE(splitNulStrings("").empty());
  EXPECT_EQ(splitNulStrings(std::string("a\0b\0", 4)), (std::vector<std::string>{"a", "b"}));
  // A NUL ends a string and does not separate two, so the second NUL here ends an empty string. In
  // the line above, the last NUL adds nothing.
  EXPECT_EQ(splitNulStrings(std::string("a\0\0", 3)), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(splitNulStrings("a"), (std::vector<std::string>{"a"}));
}

TEST(AFCParse, ParseInt64) {
  EXPECT_EQ(parseInt64(" 42 ").value(), 42);
  EXPECT_EQ(parseInt64("-7").value(), -7);
  EXPECT_EQ(parseInt64("+7").value(), 7);
  // Parsing stops at the first character that is not a digit and keeps what it has, but at least
  // one digit is needed, as "abc" and "-" show below.
  EXPECT_EQ(parseInt64("12abc").value(), 12);
  EXPECT_EQ(parseInt64("-9223372036854775808").value(), INT64_MIN);
  // One above the largest value gives no result and is not clamped.
  EXPECT_FALSE(parseInt64("9223372036854775808"));
  EXPECT_FALSE(parseInt64("abc"));
  EXPECT_FALSE(parseInt64(""));
  EXPECT_FALSE(parseInt64("-"));
}

TEST(AFCParse, JoinPathCleans) {
  // An absolute path cannot climb above the root, so "/" with ".." stays "/". A relative one can:
  // "a" with "../.." leaves "..".
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"/DCIM", "100APPLE"}, "/DCIM/100APPLE"},
      {{"/DCIM/", "IMG.JPG"}, "/DCIM/IMG.JPG"},
      {{"/DCIM//100APPLE/.", "IMG.JPG"}, "/DCIM/100APPLE/IMG.JPG"},
      {{"/DCIM/100APPLE", "../101APPLE/x"}, "/DCIM/101APPLE/x"},
      {{"/", ".."}, "/"},
      {{"", "a"}, "a"},
      {{"a", "../.."}, ".."},
      {{"/", ""}, "/"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(afcJoinPath(in.first, in.second), want) << in.first << " + " << in.second;
}

TEST(AFCParse, StatusErrorTable) {
  // Each key is the status code followed by the operation it answered. Operations are shown in
  // hex, and a code without its own wording falls back to the plain number, as 7 does.
  const std::pair<std::pair<uint64_t, uint64_t>, const char*> cases[] = {
      {{8, 0xa}, "no such path on the device (AFC op 0xa)"},
      {{9, 0xd}, "that is a folder, not a file (AFC op 0xd)"},
      {{10, 0xd}, "the device refused access (AFC op 0xd): iOS does not allow reading this location"},
      {{14, 0xf}, "end of file (AFC op 0xf)"},
      {{15, 0x3}, "the device does not support this AFC operation (0x3)"},
      {{7, 0x11}, "AFC op 0x11 failed with error code 7"},
  };
  for (auto& [in, want] : cases) {
    Error e = afcError(in.first, in.second);
    EXPECT_EQ(e.text(), want);
    ASSERT_NE(as<afcStatusError>(e), nullptr);
    EXPECT_EQ(as<afcStatusError>(e)->op, in.second);
    // Code 14 is the one in this table that callers may test for as end of file. None of them
    // counts as a lost session.
    EXPECT_EQ(is(e, errEndOfFile()), in.first == 14);
    EXPECT_FALSE(is(e, errSessionDown()));
  }
  // Code 0 is success and gives an empty error.
  EXPECT_FALSE(afcError(0, 0xa));
}

TEST(AFCParse, StatRequestsAreNumberedFromTheLastPacket) {
  const std::string paths[] = {"/a", "/bb"};
  // The second argument is the last number already used, so numbering starts at 11. The frames
  // come back joined in one string, ready to be written together.
  auto [frames, nums] = buildStatRequests(paths, 10);
  EXPECT_EQ(nums, (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(frames, frame(afcOpGetFileInfo, 11, std::string("/a\0", 3)) + frame(afcOpGetFileInfo, 12, std::string("/bb\0", 4)));
}

TEST(AFCTuning, RangesOfTheThreeVariables) {
  struct tc {
    const char* raw;
    std::optional<int64_t> chunk, rcv;
    std::optional<int> pipe;
  };
  // The rows sit on the edges of the three ranges: 1 to 32 for the chunk, 16 to 65536 for the
  // receive buffer and 1 to 96 for the pipeline. A value outside its range gives nothing and is
  // not clamped. "4.5" is refused as well, although parseInt64 would stop at the dot and return 4.
  const tc cases[] = {
      {"0", {}, {}, {}},
      {"1", 1, {}, 1},
      {" 8 ", 8, {}, 8},
      {"16", 16, 16, 16},
      {"32", 32, 32, 32},
      {"33", {}, 33, 33},
      {"96", {}, 96, 96},
      {"97", {}, 97, {}},
      {"65536", {}, 65536, {}},
      {"65537", {}, {}, {}},
      {"word", {}, {}, {}},
      {"4.5", {}, {}, {}},
      {"-4", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(parseAFCReadChunkMB(c.raw), c.chunk) << c.raw;
    EXPECT_EQ(parseAFCRecvBufKB(c.raw), c.rcv) << c.raw;
    EXPECT_EQ(parseAFCPipeline(c.raw), c.pipe) << c.raw;
  }
}

TEST(AFCTuning, ReadBlockIsTheChunkInEffect) {
  // The client needs a stream to be built, but nothing is sent over it here.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  afcClient c(std::make_shared<SocketStream>(sv[0]));
  EXPECT_EQ(c.readBlock(), afcDefaultReadChunk());
  c.setReadChunk(afcMiB);
  EXPECT_EQ(c.readBlock(), afcMiB);
  // Unlike the parsers above, the setter brings a value that is too large down to the maximum.
  c.setReadChunk(64 * afcMiB);
  EXPECT_EQ(c.readBlock(), afcMaxReadChunk);
  ::close(sv[1]);
}

}  // namespace
}  // namespace lumen
