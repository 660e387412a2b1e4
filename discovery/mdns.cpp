// mDNS querier: query building, the bounded packet reader, the browse loop
// over a multicast socket and the IPv4 host lookup.
#include "discovery/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/format.h"

namespace lumen {
namespace {

// Finds services and host addresses by multicast DNS. mdnsBrowse sends a PTR question, and the
// datagrams that arrive pass through parseDnsMessage into absorb, which merges their records into
// one browseState. The loop then walks the known instances, asks for missing SRV, TXT or A
// records, and reports an entry when its content is new or changed. lookupIPv4 uses the same
// socket and parser for .local names and the system resolver for other names. An mdnsSocket must
// be opened successfully before it sends or receives.
bool specialInLabel(unsigned char c) {
  switch (c) {
    case '.': case ' ': case '\'': case '@': case ';': case '(': case ')': case '"': case '\\':
      return true;
    default:
      return false;
  }
}

// Reads a (possibly compressed) name at the reader's position; the reader
// moves past the name's bytes in place. Pointers may only go backwards, at
// most kMdnsMaxJumps of them, and the whole name stays within 255 bytes.
bool readName(std::string_view pkt, ByteReader& r, std::string& out) {
  out.clear();
  // A second reader follows the pointers, since their offsets count from the start of the packet,
  // while r has to end just behind the bytes the name occupies in place.
  ByteReader cur(pkt);
  cur.seek(r.position());
  size_t wire = 0;
  int jumps = 0;
  bool jumped = false;
  size_t floor = r.position();  // a pointer must point before this
  while (true) {
    uint8_t len = cur.u8();
    if (!cur.ok()) return false;
    if ((len & 0xC0) == 0xC0) {
      uint8_t lo = cur.u8();
      if (!cur.ok()) return false;
      // The low six bits of the first byte and the whole second byte form the offset: 0xC0 0x0C
      // points to byte 12.
      size_t target = (static_cast<size_t>(len & 0x3F) << 8) | lo;
      // The first pointer ends the name in place, so r is moved past it once; later pointers lie
      // elsewhere in the packet and must not move r again.
      if (!jumped) {
        r.seek(cur.position());
        jumped = true;
      }
      // Each target must lie below the previous one. A name at byte 40 may point to 12, and from
      // there only below 12, so pointers cannot form a cycle.
      if (++jumps > kMdnsMaxJumps || target >= floor) return false;
      floor = target;
      cur.seek(target);
      continue;
    }
    if ((len & 0xC0) != 0) return false;  // the reserved label kinds
    // Counts the bytes of the packet form, not of the escaped text: "a.local" takes 2 + 6 + 1 = 9,
    // including the closing zero.
    wire += 1 + len;
    if (len > kMdnsMaxLabel || wire > kMdnsMaxNameBytes) return false;
    if (len == 0) break;
    std::string_view label = cur.text(len);
    if (!cur.ok()) return false;
    if (!out.empty()) out.push_back('.');
    out += escapeDnsLabel(label);
  }
  if (!jumped) r.seek(cur.position());
  return r.ok();
}

// Reads one record and leaves r behind its data whatever the type, so unknown types are stepped
// over. Names inside the data are read with a reader over the whole packet, because their
// compression pointers may refer to earlier bytes outside the data.
bool readRecord(std::string_view pkt, ByteReader& r, dnsRecord& rec) {
  if (!readName(pkt, r, rec.name)) return false;
  rec.type = r.u16be();
  // In mDNS answers the top bit of the class is the cache-flush flag; masking it turns 0x8001 into
  // 1, the Internet class.
  rec.cls = r.u16be() & 0x7FFF;
  rec.ttl = r.u32be();
  uint16_t rdlen = r.u16be();
  if (!r.ok()) return false;
  size_t start = r.position();
  ByteReader data = r.sub(rdlen);
  if (!r.ok()) return false;
  switch (rec.type) {
    case kDnsPTR: {
      ByteReader at(pkt);
      at.seek(start);
      // The part of the name stored in place must end within this record's data, though its
      // pointers may lead elsewhere in the packet.
      if (!readName(pkt, at, rec.target) || at.position() > start + rdlen) return false;
      break;
    }
    case kDnsSRV: {
      ByteReader at(pkt);
      at.seek(start);
      at.skip(4);  // priority, weight
      rec.port = at.u16be();
      if (!at.ok() || !readName(pkt, at, rec.target) || at.position() > start + rdlen) return false;
      break;
    }
    case kDnsTXT:
      // The data is a row of strings, each behind a length byte. Empty ones are skipped; once the
      // limit is reached the rest are dropped, but the record is kept.
      while (!data.empty()) {
        uint8_t n = data.u8();
        std::string_view s = data.text(n);
        if (!data.ok()) return false;
        if (n == 0) continue;
        if (rec.text.size() == kMdnsMaxTxtStrings) break;
        rec.text.emplace_back(s);
      }
      break;
    case kDnsA:
      if (rdlen != 4) return false;
      rec.addr = std::string(data.text(4));
      break;
    case kDnsAAAA:
      if (rdlen != 16) return false;
      rec.addr = std::string(data.text(16));
      break;
    default:
      break;
  }
  return true;
}

bool sameName(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

std::string stripDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

void putName(std::string& out, const std::string& name) {
  // Names we build are plain dotted text of our own making (no escapes).
  size_t start = 0;
  // Turns "_tcp.local" into 4 "_tcp" 5 "local" 0. Empty parts from a doubled or final dot are
  // skipped, because a zero length byte would end the name early.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t n = std::min<size_t>(dot - start, kMdnsMaxLabel);
    if (n > 0) {
      out.push_back(static_cast<char>(n));
      out.append(name, start, n);
    }
    start = dot + 1;
  }
  out.push_back('\0');
}

// The multicast socket of one querier: bound to 5353 when it can share the
// port (so multicast answers reach it), else to any port (responders then
// answer it by unicast), joined to the group on every IPv4 interface.
class mdnsSocket {
 public:
  // Also covers an open that failed halfway, for example after the bind but with no usable
  // interface.
  ~mdnsSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<> open() {
    // Unset, empty and "0" leave multicast on; any other value makes open fail before a socket is
    // created.
    if (const char* off = std::getenv("LUMENBOX_MDNS_OFF"); off && *off && std::string_view(off) != "0") {
      return fail(newError("multicast DNS is switched off by LUMENBOX_MDNS_OFF"));
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return fail(errorf("mdns socket: {}", errnoText(errno)));
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kMdnsPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      sa.sin_port = 0;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return fail(errorf("mdns bind: {}", errnoText(errno)));
      }
    }
    // With loopback on, other programs on this computer hear the queries. Our own queries can come
    // back too, and parseDnsMessage turns them away as non-responses.
    unsigned char ttl = 255, loop = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) == 0) {
      for (ifaddrs* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        ip_mreq m{};
        ::inet_pton(AF_INET, kMdnsGroup, &m.imr_multiaddr);
        m.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);  // a second join of one link fails harmlessly
        // Kept even if the join failed, since send picks its outgoing links from this list. An
        // interface with two IPv4 addresses is listed twice and so gets each query twice.
        ifaces_.push_back(m.imr_interface);
      }
      ::freeifaddrs(ifs);
    }
    if (ifaces_.empty()) return fail(newError("no multicast-capable IPv4 interface"));
    return ok();
  }
  // Sends the query out of every interface.
  void send(const std::string& msg) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
    // The outgoing interface is a socket option, so it has to be set again before each send.
    // Errors are ignored so that one dead link does not keep the query from the others.
    for (const auto& ifa : ifaces_) {
      ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
      ::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  // Waits for one datagram until the context ends or `until` passes on `clock`.
  std::optional<std::string> recv(const Context& ctx, TimePoint until, Clock& clock) {
    // An empty result means either that time ran out or that the context ended; callers that care
    // must check the context themselves.
    while (!ctx.done()) {
      TimePoint now = clock.now();
      if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
      if (now >= until) return std::nullopt;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(clock.realWait(until)).count();
      pollfd p[2] = {{fd_, POLLIN, 0}, {ctx.pollFd(), POLLIN, 0}};
      // Waits in slices of 1 to 100 ms: with 2.5 s left it polls for 100 ms and looks again, so
      // the context and the clock are rechecked even without a wake-up. The lower bound keeps a
      // remainder under a millisecond from becoming a busy loop.
      int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(wait, 1, 100)));
      if (n <= 0 || !(p[0].revents & POLLIN)) continue;
      std::string buf(kMdnsMaxPacket, '\0');
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      // The socket does not block, so a failed read or an empty datagram just leads back to the
      // wait.
      if (got <= 0) continue;
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::vector<in_addr> ifaces_;
};

