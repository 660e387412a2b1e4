// The lockdown client: framing, one exchange under the mutex, the typed
// requests, refusals and link failures, and the TLS upgrade of a lockdown or
// service connection with a pair record.
#include "protocol/lockdown.h"

#include <fmt/format.h>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "protocol/tls.h"

namespace lumen {

// Sends property-list requests to the phone and matches each reply to its request. call and
// callRaw take mu_ and go through exchangeLocked, which pairs send with recv; a fault there goes
// to endLocked, which keeps the first one in dead_ and closes the stream, so later exchanges fail
// with that same error. The typed requests build on these two, which differ in whether the reply's
// Error entry becomes a failure. enableTLS replaces the stream in place, so requests after it
// travel encrypted. Errors carry a kind besides their text, and here a lost link also matches the
// closed-lockdown kind.
bool linkLostError::equals(const errorNode* fixed) const {
  return this == fixed || fixed == errLockdownClosed().node();
}

// The function-local static is built once, even with several threads calling, and hands out the
// same error node each time. Identity tests such as lockdownSilent need that; the errors below
// follow the same pattern.
const Error& errLockdownNoAnswer() {
  static const Error e = fixedError("the device did not answer lockdown");
  return e;
}

const Error& errLockdownQueryFailed() {
  static const Error e = fixedError("the device did not answer lockdown's first request");
  return e;
}

const Error& errLockdownOutOfStep() {
  static const Error e = fixedError("the lockdown reply does not answer the request");
  return e;
}

const Error& errDeviceNoReport() {
  static const Error e = fixedError("the device did not report a value it must send");
  return e;
}

std::string lockdownErrorCode(const Error& err) {
  auto* e = as<lockdownError>(err);
  return e ? e->code : std::string();
}

Error newLinkLostError(Error err) { return Error(std::make_shared<linkLostError>(std::move(err))); }

Error lockdownRefused(const std::string& phoneText) {
  Error e(std::make_shared<lockdownError>(phoneText));
  if (phoneText == "PasswordProtected") return withCode("device_screen_locked", e);
  return e;
}

// Zero passes through, so a caller that needs a port it can dial must reject it itself, as
// startService does.
std::optional<uint64_t> toUint16(plist_t value) {
  if (auto u = plistUint(value)) {
    // A port beyond 16 bits is not a port: truncating it would dial a wrong one.
    if (*u > 0xFFFF) return std::nullopt;
    return *u;
  }
  if (auto s = plistString(value)) {
    // Five digits are enough for 65535, and the cap keeps v at 99999 or less, so the sum cannot
    // overflow. "62078" gives 62078, "70000" fails the range test after the loop, and "-1" fails
    // on its first character.
    if (s->empty() || s->size() > 5) return std::nullopt;
    uint64_t v = 0;
    for (char c : *s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFF) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

Result<> lockdownClient::send(plist_t request) {
  if (!conn_) return fail(newLinkLostError(errClosed()));
  // The label is written into the caller's own dictionary, and only when it has none, so a request
  // may bring a different one.
  if (!dictItem(request, "Label")) dictSetString(request, "Label", label_);
  std::string body = plistToXML(request);
  // Checked before the length is narrowed to 32 bits; at 8 MiB or less the cast cannot lose
  // anything.
  if (body.size() > kLockdownMaxMessage) {
    return fail(errorf("serializing the lockdown request failed: {} bytes is over the limit", body.size()));
  }
  std::string frame;
  frame.reserve(body.size() + 4);
  putU32be(frame, static_cast<uint32_t>(body.size()));
  frame += body;
  conn_->setWriteDeadline(conn_->clock().now() + kLockdownTimeout);
  auto w = conn_->writeAll(frame);
  // Cleared before the result is looked at, so the deadline does not linger on the stream after
  // either outcome.
  conn_->setWriteDeadline(std::nullopt);
  if (!w) return fail(newLinkLostError(wrap(w.error(), "sending the lockdown request failed")));
  return ok();
}

Result<plistPtr> lockdownClient::recv() {
  if (!conn_) return fail(newLinkLostError(errClosed()));
  // This is one fixed instant for the length and the body together: a phone that takes 10 seconds
  // over the length leaves 5 for the rest.
  conn_->setReadDeadline(conn_->clock().now() + kLockdownTimeout);
  // Clears the read deadline on every way out of the function, including the early returns.
  struct clearDeadline {
    Stream* s;
    ~clearDeadline() { s->setReadDeadline(std::nullopt); }
  } guard{conn_.get()};
  uint8_t lenBytes[4];
  if (auto r = conn_->readFull(lenBytes); !r) {
    // Only a timeout while waiting for the length counts as a silent phone. Once the length is in,
    // a stalled body is reported as a lost link instead.
    if (is(r.error(), errTimeout())) {
      return fail(withCode(
          "device_locked",
          wrapText(errLockdownNoAnswer(), fmt::format("the device did not answer lockdown within {}: the phone is most likely "
                                          "locked, or this connection is not lockdownd (unlock and retry)",
                                          formatDuration(kLockdownTimeout)))));
    }
    return fail(newLinkLostError(wrap(r.error(), "reading the lockdown response length failed")));
  }
  uint32_t n = ByteReader(std::span<const uint8_t>(lenBytes, 4)).u32be();
  // The length comes from the peer and sizes the buffer below, so it is bounded first. Bytes 00 00
  // 01 2C mean a body of 300 bytes; zero is refused because no property list is empty.
  if (n == 0 || n > kLockdownMaxMessage) return fail(errorf("unexpected lockdown response length: {}", n));
  std::string body(n, '\0');
  if (auto r = conn_->readFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size())); !r) {
    return fail(newLinkLostError(wrap(r.error(), "reading the lockdown response failed")));
  }
  auto d = parsePlistDict(body, kLockdownMaxMessage);
  if (!d) return fail(wrap(d.error(), "parsing the lockdown response failed"));
  return std::move(*d);
}

Error lockdownClient::endLocked(Error cause) {
  // Only the first fault is kept, since later ones would merely be consequences of the closed
  // stream.
  if (!dead_) {
    dead_ = std::move(cause);
    if (conn_) conn_->close();
  }
  return dead_;
}

// The caller must hold mu_: it covers dead_ and keeps another thread's request from slipping
// between this send and its recv.
Result<plistPtr> lockdownClient::exchangeLocked(plist_t request) {
  if (dead_) return fail(dead_);
  if (auto s = send(request); !s) return fail(endLocked(s.error()));
  auto reply = recv();
  if (!reply) {
    const Error& e = reply.error();
    if (as<linkLostError>(e) || lockdownSilent(e)) return fail(endLocked(e));
    // A frame that arrived but is no reply (a bad length, bytes that are no
    // dictionary) leaves the stream at an unknown place.
    return fail(endLocked(wrapText(errLockdownOutOfStep(), e.text() + "; closing the connection")));
  }
  // A reply to another request (or a frame that was no reply) means the
  // replies have slipped against the requests: reading on would hand every
  // later caller the answer to an earlier question.
  const std::string want = dictString(request, "Request").value_or("");
  // A request without a Request entry has nothing to compare, so its reply is passed on unchecked.
  if (!want.empty()) {
    auto got = dictString(reply->get(), "Request");
    if (!got) {
      return fail(endLocked(wrapText(errLockdownOutOfStep(),
                                     fmt::format("the lockdown reply to {} does not say which request it answers; "
                                                 "closing the connection",
                                                 want))));
    }
    if (*got != want) {
      return fail(endLocked(wrapText(errLockdownOutOfStep(),
                                     fmt::format("the lockdown reply to {} answers {} instead; closing the connection",
                                                 want, quote(*got)))));
    }
  }
  return reply;
}

Result<plistPtr> lockdownClient::callRaw(plist_t request) {
  std::lock_guard lk(mu_);
  return exchangeLocked(request);
}

Result<plistPtr> lockdownClient::call(plist_t request, plistPtr* refusedReply) {
  plistPtr reply;
  {
    std::lock_guard lk(mu_);
    reply = TRY(exchangeLocked(request));
  }
  // A refusal is a proper answer to this request. The replies are still in step, so the connection
  // stays open and the next call can go ahead.
  if (auto e = dictString(reply.get(), "Error")) {
    Error err = lockdownRefused(*e);
    if (refusedReply) *refusedReply = std::move(reply);
    return fail(err);
  }
  return reply;
}

namespace {

plistPtr request(const char* name) {
  plistPtr d = newDict();
  dictSetString(d.get(), "Request", name);
  return d;
}

plistPtr getValueRequest(const std::string& domain, const std::string& key) {
  plistPtr req = request("GetValue");
  // An empty domain or key is left out of the request instead of being sent as an empty string;
  // readDeviceUDID relies on this for its empty domain.
  if (!domain.empty()) dictSetString(req.get(), "Domain", domain);
  if (!key.empty()) dictSetString(req.get(), "Key", key);
  return req;
}

plistPtr takeValue(plist_t reply) {
  plist_t v = dictItem(reply, "Value");
  // The reply owns its nodes and is freed when the caller returns, so the value has to be copied
  // out to outlive it.
  return plistPtr(v ? plist_copy(v) : nullptr);
}

}  // namespace

Result<> lockdownClient::queryType() {
  plistPtr req = request("QueryType");
  TRY(call(req.get()));
  return ok();
}

Result<plistPtr> lockdownClient::getValue(const std::string& domain, const std::string& key) {
  plistPtr req = getValueRequest(domain, key);
  plistPtr reply = TRY(call(req.get()));
  return takeValue(reply.get());
}

Result<plistPtr> lockdownClient::getValueAllowMissing(const std::string& domain, const std::string& key) {
  plistPtr req = getValueRequest(domain, key);
  // call would turn "MissingValue" into a failure, so the raw exchange is used and the Error entry
  // is sorted out here. Other refusals still become the same error that call gives.
  plistPtr reply = TRY(callRaw(req.get()));
  auto e = dictString(reply.get(), "Error");
  if (!e) return takeValue(reply.get());
  if (*e == "MissingValue") return plistPtr();
  return fail(lockdownRefused(*e));
}

Result<> lockdownClient::setValue(const std::string& domain, const std::string& key, plistPtr value) {
  plistPtr req = request("SetValue");
  if (!domain.empty()) dictSetString(req.get(), "Domain", domain);
  dictSetString(req.get(), "Key", key);
  dictSetItem(req.get(), "Value", std::move(value));
  TRY(call(req.get()));
  return ok();
}

Result<bool> lockdownClient::startSession(const pairRecord& rec) {
  // Stored before the phone answers, so hostID() and systemBUID() name the identity last tried
  // even when the session is refused.
  hostID_ = rec.HostID;
  systemBu_ = rec.SystemBUID;
  plistPtr req = request("StartSession");
  dictSetString(req.get(), "HostID", rec.HostID);
  dictSetString(req.get(), "SystemBUID", rec.SystemBUID);
  plistPtr reply = TRY(call(req.get()));
  return dictBool(reply.get(), "EnableSessionSSL").value_or(false);
}

Result<lockdownClient::serviceInfo> lockdownClient::startService(const std::string& name) {
  plistPtr req = request("StartService");
  dictSetString(req.get(), "Service", name);
  plistPtr reply = TRY(call(req.get()));
  auto port = toUint16(dictItem(reply.get(), "Port"));
  if (!port || *port == 0) return fail(wrapText(errDeviceNoReport(), fmt::format("the device did not report the {} port", name)));
  serviceInfo si;
  // The cast is exact: toUint16 capped the value at 65535 and the test above removed zero.
  si.port = static_cast<uint16_t>(*port);
  si.ssl = dictBool(reply.get(), "EnableServiceSSL").value_or(false);
  return si;
}

namespace {

Result<std::shared_ptr<tlsStream>> upgradeToTLS(const std::shared_ptr<Stream>& conn, const pairRecord& rec,
                                                const std::string& role) {
  // The record's certificates are examined before the handshake starts, so a bad record fails
  // without touching the connection.
  clientCertificate cc = TRY(hostCertificate(rec));
  if (rec.DeviceCertificate.empty()) {
    return fail(newError("the device certificate in the pair record cannot be parsed: the record has none"));
  }
  auto devDER = certDER(rec.DeviceCertificate);
  if (!devDER) return fail(wrap(devDER.error(), "the device certificate in the pair record cannot be parsed"));
  // The handshake runs directly on a socket, so any other kind of stream is turned down here.
  auto sock = std::dynamic_pointer_cast<SocketStream>(conn);
  if (!sock) return fail(newError("TLS needs a plain socket stream under it"));
  tlsClientConfig cfg;
  cfg.cert = std::move(cc);
  cfg.pinnedPeerDER = std::move(*devDER);
  cfg.handshakeTimeout = kLockdownTimeout;
  auto t = tlsStream::clientHandshake(sock, cfg);
  if (!t) {
    const Error& e = t.error();
    return fail(wrapText(e, fmt::format("establishing TLS with the device failed ({}): {}{}",
                                        role.empty() ? "lockdown" : role, e.text(), tlsHandshakeHint(e))));
  }
  return std::move(*t);
}

}  // namespace

// conn_ is replaced without taking mu_, so no exchange may be running on another thread during the
// upgrade.
Result<> lockdownClient::enableTLS(const pairRecord& rec) {
  auto t = TRY(upgradeToTLS(conn_, rec, role_));
  conn_ = std::move(t);
  return ok();
}

Result<std::shared_ptr<Stream>> enableServiceTLS(std::shared_ptr<SocketStream> sock, const pairRecord& rec,
                                                 const std::string& role) {
  auto t = TRY(upgradeToTLS(sock, rec, role));
  return std::shared_ptr<Stream>(std::move(t));
}

// Takes no lock and leaves conn_ and dead_ as they are. The destructor calls it as well, so it can
// run on a stream that endLocked has already closed.
void lockdownClient::close() {
  if (conn_) conn_->close();
}

Result<std::string> readDeviceUDID(const usbmuxDevice& dev) {
  std::shared_ptr<Stream> s = TRY(openDevicePort(kLockdownPort, dev));
  // The client is local, so its destructor closes the connection on each return below, failed or
  // not.
  lockdownClient c(s, kLockdownLabel, "lockdown");
  TRY(c.queryType());
  plistPtr v = TRY(c.getValue("", "UniqueDeviceID"));
  auto udid = plistString(v.get());
  if (!udid || udid->empty()) return fail(wrapText(errDeviceNoReport(), "the device did not report its UDID"));
  return *udid;
}

}  // namespace lumen
