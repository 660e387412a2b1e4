// The mDNS packet reader against hand-built packets: a normal answer with
// compression, and every bound (label and name lengths, pointer loops and
// chains, records per packet, short packets). Plus the instance-name
// escaping both ways and the host merge of one browse.
#include <gtest/gtest.h>

#include "discovery/mdns.h"
#include "discovery/wifidiscover.h"
#include "frame/bytes.h"

namespace lumen {
namespace {

// Writes the fixed DNS header: id, flags and four record counts of 16 bits each. That is 12 bytes,
// so the first name of a packet starts at offset 12.
std::string header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  std::string h;
  putU16be(h, 0);
  putU16be(h, flags);
  putU16be(h, qd);
  putU16be(h, an);
  putU16be(h, ns);
  putU16be(h, ar);
  return h;
}

// Writes a name as length-prefixed labels; labels({"a"}) is the 3 bytes 01 61 00. With end false
// the closing zero is left off, so that a pointer or more labels can follow.
std::string labels(std::initializer_list<std::string> parts, bool end = true) {
  std::string out;
  for (const auto& p : parts) {
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  if (end) out.push_back('\0');
  return out;
}

// A compression pointer has its top two bits set and the offset in the other 14; pointer(12) gives
// C0 0C.
std::string pointer(uint16_t at) {
  std::string p;
  putU16be(p, static_cast<uint16_t>(0xC000 | at));
  return p;
}

// Type, class, lifetime and data length take 2 + 2 + 4 + 2 = 10 bytes between the name and the
// data. The offset sums in the tests add this 10.
std::string rr(const std::string& name, uint16_t type, const std::string& rdata) {
  std::string r = name;
  putU16be(r, type);
  putU16be(r, 0x8001);  // IN with the cache-flush bit
  putU32be(r, 120);
  putU16be(r, static_cast<uint16_t>(rdata.size()));
  return r + rdata;
}

TEST(MdnsPacket, AnswerWithCompressionIsRead) {
  // The flags 0x8400 mark an authoritative response.
  std::string pkt = header(0x8400, 0, 4);
  size_t service = pkt.size();
  std::string svcName = labels({"_apple-mobdev2", "_tcp", "local"});
  // 12 for the header, 27 for the service name and 10 for the fixed fields make 49. The later
  // records point there, and the label found there ends in a pointer back to 12, so their names
  // take two jumps.
  size_t instanceAt = service + svcName.size() + 10;  // where the PTR's rdata starts
  pkt += rr(svcName, kDnsPTR, labels({"aa:bb@x y.z"}, false) + pointer(static_cast<uint16_t>(service)));
  std::string srv;
  putU16be(srv, 0);
  putU16be(srv, 0);
  putU16be(srv, 62078);
  srv += labels({"phone", "local"});
  pkt += rr(pointer(static_cast<uint16_t>(instanceAt)), kDnsSRV, srv);
  // Three strings: 12 bytes, an empty one, and 5 bytes. The explicit length of 20 keeps the zero
  // byte, and the literal is split so that the "a" is not read as part of the hex escape.
  pkt += rr(pointer(static_cast<uint16_t>(instanceAt)), kDnsTXT, std::string("\x0cidentifier=X\x00\x05" "a=b=c", 20));
  pkt += rr(labels({"phone", "local"}), kDnsA, std::string("\x0a\x00\x00\x07", 4));

  auto m = parseDnsMessage(pkt);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->records.size(), 4u);
  EXPECT_FALSE(m->truncated);
  EXPECT_EQ(m->records[0].name, "_apple-mobdev2._tcp.local");
  // Special characters inside a label come out escaped, so the dot in "y.z" cannot be taken for a
  // label boundary.
  EXPECT_EQ(m->records[0].target, "aa:bb\\@x\\ y\\.z._apple-mobdev2._tcp.local");
  // The cache-flush bit is removed: 0x8001 is read as class 1.
  EXPECT_EQ(m->records[0].cls, 1);
  EXPECT_EQ(m->records[1].name, "aa:bb\\@x\\ y\\.z._apple-mobdev2._tcp.local");
  EXPECT_EQ(m->records[1].port, 62078);
  EXPECT_EQ(m->records[1].target, "phone.local");
  // The empty string is dropped, and a value with a second "=" stays whole.
  EXPECT_EQ(m->records[2].text, (std::vector<std::string>{"identifier=X", "a=b=c"}));
  EXPECT_EQ(ipv4Text(m->records[3].addr), "10.0.0.7");
}

struct badCase {
  const char* name;
  std::string packet;
  size_t kept = 0;  // records read before the fault
};

TEST(MdnsPacket, EveryBoundHolds) {
  // Each label is within the limit of 63 bytes, so it is the total length alone that breaks the
  // rule.
  std::string longName;
  for (int i = 0; i < 5; i++) longName += labels({std::string(60, 'a')}, false);
  longName.push_back('\0');  // 5 * 61 + 1 = 306 bytes on the wire

  // 18 pointers, each to the one before, inside an opaque record; the next
  // record's name starts at the last one: one jump more than allowed.
  std::string chained = header(0x8400, 0, 2);
  std::string opaque = labels({"x"});
  // 12 + 3 + 10 = 25. The plain name "x" lies there, the first pointer sits at 28 and points to
  // 25, the next at 30 points to 28, and so on up to the 18th at 62. All point backward, so what
  // stops the reader is the number of jumps.
  size_t rdataAt = chained.size() + labels({"a"}).size() + 10;
  size_t prev = rdataAt;
  for (int i = 0; i < 18; i++) {
    size_t here = rdataAt + opaque.size();
    opaque += pointer(static_cast<uint16_t>(prev));
    prev = here;
  }
  chained += rr(labels({"a"}), 99, opaque);
  chained += rr(pointer(static_cast<uint16_t>(prev)), kDnsA, std::string(4, '\1'));

  // Where kept is not given, the fault lies in the first record and nothing may be returned. The
  // two cases with 1 have a good record ahead of the fault.
  std::vector<badCase> cases = {
      {"pointer to itself", header(0x8400, 0, 1) + pointer(12) + std::string(10, '\0')},
      {"pointer forward", header(0x8400, 0, 1) + pointer(40) + std::string(40, '\0')},
      {"label of 64 bytes", header(0x8400, 0, 1) + std::string(1, '\x40') + std::string(64, 'a') + std::string(11, '\0')},
      {"name over 255 bytes", header(0x8400, 0, 1) + longName + std::string(10, '\0')},
      {"too many jumps", chained, 1},
      {"record count larger than the packet", header(0x8400, 0, 60000) + rr(labels({"a"}), kDnsA, "\1\2\3\4"), 1},
      {"rdata longer than the packet", header(0x8400, 0, 1) + labels({"a"}) + std::string("\0\1\0\1\0\0\0\1\xff\xff", 10)},
      {"A record of 5 bytes", header(0x8400, 0, 1) + rr(labels({"a"}), kDnsA, "\1\2\3\4\5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseDnsMessage(c.packet);
    if (!m) continue;  // refused outright: fine
    // Whatever was read before the fault is kept; the faulty record is not.
    EXPECT_TRUE(m->truncated);
    EXPECT_EQ(m->records.size(), c.kept);
  }
}

TEST(MdnsPacket, RecordsPerPacketAreCapped) {
  // All 100 records are well formed and present, so the cap is the one reason for the result to be
  // marked truncated.
  std::string pkt = header(0x8400, 0, 100);
  for (int i = 0; i < 100; i++) pkt += rr(labels({"h"}), kDnsA, std::string("\x0a\x00\x00\x01", 4));
  auto m = parseDnsMessage(pkt);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->records.size(), kMdnsMaxRecords);
  EXPECT_TRUE(m->truncated);
}

// The first packet lacks the response bit, and the other two are shorter than the 12-byte header.
// The length 3 is given because the bytes start with zeros.
TEST(MdnsPacket, QueriesAndShortPacketsAreRefused) {
  EXPECT_FALSE(parseDnsMessage(header(0x0000, 1, 0)));
  EXPECT_FALSE(parseDnsMessage(std::string("\0\0\x84", 3)));
  EXPECT_FALSE(parseDnsMessage(""));
}

TEST(MdnsPacket, QueryAsksForUnicastAnswers) {
  std::string q = buildMdnsQuery({{"_apple-mobdev2._tcp.local", kDnsPTR}});
  ByteReader r(q);
  // Skips the id and flags; the later skip of 6 passes the three other counts, leaving the reader
  // at the question's name.
  r.skip(4);
  EXPECT_EQ(r.u16be(), 1);
  r.skip(6);
  std::string name;
  for (uint8_t n = r.u8(); n != 0 && r.ok(); n = r.u8()) {
    if (!name.empty()) name += ".";
    name += std::string(r.text(n));
  }
  EXPECT_EQ(name, "_apple-mobdev2._tcp.local");
  EXPECT_EQ(r.u16be(), kDnsPTR);
  // In a question the top bit of the class asks for a unicast reply; in a record the same bit
  // means cache flush.
  EXPECT_EQ(r.u16be(), 0x8001);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.empty());
}

struct unescapeCase {
  std::string in, out;
};

TEST(InstanceNames, UnescapeTable) {
  // Three digits after a backslash are a decimal byte value, so \032 is a space. \256 is over 255
  // and stays as it is. Two digits are no number: the backslash just goes, and x\12 becomes x12. A
  // backslash at the very end is kept.
  std::vector<unescapeCase> cases = {
      {"plain name", "plain name"},
      {"a\\032b", "a b"},
      {"a\\256b", "a\\256b"},
      {"a\\;b", "a;b"},
      {"tail\\", "tail\\"},
      {"\\097\\098", "ab"},
      {"x\\12", "x12"},
      {"aa:bb\\@fe80\\.1", "aa:bb@fe80.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeInstance(c.in), c.out) << c.in;
}

TEST(InstanceNames, EscapeThenUnescapeGivesTheLabelBack) {
  std::string label = "aa:bb:cc:00:11:22@fe80::1 (Anna\xE2\x80\x99s \"iPhone\"; 2.0) \\ \x01";
  std::string esc = escapeDnsLabel(label);
  for (size_t i = 0; i < esc.size(); i++) {
    unsigned char c = static_cast<unsigned char>(esc[i]);
    EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << i << " of " << esc;
    if (c == '.' || c == ' ') {
      // There is a byte before this one, since the label starts with "a".
      EXPECT_EQ(esc[i - 1], '\\') << esc;
    }
  }
  EXPECT_EQ(unescapeInstance(esc), label);
}

// Spaces around the text are ignored. Loopback, unspecified, link-local and multicast addresses
// are refused, and an IPv4 address mapped into IPv6 is judged by its IPv4 part. Host names pass.
TEST(PeerHosts, UsableTable) {
  std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {"  ", false},        {"192.168.1.20", true},  {" 10.0.0.5 ", true},
      {"127.0.0.1", false}, {"0.0.0.0", false},   {"169.254.3.4", false},  {"224.0.0.251", false},
      {"239.1.2.3", false}, {"::1", false},       {"::", false},           {"fe80::1", false},
      {"ff02::fb", false},  {"2001:db8::1", true}, {"::ffff:169.254.1.1", false}, {"iphone.local", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(usablePeerHost(in), want) << in;
}

// The advertised host name wins, without its final dot and a ".local" ending. If nothing is left
// of it, the part of the instance before "@" is used, or the whole instance when that part is
// empty.
TEST(PeerHosts, HostNameOfAnAdvertiser) {
  EXPECT_EQ(wifiHostName("aa@b", "Annas-iPhone.local."), "Annas-iPhone");
  EXPECT_EQ(wifiHostName("aa@b", "box.example."), "box.example");
  EXPECT_EQ(wifiHostName("Kitchen@fe80::1", ""), "Kitchen");
  EXPECT_EQ(wifiHostName("@fe80::1", ".local."), "@fe80::1");
  EXPECT_EQ(wifiHostName("", ""), "");
}

mdnsEntry entry(const std::string& inst, uint16_t port, std::vector<std::string> addrs, std::string host = "p.local.") {
  mdnsEntry e;
  e.instance = inst;
  e.port = port;
  e.addrs = std::move(addrs);
  e.hostName = std::move(host);
  return e;
}

TEST(HostMerge, OneHostPerInstanceAndPortWithTheUnionOfAddresses) {
  // The link-local hint is kept outside the host list, so one from an earlier test has to be
  // cleared.
  clearWifiLinkLocal();
  std::vector<wifiHost> hosts;
  std::string v4a("\x0a\x00\x00\x01", 4), v4b("\x0a\x00\x00\x02", 4), ll("\xa9\xfe\x01\x02", 4);
  std::string mapped = std::string(10, '\0') + "\xff\xff" + std::string("\x0a\x00\x00\x03", 4);
  std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  addWifiHost(hosts, entry("a\\@b", 62078, {v4a, ll}));
  // Adds to the first host: v4b is new, v4a is a duplicate, and the mapped address comes out as
  // plain 10.0.0.3. The IPv6 address does not enter the list.
  addWifiHost(hosts, entry("a\\@b", 62078, {v4b, v4a, v6, mapped}));
  addWifiHost(hosts, entry("a\\@b", 5000, {v4a}));
  // An entry without addresses makes no host.
  addWifiHost(hosts, entry("nothing", 62078, {}, ""));
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].Name, "a@b");
  EXPECT_EQ(hosts[0].Addrs, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(hosts[1].Port, 5000);
  EXPECT_EQ(wifiLinkLocalHint(), "p.local") << "an unusable address notes its advertiser even next to a usable one";
}

TEST(HostMerge, InstancesPerBrowseAreCapped) {
  std::vector<wifiHost> hosts;
  for (size_t i = 0; i < kMdnsMaxInstances + 10; i++) {
    // The instance names differ while the address is the same, so nothing is merged and just the
    // cap holds the count down.
    addWifiHost(hosts, entry("phone" + std::to_string(i), 62078, {std::string("\x0a\x00\x00\x01", 4)}));
  }
  EXPECT_EQ(hosts.size(), kMdnsMaxInstances);
}

}  // namespace
}  // namespace lumen