// What one browse knows, per instance and per host, from every packet so far.
struct browseState {
  std::string serviceName;  // "_apple-mobdev2._tcp.local"
  std::map<std::string, std::string> instances;  // lower-case full name -> instance label (escaped)
  // Keys here and in txt are lower-case names without the final dot, the same form as the keys of
  // instances, so one key finds all three.
  std::map<std::string, std::pair<std::string, uint16_t>> srv;  // full name -> (target, port)
  std::map<std::string, std::vector<std::string>> txt;
  std::map<std::string, std::vector<std::string>> addrs;  // lower-case host -> raw addresses
  std::map<std::string, std::string> reported;  // full name -> fingerprint of the last report
  // Names already asked about; each gets its follow-up question only once per browse.
  std::set<std::string> askedSrv, askedHost;
  bool overflowNoted = false;
};

// The instance label of a full name below the service, or "" when it is not one.
std::string instanceOf(const std::string& full, const std::string& service) {
  // There must be room for at least one character and a dot before the service:
  // "Phone._x._tcp.local" below "_x._tcp.local" gives "Phone", and the service name itself gives
  // "".
  if (full.size() <= service.size() + 1) return "";
  size_t cut = full.size() - service.size();
  if (full[cut - 1] != '.' || !sameName(std::string_view(full).substr(cut), service)) return "";
  std::string label = full.substr(0, cut - 1);
  // The instance is one label: an unescaped dot would mean a deeper name.
  for (size_t i = 0; i < label.size(); i++) {
    // Skips the escaped character, so "a\.b" remains one label while "a.b" is refused.
    if (label[i] == '\\') {
      i++;
    } else if (label[i] == '.') {
      return "";
    }
  }
  return label;
}

