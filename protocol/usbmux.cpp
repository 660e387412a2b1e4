// The multiplexer client: socket address, framing, ListDevices, Connect and
// ReadPairRecord. Each exchange owns one connection to the multiplexer.
#include "protocol/usbmux.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "frame/numbers.h"
#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "frame/utf8.h"
#include "protocol/plist.h"

namespace lumen {

namespace {
// usbmuxDial opens a Unix or TCP socket, send puts a 16-byte little-endian header before a
// payload, and recv reads one such frame back. listDevices and connect send a plist request and
// then read frames until one answers it, passing over unrelated ones. A successful connect gives
// the socket itself away as the tunnel to the device and leaves the usbmuxConn empty, so that
// object cannot serve another request. The free functions at the end dial, run one exchange and
// close what they still own.
constexpr const char* kClientName = "drovelin";

plistPtr usbmuxRequest(const char* type) {
  plistPtr d = newDict();
  dictSetString(d.get(), "MessageType", type);
  dictSetString(d.get(), "ClientVersionString", kClientName);
  dictSetString(d.get(), "ProgName", kClientName);
  return d;
}
}  // namespace

bool usbmuxDevice::wireless() const { return direct() || toLower(Connection) == "network"; }

std::string usbmuxUnreachableError::text() const {
  return fmt::format("cannot connect to usbmuxd ({} {}): {}\n  · macOS / Linux: make sure usbmuxd is running", network,
                     address, err.text());
}

std::pair<std::string, std::string> usbmuxAddr() {
  const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS");
  std::string v = trimSpace(env ? env : "");
  // An unset, empty or blank variable selects the default socket. "UNIX:/tmp/mux" gives {"unix",
  // "/tmp/mux"}, while anything without that exact upper-case prefix is taken as a TCP host:port.
  // A bare "UNIX:" yields an empty path, which usbmuxDial refuses.
  if (v.empty()) return {"unix", "/var/run/usbmuxd"};
  if (v.rfind("UNIX:", 0) == 0) return {"unix", v.substr(5)};
  return {"tcp", v};
}

Result<std::unique_ptr<usbmuxConn>> usbmuxDial(Clock& clock) {
  auto [network, address] = usbmuxAddr();
  Result<std::unique_ptr<SocketStream>> s;
  if (network == "unix") {
    if (address.empty()) {
      s = fail(newError("dial unix: missing address"));
    } else {
      s = dialUnix(address, Context::background(), kUsbmuxTimeout, clock);
    }
  } else {
    // host:port, the host possibly in brackets.
    auto colon = address.rfind(':');
    // The split is at the last colon because a bracketed IPv6 host has colons of its own. The
    // brackets are removed before dialling.
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    std::string portText = colon == std::string::npos ? "" : address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The digit test turns away signs and spaces before the number is parsed; a missing port, or
    // port 0, is refused below.
    auto port = portText.find_first_not_of("0123456789") == std::string::npos ? parseInteger<uint16_t>(portText)
                                                                                 : std::nullopt;
    if (!port || *port == 0) {
      s = fail(errorf("dial tcp {}: missing or bad port", address));
    } else {
      s = dialTCP(host, *port, Context::background(), kUsbmuxTimeout, clock);
    }
  }
  // Bad addresses and failed dials alike leave as usbmuxUnreachableError, so a caller has one
  // error type to look for and sees the address that was tried.
  if (!s) return fail(Error(std::make_shared<usbmuxUnreachableError>(network, address, s.error())));
  return std::make_unique<usbmuxConn>(std::move(*s));
}

Result<uint32_t> usbmuxConn::send(uint32_t type, std::string_view payload) {
  if (!conn_) return fail(errClosed());
  // The bound is checked by subtracting from the limit, so adding 16 to the size below cannot
  // wrap.
  if (payload.size() > kUsbmuxMaxMessage - 16) return fail(errorf("usbmux message of {} bytes is too large", payload.size()));
  tag_++;
  conn_->setWriteDeadline(conn_->clock().now() + kUsbmuxTimeout);
  std::string buf;
  buf.reserve(payload.size() + 16);
  // The length field counts the header too: a 100-byte payload is announced as 116.
  uint32_t total = static_cast<uint32_t>(payload.size() + 16);
  putU32le(buf, total);
  putU32le(buf, 1);
  putU32le(buf, type);
  putU32le(buf, tag_);
  buf.append(payload);
  Debugf("usbmux → type {}, tag {}, {} bytes", type, tag_, total);
  auto w = conn_->writeAll(buf);
  // The deadline is lifted before the result is examined, so it is gone after a failed write as
  // well.
  conn_->setWriteDeadline(std::nullopt);
  if (!w) return fail(wrap(w.error(), "sending the usbmux packet failed"));
  return tag_;
}

Result<usbmuxConn::message> usbmuxConn::recv() {
  if (!conn_) return fail(errClosed());
  // One deadline covers header and payload together. When blocking_ is set none is applied, and
  // the read may wait as long as the stream lets it.
  if (!blocking_) conn_->setReadDeadline(conn_->clock().now() + kUsbmuxTimeout);
  // Every return after this point has to call clear first, or the old deadline would cut off a
  // later read on the same socket.
  auto clear = [&] {
    if (!blocking_) conn_->setReadDeadline(std::nullopt);
  };
  uint8_t hdr[16];
  auto r = conn_->readFull(hdr);
  if (!r) {
    clear();
    if (is(r.error(), errTimeout())) {
      return fail(wrapText(r.error(), fmt::format("usbmuxd did not answer within {} (the request went out but nothing "
                                                  "came back; most likely a protocol version or request format mismatch)",
                                                  formatDuration(kUsbmuxTimeout))));
    }
    return fail(wrap(r.error(), "reading the usbmux header failed"));
  }
  // The fourth header word, the tag, is not read, so callers recognise a reply by its type and
  // content.
  ByteReader br(std::span<const uint8_t>(hdr, sizeof hdr));
  uint32_t length = br.u32le();
  uint32_t version = br.u32le();
  uint32_t type = br.u32le();
  // A smaller length would wrap in the subtraction below: 10 - 16 becomes 4294967290 as an
  // unsigned 32-bit value.
  if (length < 16) {
    clear();
    return fail(errorf("unexpected usbmux packet length: {}", length));
  }
  // Bounded before allocating: a hostile or broken peer must not make us
  // reserve gigabytes from one header.
  if (length > kUsbmuxMaxMessage) {
    clear();
    return fail(errorf("unexpected usbmux packet length: {} (over the {} byte limit)", length, kUsbmuxMaxMessage));
  }
  Debugf("usbmux ← type {}, version {}, {} bytes", type, version, length);
  message m;
  m.type = type;
  m.payload.resize(length - 16);
  // A frame of exactly 16 bytes is valid and yields an empty payload.
  if (!m.payload.empty()) {
    auto p = conn_->readFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(m.payload.data()), m.payload.size()));
    if (!p) {
      clear();
      return fail(wrap(p.error(), "reading the usbmux payload failed"));
    }
  }
  clear();
  return m;
}

