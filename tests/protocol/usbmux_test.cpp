// The multiplexer client against raw frames on a socket pair (framing,
// bounds, replies and their texts), and its pure helpers.
#include "protocol/usbmux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "frame/bytes.h"
#include "frame/errcode.h"
#include "protocol/plist.h"
#include "protocol/usbmux_events.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

// One end of a socket pair for the client, the other for the test's peer.
struct wire {
  // The test's end is a bare descriptor that the destructor closes. The other end belongs to the
  // stream inside conn.
  int peer = -1;
  std::unique_ptr<usbmuxConn> conn;
  // The clock reaches the client's stream, so a test can let the receive timeout run out without
  // real waiting.
  explicit wire(Clock& clock = systemClock()) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conn = std::make_unique<usbmuxConn>(std::make_unique<SocketStream>(sv[0], clock));
    peer = sv[1];
  }
  ~wire() { ::close(peer); }
  // The frames here are small enough for the socket buffer, so a test can queue a reply before the
  // client asks and needs no second thread. The assertion ends only this function, not the calling
  // test.
  void sendRaw(const std::string& bytes) const { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // The announced length includes the 16 header bytes, so "ab" is sent with length 18. A non-zero
  // length argument replaces the true value, which lets a test announce a size that it does not
  // send.
  void sendFrame(uint32_t type, const std::string& payload, uint32_t length = 0) const {
    std::string f;
    putU32le(f, length ? length : static_cast<uint32_t>(payload.size() + 16));
    putU32le(f, 1);
    putU32le(f, type);
    // Replies carry tag 0, while the client numbers its requests from 1. The tests that expect an
    // answer thus depend on the client accepting a reply whose tag differs from the request's.
    putU32le(f, 0);
    sendRaw(f + payload);
  }
  void sendPlist(plist_t d) const { sendFrame(kUsbmuxPlist, plistToXML(d)); }
  // Reads one frame the client sent: (header words, payload).
  std::pair<std::array<uint32_t, 4>, std::string> readFrame() const {
    // A stream socket may deliver a frame in pieces, so both the header and the payload are read
    // in loops until complete.
    uint8_t h[16];
    size_t got = 0;
    while (got < 16) got += static_cast<size_t>(::read(peer, h + got, 16 - got));
    ByteReader br(std::span<const uint8_t>(h, 16));
    // The braces matter: elements of a braced list are evaluated from left to right, so the four
    // reads take the words in wire order. Arguments of an ordinary function call have no such
    // guarantee.
    std::array<uint32_t, 4> w{br.u32le(), br.u32le(), br.u32le(), br.u32le()};
    std::string payload(w[0] - 16, '\0');
    got = 0;
    while (got < payload.size()) got += static_cast<size_t>(::read(peer, payload.data() + got, payload.size() - got));
    return {w, payload};
  }
};

plistPtr dictOf(std::initializer_list<std::pair<const char*, std::string>> kv) {
  plistPtr d = newDict();
  for (auto& [k, v] : kv) dictSetString(d.get(), k, v);
  return d;
}

// Builds an attach event, which also has the shape of one entry in a device list. An empty serial
// leaves the key out altogether, so that a test can present a phone that reports none.
plistPtr deviceEntry(uint64_t id, const std::string& serial, const std::string& conn, uint64_t speed) {
  plistPtr props = newDict();
  dictSetUint(props.get(), "DeviceID", id);
  dictSetUint(props.get(), "ProductID", 0x12a8);
  if (!serial.empty()) dictSetString(props.get(), "SerialNumber", serial);
  dictSetString(props.get(), "ConnectionType", conn);
  dictSetUint(props.get(), "ConnectionSpeed", speed);
  plistPtr e = newDict();
  dictSetString(e.get(), "MessageType", "Attached");
  // The outer dictionary takes over the properties here, so props must not be used after this
  // line.
  dictSetItem(e.get(), "Properties", std::move(props));
  return e;
}