// Records may come in any order and in separate packets, so SRV, TXT and address records are
// stored even before a PTR names their instance. A later SRV or TXT replaces the earlier one,
// whereas addresses add up without duplicates, at most 16 per host.
void absorb(browseState& st, const dnsMessage& m) {
  for (const auto& rec : m.records) {
    std::string name = stripDot(rec.name);
    std::string key = toLower(name);
    switch (rec.type) {
      case kDnsPTR:
        if (sameName(name, st.serviceName)) {
          std::string full = stripDot(rec.target);
          std::string inst = instanceOf(full, st.serviceName);
          if (inst.empty()) break;
          // The limit applies to new names only; instances already known continue to be accepted
          // when the table is full.
          if (!st.instances.contains(toLower(full))) {
            if (st.instances.size() >= kMdnsMaxInstances) {
              if (!st.overflowNoted) Debugf("mdns: more than {} instances in one browse; ignoring the rest", kMdnsMaxInstances);
              st.overflowNoted = true;
              break;
            }
            st.instances[toLower(full)] = inst;
          }
        }
        break;
      case kDnsSRV:
        st.srv[key] = {rec.target, rec.port};
        break;
      case kDnsTXT:
        st.txt[key] = rec.text;
        break;
      // Both families share one list of raw bytes; the length, 4 or 16, tells them apart.
      case kDnsA:
      case kDnsAAAA: {
        auto& list = st.addrs[key];
        if (std::find(list.begin(), list.end(), rec.addr) == list.end() && list.size() < 16) list.push_back(rec.addr);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

// Makes a label printable ASCII in which a dot inside the label cannot be taken for a separator.
// "a.b" becomes "a\.b", and the UTF-8 bytes C3 A9 become "\195\169".
std::string escapeDnsLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (unsigned char c : label) {
    if (specialInLabel(c)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7E) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string buildMdnsQuery(const std::vector<std::pair<std::string, uint16_t>>& questions, bool unicast) {
  std::string out;
  putU16be(out, 0);  // id: 0 for multicast queries
  putU16be(out, 0);  // flags: a standard query
  putU16be(out, static_cast<uint16_t>(questions.size()));
  putU16be(out, 0);
  putU16be(out, 0);
  putU16be(out, 0);
  for (const auto& [name, type] : questions) {
    putName(out, name);
    putU16be(out, type);
    // IN, with the unicast-response bit (QU) when asked: a querier that just
    // started wants answers at once instead of the aggregated multicast ones
    // (a responder may hold those back for up to a second).
    putU16be(out, unicast ? 0x8001 : 0x0001);
  }
  return out;
}

Result<dnsMessage> parseDnsMessage(std::string_view pkt) {
  ByteReader r(pkt);
  dnsMessage m;
  m.id = r.u16be();
  m.flags = r.u16be();
  uint16_t qd = r.u16be(), an = r.u16be(), ns = r.u16be(), ar = r.u16be();
  if (!r.ok()) return fail(newError("mdns: short header"));
  // Queries share the port and group with answers, so they are rejected here, and the callers
  // simply wait for the next packet.
  if (!(m.flags & 0x8000)) return fail(newError("mdns: not a response"));
  for (uint16_t i = 0; i < qd; i++) {
    std::string name;
    if (!readName(pkt, r, name)) return fail(newError("mdns: broken question name"));
    // Type and class of the question, two bytes each; only the position behind them matters.
    r.skip(4);
    if (!r.ok()) return fail(newError("mdns: short question"));
  }
  // Answer, authority and additional records are read alike, since responders often put SRV, TXT
  // and addresses in the additional part. The sum is taken in size_t because three 16-bit counts
  // can exceed 65535.
  size_t total = size_t{an} + ns + ar;
  for (size_t i = 0; i < total; i++) {
    if (m.records.size() == kMdnsMaxRecords) {
      m.truncated = true;
      break;
    }
    dnsRecord rec;
    if (!readRecord(pkt, r, rec)) {
      // After an unreadable record the start of the next one is uncertain, so reading stops, but
      // the records before it are still returned.
      m.truncated = true;
      break;
    }
    m.records.push_back(std::move(rec));
  }
  return m;
}

// Blocks the calling thread and runs onEntry on it. Only a failed open is an error; the end of the
// context or of the quiet period is a normal finish.
Result<> mdnsBrowse(const Context& ctx, const std::string& service, const std::string& domain,
                    const std::function<void(const mdnsEntry&)>& onEntry, std::optional<Duration> quiet) {
  mdnsSocket sock;
  TRY(sock.open());
  Clock& clock = ctx.clock();
  browseState st;
  st.serviceName = service + "." + domain;
  sock.send(buildMdnsQuery({{st.serviceName, kDnsPTR}}));
  TimePoint resendAt = clock.now() + std::chrono::seconds(1);
  // Stays unset until the first report, so the quiet period cannot end a browse that has found
  // nothing. Without `quiet` only the context ends the loop.
  std::optional<TimePoint> quietEnd;
  while (!ctx.done()) {
    TimePoint until = quietEnd ? std::min(resendAt, *quietEnd) : resendAt;
    auto pkt = sock.recv(ctx, until, clock);
    // Checked before the packet is used, so one that arrives after the quiet period is dropped.
    if (quietEnd && clock.now() >= *quietEnd) break;
    if (!pkt) {
      if (ctx.done()) break;
      // Queries get lost on busy links: ask once more each second.
      sock.send(buildMdnsQuery({{st.serviceName, kDnsPTR}}, false));
      resendAt = clock.now() + std::chrono::seconds(1);
      continue;
    }
    auto m = parseDnsMessage(*pkt);
    if (!m) continue;  // not an answer, or unreadable: another responder's business
    absorb(st, *m);
    std::vector<std::pair<std::string, uint16_t>> ask;
    for (const auto& [full, inst] : st.instances) {
      auto s = st.srv.find(full);
      // Without an SRV record there is no host or port to report, so the instance waits; its TXT
      // is requested in the same query.
      if (s == st.srv.end()) {
        if (st.askedSrv.insert(full).second) {
          ask.emplace_back(full, kDnsSRV);
          ask.emplace_back(full, kDnsTXT);
        }
        continue;
      }
      mdnsEntry e;
      e.instance = inst;
      e.hostName = s->second.first + ".";
      e.port = s->second.second;
      if (auto t = st.txt.find(full); t != st.txt.end()) e.text = t->second;
      std::string host = toLower(stripDot(s->second.first));
      if (auto a = st.addrs.find(host); a != st.addrs.end()) {
        e.addrs = a->second;
      } else if (!host.empty() && st.askedHost.insert(host).second) {
        ask.emplace_back(host, kDnsA);
      }
      std::string print = fmt::format("{}|{}|{}|{}", e.hostName, e.port, fmt::join(e.text, "\x1f"), fmt::join(e.addrs, "\x1f"));
      // Repeated answers with the same content stop here and do not extend the quiet period
      // either.
      if (st.reported[full] == print) continue;
      st.reported[full] = print;
      onEntry(e);
      if (quiet) quietEnd = clock.now() + *quiet;
    }
    // The questions of all instances are gathered first and leave as one query.
    if (!ask.empty()) sock.send(buildMdnsQuery(ask));
  }
  return ok();
}

// Returns raw 4-byte addresses, not dotted text. The timeout governs the .local branch only; for
// other names getaddrinfo keeps to the resolver's own timing.
Result<std::vector<std::string>> lookupIPv4(const std::string& host, Duration timeout) {
  std::string name = stripDot(host);
  if (name.empty()) return fail(newError("empty host name"));
  std::vector<std::string> out;
  if (toLower(name).ends_with(".local")) {
    mdnsSocket sock;
    TRY(sock.open());
    Context ctx = Context::withTimeout(Context::background(), timeout);
    sock.send(buildMdnsQuery({{name, kDnsA}}));
    Clock& clock = systemClock();
    TimePoint end = clock.now() + timeout;
    // The first packet with a matching address ends the wait, after all matching addresses in that
    // packet have been collected.
    while (out.empty()) {
      auto pkt = sock.recv(ctx, end, clock);
      if (!pkt) break;
      auto m = parseDnsMessage(*pkt);
      if (!m) continue;
      for (const auto& rec : m->records) {
        if (rec.type == kDnsA && sameName(stripDot(rec.name), name) &&
            std::find(out.begin(), out.end(), rec.addr) == out.end()) {
          out.push_back(rec.addr);
        }
      }
    }
    ctx.cancel();
    if (out.empty()) return fail(errorf("lookup {}: no answer within {}", name, formatDuration(timeout)));
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(errorf("lookup {}: {}", name, gai_strerror(rc)));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    std::string a(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return fail(errorf("lookup {}: no IPv4 address", name));
  return out;
}

}  // namespace lumen