void usbmuxConn::close() {
  // conn_ is null once connect has given the socket away, so closing then does nothing to the
  // tunnel.
  if (conn_) conn_->close();
}

// Reads a result code from either form, the binary one (a little-endian 32-bit number) or a plist
// whose MessageType is "Result". nullopt means that the frame is not a readable result, and
// connect then goes on to the next frame. A "Result" plist without a Number counts as 0.
std::optional<uint64_t> usbmuxResultNumber(uint32_t type, std::string_view payload) {
  if (type == kUsbmuxResult) {
    if (payload.size() < 4) return std::nullopt;
    ByteReader br(payload);
    return br.u32le();
  }
  if (type == kUsbmuxPlist) {
    auto d = parsePlistDict(payload, kUsbmuxMaxMessage);
    if (!d) return std::nullopt;
    if (dictString(d->get(), "MessageType") != "Result") return std::nullopt;
    return dictUint(d->get(), "Number").value_or(0);
  }
  return std::nullopt;
}

std::string sanitizeUDID(const std::string& serial) {
  // A 24-character serial gets its dash after the eighth character: "00008030001A2B3C4D5E6F70"
  // becomes "00008030-001A2B3C4D5E6F70". Serials of another length, or with a dash already, pass
  // unchanged.
  if (serial.size() == 24 && serial.find('-') == std::string::npos) {
    return serial.substr(0, 8) + "-" + serial.substr(8);
  }
  return serial;
}