TEST(UsbmuxAddr, ReadsTheEnvironment) {
  struct row {
    // A null pointer separates an unset variable from an empty one. Both lead to the default
    // socket, but they reach the code by different routes.
    const char* value;  // nullptr: unset
    const char* network;
    const char* address;
  } rows[] = {
      {nullptr, "unix", "/var/run/usbmuxd"},
      {"", "unix", "/var/run/usbmuxd"},
      {"  UNIX:/tmp/mux ", "unix", "/tmp/mux"},
      {"UNIX:", "unix", ""},
      {"unix:/tmp/mux", "tcp", "unix:/tmp/mux"},
      {"127.0.0.1:27015", "tcp", "127.0.0.1:27015"},
  };
  for (const auto& r : rows) {
    // Created inside the loop so that each row starts from the original environment and not from
    // the value set by the row before.
    testing::scopedEnv env;
    if (r.value) {
      env.set("USBMUXD_SOCKET_ADDRESS", r.value);
    } else {
      env.unset("USBMUXD_SOCKET_ADDRESS");
    }
    // Only the upper-case prefix selects a Unix socket. "UNIX:/tmp/mux" loses its prefix, while
    // "unix:/tmp/mux" is kept whole and treated as a TCP address. Surrounding spaces are trimmed
    // first.
    auto [n, a] = usbmuxAddr();
    EXPECT_EQ(n, r.network) << (r.value ? r.value : "(unset)");
    EXPECT_EQ(a, r.address) << (r.value ? r.value : "(unset)");
  }
}

TEST(UsbmuxDial, EmptyUnixPathAndMissingSocketAreUnreachable) {
  for (const char* v : {"UNIX:", "UNIX:/nonexistent/lumenbox-test/usbmuxd"}) {
    testing::scopedEnv env;
    env.set("USBMUXD_SOCKET_ADDRESS", v);
    auto c = usbmuxDial();
    ASSERT_FALSE(c) << v;
    // The error keeps its own type, from which callers can read the network without parsing the
    // text. The empty path must fail in the same way as a path where no socket exists.
    auto* u = as<usbmuxUnreachableError>(c.error());
    ASSERT_NE(u, nullptr) << c.error().text();
    EXPECT_EQ(u->network, "unix");
    EXPECT_EQ(c.error().text().rfind("cannot connect to usbmuxd (unix ", 0), 0u) << c.error().text();
    EXPECT_NE(c.error().text().find("\n  · macOS / Linux: make sure usbmuxd is running"), std::string::npos);
  }
}

// The dash goes after the eighth character, and only if there are exactly 24 characters with no
// dash among them. The second row has 25 characters, the third has 24 including its dash, and the
// last has 40, so all three stay as they are.
TEST(SanitizeUDID, InsertsTheDashOnlyIntoBare24CharacterSerials) {
  struct row {
    std::string in, out;
  } rows[] = {
      {"00008110001A2B3C4D5E6F70", "00008110-001A2B3C4D5E6F70"},
      {"00008110001A2B3C4D5E6F701", "00008110001A2B3C4D5E6F701"},
      {"00008110-001A2B3C4D5E6F7", "00008110-001A2B3C4D5E6F7"},
      {"", ""},
      {"abcdef0123456789abcdef0123456789abcdef01", "abcdef0123456789abcdef0123456789abcdef01"},
  };
  for (const auto& r : rows) EXPECT_EQ(sanitizeUDID(r.in), r.out) << r.in;
}

TEST(TruncateForLog, CleansCollapsesAndCuts) {
  // Runs of white space become one space and the ends are trimmed. An invalid byte turns into a
  // question mark, but valid multi-byte text is kept. A text exactly as long as the limit is not
  // cut, so "abc" with limit 3 gets no marker.
  EXPECT_EQ(truncateForLog("  a\n\t b  ", 100), "a b");
  EXPECT_EQ(truncateForLog(std::string("x\xff" "y", 3), 100), "x?y");
  EXPECT_EQ(truncateForLog("héllo", 100), "héllo");
  EXPECT_EQ(truncateForLog("abcdef", 3), "abc…(truncated)");
  EXPECT_EQ(truncateForLog("abc", 3), "abc");
}

