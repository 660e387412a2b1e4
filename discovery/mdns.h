// The program's own mDNS querier (multicast DNS on UDP 5353, IPv4 only):
// the message builder, a bounded parser of response packets, a browser that
// asks for one service type and hands over each advertised instance, and an
// IPv4 host-name lookup. Every read of a packet goes through ByteReader with
// fixed ceilings (name and label lengths, compression jumps, records per
// packet, instances per browse), so a hostile or broken responder costs at
// most a dropped packet.
//
// LUMENBOX_MDNS_OFF=1 keeps the querier from opening its socket at all: the
// test suite sets it so that no run outside the tests' own network
// namespaces ever sends multicast on the machine's interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"

namespace lumen {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr const char* kMdnsGroup = "224.0.0.251";
// Ceilings of the packet reader.
inline constexpr size_t kMdnsMaxPacket = 9000;       // jumbo frame; larger datagrams are cut by recv
inline constexpr size_t kMdnsMaxNameBytes = 255;      // a whole name on the wire
inline constexpr size_t kMdnsMaxLabel = 63;
inline constexpr int kMdnsMaxJumps = 16;              // compression pointers followed per name
inline constexpr size_t kMdnsMaxRecords = 64;         // resource records read from one packet
inline constexpr size_t kMdnsMaxTxtStrings = 64;
inline constexpr size_t kMdnsMaxInstances = 64;       // instances one browse keeps track of

// DNS record types used here.
inline constexpr uint16_t kDnsA = 1, kDnsPTR = 12, kDnsTXT = 16, kDnsAAAA = 28, kDnsSRV = 33;

// One resource record as read from a packet. Names are in presentation form:
// labels joined by ".", special bytes of a label escaped the usual way
// ("\." "\@" "\\" "\ ", and "\DDD" for bytes outside printable ASCII), so a
// label's own dots stay apart from the separators.
struct dnsRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 0;  // cache-flush bit removed
  uint32_t ttl = 0;
  // By type: PTR target, SRV target (with `port`), TXT strings, A/AAAA bytes.
  std::string target;
  uint16_t port = 0;
  std::vector<std::string> text;
  std::string addr;  // 4 or 16 raw bytes
};

struct dnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<dnsRecord> records;  // answers, authority and additional sections together
  bool truncated = false;          // more records than kMdnsMaxRecords, or a record cut short
};

// A query for names and types. The first query of a querier asks for
// unicast answers (QU), which a responder sends at once; repeats ask for the
// usual multicast ones (QM).
std::string buildMdnsQuery(const std::vector<std::pair<std::string, uint16_t>>& questions, bool unicast = true);
// Parses a response; an error for a packet that is not a readable response
// (a query, a short header, a broken name). Records after a broken one are
// dropped with `truncated` set.
Result<dnsMessage> parseDnsMessage(std::string_view packet);
// One label of presentation form back to its bytes is unescapeInstance's job
// (wifidiscover.h); this is the other direction, for building names.
std::string escapeDnsLabel(std::string_view label);

// One advertised instance of a browsed service.
struct mdnsEntry {
  std::string instance;  // the instance label, escaped as above
  std::string hostName;  // SRV target, with its final dot
  uint16_t port = 0;
  std::vector<std::string> text;
  std::vector<std::string> addrs;  // raw 4-byte (IPv4) or 16-byte (IPv6) addresses, in order seen
};

// Browses `service` (e.g. "_apple-mobdev2._tcp") in `domain` ("local") until
// ctx ends, or `quiet` after the last report when given, calling `onEntry`
// for each instance whenever what is known of it grows (so one instance may
// be reported several times). Fails only when no socket could be opened.
Result<> mdnsBrowse(const Context& ctx, const std::string& service, const std::string& domain,
                    const std::function<void(const mdnsEntry&)>& onEntry, std::optional<Duration> quiet = std::nullopt);

// The IPv4 addresses of a host name within `timeout`: names ending in
// ".local" are asked over mDNS, others through the system resolver. The
// result holds raw 4-byte addresses; no answer at all is an error.
Result<std::vector<std::string>> lookupIPv4(const std::string& host, Duration timeout);

}  // namespace lumen