const Error& errDeviceGone() {
  // The static local is built once, on first use, and is the same object for all callers.
  static const Error e = fixedError("the device is gone: replug the cable and retry");
  return e;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string truncateForLog(std::string_view bytes, size_t limit) {
  // The first pass replaces invalid UTF-8 with "?", so that raw bytes from the peer don't reach
  // the log. It depends on decodeUTF8 reporting a width of at least 1 for invalid input too, or
  // the loop would not advance.
  std::string clean;
  clean.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const utf8Char ch = decodeUTF8(bytes, i);
    if (!ch.valid) {
      clean.push_back('?');
    } else {
      clean.append(bytes.substr(i, ch.width));
    }
    i += ch.width;
  }
  std::string out;
  // A run of blanks is remembered and written as one space when another character follows, which
  // drops blanks at both ends: "  a \n b " becomes "a b". Working byte by byte is sound because
  // ASCII blanks never occur inside a multi-byte UTF-8 character.
  bool pendingSpace = false;
  for (char c : clean) {
    if (isBlank(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  // The limit counts bytes of the cleaned text; the truncation mark is added on top of it.
  if (out.size() > limit) out = out.substr(0, limit) + "…(truncated)";
  return out;
}

void describePlistShape(const std::string& label, void* dict) {
  std::vector<std::pair<std::string, std::string>> items;
  if (dict) {
    forEachDictItem(static_cast<plist_t>(dict),
                    [&](const std::string& key, plist_t val) { items.emplace_back(key, plistKindName(val)); });
  }
  // Sorting by name makes the line independent of the dictionary's order. Names and kinds are
  // logged, not the values.
  std::sort(items.begin(), items.end());
  std::string joined;
  for (auto& [k, kind] : items) {
    if (!joined.empty()) joined += ", ";
    joined += k + " (" + kind + ")";
  }
  Debugf("{} fields: {}", label, joined);
}

namespace {

struct deviceProps {
  uint64_t DeviceID = 0, ProductID = 0, ConnectionSpeed = 0;
  std::string SerialNumber, ConnectionType;
  std::string describe() const {
    return fmt::format("{{DeviceID:{} ProductID:{} SerialNumber:{} ConnectionType:{} ConnectionSpeed:{}}}", DeviceID,
                       ProductID, SerialNumber, ConnectionType, ConnectionSpeed);
  }
};

}  // namespace

Result<std::vector<usbmuxDevice>> usbmuxConn::listDevices() {
  plistPtr req = usbmuxRequest("ListDevices");
  dictSetUint(req.get(), "kLibUSBMuxVersion", 3);
  TRY(send(kUsbmuxPlist, plistToXML(req.get())));
  plistPtr answer;
  std::string answerPayload;
  // The loop ends with an error result or with the answer. Binary results too short to hold a
  // code, frames of other types and plists with a different MessageType are passed over.
  for (;;) {
    message m = TRY(recv());
    if (m.type == kUsbmuxResult) {
      if (m.payload.size() < 4) continue;
      uint32_t code = ByteReader(m.payload).u32le();
      if (code == 6) return fail(newError("the local usbmuxd protocol is too old: update Apple Devices / iTunes"));
      return fail(errorf("usbmuxd returned error code {}", code));
    }
    if (m.type != kUsbmuxPlist) continue;
    auto d = parsePlistDict(m.payload, kUsbmuxMaxMessage);
    if (!d) return fail(wrap(d.error(), "parsing the ListDevices response failed"));
    std::string mt = dictString(d->get(), "MessageType").value_or("");
    uint64_t number = dictUint(d->get(), "Number").value_or(0);
    if (mt == "Result" && number != 0) return fail(errorf("usbmuxd returned error code {}", number));
    // The device list arrives without a MessageType, so a plist lacking one is taken as the
    // answer. A "Result" with number 0 is accepted too and, having no DeviceList, gives an empty
    // list.
    if (mt.empty() || mt == "Result") {
      answer = std::move(*d);
      // The raw payload is kept because an empty list is logged together with the reply it came
      // from.
      answerPayload = std::move(m.payload);
      break;
    }
    Debugf("usbmux: skipping an event message: MessageType={} ({})", quote(mt), truncateForLog(m.payload, 300));
  }
  plist_t list = dictItem(answer.get(), "DeviceList");
  // A missing DeviceList or one that is not an array counts as zero devices, so the item calls
  // below run on a real array.
  uint32_t n = (list && plist_get_node_type(list) == PLIST_ARRAY) ? plist_array_get_size(list) : 0;
  Debugf("usbmux ListDevices reply: {} devices", n);
  if (n == 0) Debugf("usbmux ListDevices raw reply: {}", truncateForLog(answerPayload, 800));
  std::vector<usbmuxDevice> out;
  for (uint32_t i = 0; i < n; i++) {
    // The nodes belong to `answer`, which must stay alive until the loop has copied their values.
    plist_t props = dictItem(plist_array_get_item(list, i), "Properties");
    deviceProps p;
    p.DeviceID = dictUint(props, "DeviceID").value_or(0);
    p.ProductID = dictUint(props, "ProductID").value_or(0);
    p.SerialNumber = dictString(props, "SerialNumber").value_or("");
    p.ConnectionType = dictString(props, "ConnectionType").value_or("");
    p.ConnectionSpeed = dictUint(props, "ConnectionSpeed").value_or(0);
    // An entry is dropped when it has neither a device number nor a serial. One of the two is
    // enough to keep it.
    if (p.DeviceID == 0 && p.SerialNumber.empty()) {
      Debugf("usbmux device entry lacks DeviceID and serial; skipped: {}", p.describe());
      continue;
    }
    if (p.SerialNumber.empty()) Debugf("usbmux device entry has no serial (field mismatch?): {}", p.describe());
    usbmuxDevice dev;
    dev.DeviceID = p.DeviceID;
    dev.ProductID = p.ProductID;
    dev.Serial = sanitizeUDID(p.SerialNumber);
    dev.Connection = p.ConnectionType;
    dev.Speed = p.ConnectionSpeed;
    out.push_back(std::move(dev));
  }
  return out;
}

// The port's two bytes are swapped for the request: 62078 is 0xF27E and goes out as 0x7EF2, or
// 32498. The cast to 16 bits discards the upper bits that the left shift leaves in the wider int.
Result<std::unique_ptr<SocketStream>> usbmuxConn::connect(uint64_t deviceID, uint16_t port) {
  plistPtr req = usbmuxRequest("Connect");
  dictSetUint(req.get(), "DeviceID", deviceID);
  // The multiplexer wants the port in network byte order read as a host integer.
  dictSetUint(req.get(), "PortNumber", static_cast<uint16_t>((port >> 8) | (port << 8)));
  TRY(send(kUsbmuxPlist, plistToXML(req.get())));
  uint64_t code;
  for (;;) {
    message m = TRY(recv());
    if (auto c = usbmuxResultNumber(m.type, m.payload)) {
      code = *c;
      break;
    }
  }
  if (code == 0) {
    // From here on the socket carries the device's own stream, so the exchange's deadlines must
    // not follow it. Moving conn_ out makes later send and recv calls on this object return
    // errClosed.
    conn_->setDeadline(std::nullopt);
    tunnelled_ = true;
    return std::move(conn_);
  }
  // Code 2 returns the shared error, so a caller can test for a vanished device with
  // errDeviceGone.
  if (code == 2) return fail(errDeviceGone());
  if (code == 3) {
    return fail(withCode("no_device", errorf("the device refused the connection (port {}): no service is listening", port)));
  }
  return fail(withCode(
      "no_device",
      errorf("usbmux Connect failed, error code {}\n"
             "  · if you just tried -muxd on this PC, Apple's service USB forwarding may be left\n"
             "    broken; restart that service to recover (no cable replug needed):\n"
             "      net stop \"Apple Mobile Device Service\" && net start \"Apple Mobile Device Service\"",
             code)));
}

Result<std::vector<usbmuxDevice>> usbmuxDeviceList() {
  auto c = TRY(usbmuxDial());
  auto r = c->listDevices();
  // The list has been copied into r, so the connection is closed whether the request succeeded or
  // failed.
  c->close();
  return r;
}

Result<std::unique_ptr<SocketStream>> openUsbmuxTunnel(uint64_t deviceID, uint16_t port) {
  auto c = TRY(usbmuxDial());
  auto s = c->connect(deviceID, port);
  // On success the caller owns the socket and the usbmuxConn is already empty; after a refusal the
  // connection is still held here and is closed.
  if (!s) c->close();
  return s;
}

Result<usbmuxPairRecordReply> usbmuxReadPairRecord(const std::string& id) {
  plistPtr req = newDict();
  dictSetString(req.get(), "MessageType", "ReadPairRecord");
  dictSetString(req.get(), "PairRecordID", id);
  std::string payload = plistToXML(req.get());
  auto c = TRY(usbmuxDial());
  // TRY can return from the middle of the exchange, so the close sits in a destructor. The guard
  // is declared after c and therefore runs while c still exists.
  struct closer {
    usbmuxConn* c;
    ~closer() { c->close(); }
  } guard{c.get()};
  TRY(c->send(kUsbmuxPlist, payload));
  usbmuxConn::message m;
  do {
    m = TRY(c->recv());
  } while (m.type != kUsbmuxPlist);
  auto d = parsePlistDict(m.payload, kUsbmuxMaxMessage);
  if (!d) return fail(wrap(d.error(), "parsing the ReadPairRecord reply failed"));
  plist_t num = dictItem(d->get(), "Number");
  bool nonZero = false;
  std::string shown;
  // Number is accepted as an unsigned integer or as a real. If it is absent or of another kind,
  // nonZero stays false and PairRecordData decides.
  if (num && plist_get_node_type(num) == PLIST_UINT) {
    uint64_t v = *plistUint(num);
    nonZero = v != 0;
    shown = std::to_string(v);
  } else if (num && plist_get_node_type(num) == PLIST_REAL) {
    double v = 0;
    plist_get_real_val(num, &v);
    nonZero = v != 0;
    // A real number from the peer is shown as the integer it holds, else as it is.
    auto whole = exactInteger<long long>(v);
    shown = whole ? std::to_string(*whole) : fmt::format("{}", v);
  }
  if (nonZero) {
    Debugf("usbmuxd has no pair record for {} (Number={})", id, shown);
    // A missing record is an ordinary empty reply and not an error, which lets the caller tell it
    // from a failed exchange.
    return usbmuxPairRecordReply{};
  }
  // Empty data counts as no record; the reply's field names are then logged to show what came
  // instead.
  if (auto b = dictBytes(d->get(), "PairRecordData"); b && !b->empty()) {
    return usbmuxPairRecordReply{std::move(*b), true};
  }
  describePlistShape("ReadPairRecord reply", d->get());
  return usbmuxPairRecordReply{};
}

}  // namespace lumen