TEST(DecodeNetworkAddress, Table) {
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
  };
  // The IPv6 record is 24 bytes long: the family is in byte 0 and the address fills bytes 8 to 23,
  // here fe80::1. The rows below show that 10 and 23 are both accepted as its family.
  std::string v6(24, '\0');
  v6[0] = 10;
  v6[8] = static_cast<char>(0xfe);
  v6[9] = static_cast<char>(0x80);
  v6[23] = 1;
  std::string v6bsd = v6;
  v6bsd[0] = 23;
  std::string global6 = v6;
  // Changes the address to 2001::1, which is not link-local. The interface index is then dropped
  // even when it is 7, whereas fe80::1 becomes fe80::1%7 because a link-local address is ambiguous
  // without its interface.
  global6[8] = 0x20;
  global6[9] = 0x01;
  struct row {
    std::string data;
    uint64_t index;
    std::string want;
  } rows[] = {
      {bytes({2, 0, 0, 0, 192, 168, 1, 20}), 0, "192.168.1.20"},
      {bytes({2, 0, 0, 0, 192, 168, 1, 20, 0, 0, 0, 0}), 3, "192.168.1.20"},
      {bytes({16, 2, 0, 0, 192, 168, 1, 20}), 0, ""},   // BSD length byte first: not a family
      {bytes({2, 0, 0, 0, 192, 168, 1}), 0, ""},        // too short
      {bytes({2, 0, 0, 0, 0, 0, 0, 0}), 0, ""},         // unspecified
      {v6, 7, "fe80::1%7"},
      {v6, 0, "fe80::1"},
      {v6bsd, 4, "fe80::1%4"},
      {global6, 7, "2001::1"},
      {v6.substr(0, 20), 7, ""},                        // IPv6 record cut short
      {bytes({99, 0, 0, 0, 1, 2, 3, 4}), 0, ""},
  };
  // For IPv4 the address is in bytes 4 to 7, and trailing bytes are ignored. Short records,
  // unknown families and the unspecified address all give an empty string, so the caller has just
  // one case to test for.
  for (const auto& r : rows) EXPECT_EQ(decodeNetworkAddress(r.data, r.index), r.want);
}

TEST(UsbmuxFraming, TagsCountFromOneAndHeaderIsLittleEndian) {
  wire w;
  // Both frames are sent before either is read, which works because they fit in the socket buffer.
  // The first one's length is 16 header bytes plus 3 of payload, hence 19, and send returns the
  // tag it used.
  ASSERT_EQ(*w.conn->send(kUsbmuxPlist, "abc"), 1u);
  ASSERT_EQ(*w.conn->send(kUsbmuxPlist, ""), 2u);
  auto [h1, p1] = w.readFrame();
  EXPECT_EQ(h1[0], 19u);
  EXPECT_EQ(h1[1], 1u);
  EXPECT_EQ(h1[2], 8u);
  EXPECT_EQ(h1[3], 1u);
  EXPECT_EQ(p1, "abc");
  auto [h2, p2] = w.readFrame();
  EXPECT_EQ(h2[3], 2u);
}

TEST(UsbmuxFraming, LengthsAreBoundedBeforeReading) {
  {
    wire w;
    // A length of 15 is smaller than the header itself. Subtracting 16 from it would wrap round to
    // a huge unsigned size, so it has to be refused before any payload size is computed.
    w.sendFrame(kUsbmuxPlist, "", 15);
    auto m = w.conn->recv();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "unexpected usbmux packet length: 15");
  }
  {
    // A header announcing 4 GiB must fail at once, not allocate or wait for it.
    wire w;
    w.sendFrame(kUsbmuxPlist, "", 0xFFFFFFF0u);
    auto m = w.conn->recv();
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().text().find("unexpected usbmux packet length: 4294967280"), std::string::npos);
  }
}

TEST(UsbmuxFraming, SilentPeerTimesOutOnTheClock) {
  jumpClock clock;  // every wait here is meant to run out
  wire w(clock);
  auto m = w.conn->recv();
  ASSERT_FALSE(m);
  EXPECT_TRUE(is(m.error(), errTimeout()));
  EXPECT_EQ(m.error().text(),
            "usbmuxd did not answer within 5s (the request went out but nothing came back; most likely a protocol "
            "version or request format mismatch)");
}

TEST(UsbmuxFraming, PeerClosingMidPayloadIsAPayloadError) {
  wire w;
  std::string f;
  // The header announces 40 bytes in all, so 24 of payload, but only 5 follow. Closing the write
  // side then gives the client an end of stream inside the payload, and the error must name that
  // stage.
  putU32le(f, 40);
  putU32le(f, 1);
  putU32le(f, 8);
  putU32le(f, 1);
  w.sendRaw(f + "short");
  ::shutdown(w.peer, SHUT_WR);
  auto m = w.conn->recv();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text().rfind("reading the usbmux payload failed: ", 0), 0u) << m.error().text();
}

TEST(ListDevices, SkipsAnEventBeforeTheAnswerAndKeepsSerialLessEntries) {
  wire w;
  // The peer runs in its own thread because it has to read the request before it answers, while
  // listDevices blocks in the main thread. It is declared after the wire and so is joined before
  // the sockets close.
  std::jthread peer([&] {
    auto [h, payload] = w.readFrame();
    auto req = parsePlistDict(payload);
    ASSERT_TRUE(req);
    EXPECT_EQ(dictString(req->get(), "MessageType"), "ListDevices");
    EXPECT_EQ(dictString(req->get(), "ClientVersionString"), "drovelin");
    EXPECT_EQ(dictString(req->get(), "ProgName"), "drovelin");
    EXPECT_EQ(dictUint(req->get(), "kLibUSBMuxVersion"), 3u);
    // An event that raced ahead of the answer, a short binary result, then the list.
    w.sendPlist(deviceEntry(9, "x", "USB", 0).get());
    // Two bytes are too few for a 32-bit result number, so this frame carries no verdict. The
    // client must keep waiting for the list instead of reporting an error.
    w.sendFrame(kUsbmuxResult, "ab");
    plistPtr ans = newDict();
    plistPtr list(plist_new_array());
    // The array takes ownership of the appended node, so the smart pointer has to release it;
    // otherwise it would be freed twice.
    plist_array_append_item(list.get(), deviceEntry(3, "00008110001A2B3C4D5E6F70", "USB", 480000000).release());
    plist_array_append_item(list.get(), deviceEntry(0, "", "USB", 0).release());
    plist_array_append_item(list.get(), deviceEntry(4, "", "Network", 0).release());
    dictSetItem(ans.get(), "DeviceList", std::move(list));
    w.sendPlist(ans.get());
  });
  auto devs = w.conn->listDevices();
  ASSERT_TRUE(devs) << devs.error().text();
  // Three entries were sent. The one with id 0 is dropped because that id addresses no device,
  // while id 4 is kept although it has no serial. The bare 24-character serial of the first entry
  // gains its dash on the way.
  ASSERT_EQ(devs->size(), 2u);
  EXPECT_EQ((*devs)[0].DeviceID, 3u);
  EXPECT_EQ((*devs)[0].Serial, "00008110-001A2B3C4D5E6F70");
  EXPECT_EQ((*devs)[0].Connection, "USB");
  EXPECT_EQ((*devs)[0].Speed, 480000000u);
  EXPECT_EQ((*devs)[0].ProductID, 0x12a8u);
  EXPECT_EQ((*devs)[1].DeviceID, 4u);
  EXPECT_EQ((*devs)[1].Serial, "");
}

// The reply is already in the socket when listDevices is called, so no peer thread is needed, and
// the client's request simply stays unread.
TEST(ListDevices, ErrorCodesAndEmptyList) {
  struct row {
    uint32_t code;
    std::string text;
  } rows[] = {
      {6, "the local usbmuxd protocol is too old: update Apple Devices / iTunes"},
      {5, "usbmuxd returned error code 5"},
  };
  for (const auto& r : rows) {
    wire w;
    std::string p;
    putU32le(p, r.code);
    w.sendFrame(kUsbmuxResult, p);
    auto devs = w.conn->listDevices();
    ASSERT_FALSE(devs);
    EXPECT_EQ(devs.error().text(), r.text);
  }
  {
    wire w;
    plistPtr ans = newDict();
    // An empty list is a valid answer meaning that no phone is attached. It must succeed with no
    // entries and not turn into an error.
    dictSetItem(ans.get(), "DeviceList", plistPtr(plist_new_array()));
    w.sendPlist(ans.get());
    auto devs = w.conn->listDevices();
    ASSERT_TRUE(devs);
    EXPECT_TRUE(devs->empty());
  }
  {
    wire w;
    plistPtr ans = dictOf({{"MessageType", "Result"}});
    // The same kind of refusal in plist form: a result number in place of a list has to give the
    // same wording as the binary result above.
    dictSetUint(ans.get(), "Number", 3);
    w.sendPlist(ans.get());
    auto devs = w.conn->listDevices();
    ASSERT_FALSE(devs);
    EXPECT_EQ(devs.error().text(), "usbmuxd returned error code 3");
  }
  {
    wire w;
    w.sendFrame(kUsbmuxPlist, "<plist><dict><key>x</key>");
    auto devs = w.conn->listDevices();
    ASSERT_FALSE(devs);
    EXPECT_EQ(devs.error().text().rfind("parsing the ListDevices response failed: ", 0), 0u);
  }
}

TEST(Connect, SwapsThePortAndMapsResultCodes) {
  struct row {
    uint32_t code;
    const char* textStart;
    const char* code_;
  } rows[] = {
      {0, "", ""},
      {2, "the device is gone: replug the cable and retry", ""},
      {3, "the device refused the connection (port 62078): no service is listening", "no_device"},
      {7, "usbmux Connect failed, error code 7\n  · if you just tried -muxd on this PC", "no_device"},
  };
  for (const auto& r : rows) {
    wire w;
    std::jthread peer([&] {
      auto [h, payload] = w.readFrame();
      auto req = parsePlistDict(payload);
      ASSERT_TRUE(req);
      EXPECT_EQ(dictString(req->get(), "MessageType"), "Connect");
      EXPECT_EQ(dictUint(req->get(), "DeviceID"), 5u);
      // The port travels with its two bytes swapped: 62078 is 0xF27E, and 0x7EF2 is 32498. Without
      // the swap the request would name a different port on the phone.
      EXPECT_EQ(dictUint(req->get(), "PortNumber"), 32498u);
      plistPtr res = dictOf({{"MessageType", "Result"}});
      dictSetUint(res.get(), "Number", r.code);
      w.sendPlist(res.get());
    });
    auto s = w.conn->connect(5, 62078);
    // The peer thread has finished with the wire and with its own checks before the result is
    // judged, so a mismatch in the request is reported ahead of its consequences.
    peer.join();
    if (r.code == 0) {
      ASSERT_TRUE(s) << s.error().text();
      // After code 0 the same connection carries the phone's data and no longer speaks the
      // multiplexer protocol, and this flag records that. The checks below are for failures, so
      // the row ends here.
      EXPECT_TRUE(w.conn->tunnelled());
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text().rfind(r.textStart, 0), 0u) << s.error().text();
    // Codes 3 and 7 are classed as no_device, while code 2 has no class even though its text says
    // that the device is gone.
    EXPECT_EQ(classifyError(s.error()).code, r.code_) << r.code;
    if (r.code == 7) {
      EXPECT_NE(s.error().text().find(
                    "\n      net stop \"Apple Mobile Device Service\" && net start \"Apple Mobile Device Service\""),
                std::string::npos);
    }
  }
}

// The frame type decides how the payload is read. A binary result needs four bytes, and a plist
// must be of message type Result, so an attach event gives no number. The last check passes four
// valid bytes under another type and must also give none.
TEST(UsbmuxResultNumber, BinaryAndPlistResults) {
  std::string four;
  putU32le(four, 9);
  EXPECT_EQ(usbmuxResultNumber(kUsbmuxResult, four), 9u);
  EXPECT_EQ(usbmuxResultNumber(kUsbmuxResult, "ab"), std::nullopt);
  plistPtr res = dictOf({{"MessageType", "Result"}});
  dictSetUint(res.get(), "Number", 4);
  EXPECT_EQ(usbmuxResultNumber(kUsbmuxPlist, plistToXML(res.get())), 4u);
  plistPtr other = dictOf({{"MessageType", "Attached"}});
  EXPECT_EQ(usbmuxResultNumber(kUsbmuxPlist, plistToXML(other.get())), std::nullopt);
  EXPECT_EQ(usbmuxResultNumber(3, four), std::nullopt);
}

}  // namespace
}  // namespace lumen
