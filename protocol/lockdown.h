// The lockdown client: the phone's lockdown service on port 62078 (and the
// services it starts) speak 4-byte big-endian length-prefixed property lists.
// One request and its reply form one exchange under the client's mutex; a
// phone's refusal becomes an error with its text; a broken link becomes a
// linkLostError; a silent phone becomes the coded device_locked error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frame/error.h"
#include "frame/stream.h"
#include "protocol/pair_record.h"
#include "protocol/plist.h"
#include "protocol/usbmux.h"

namespace lumen {

// The limit for each lockdown message (and for the TLS handshake).
inline constexpr Duration kLockdownTimeout = std::chrono::seconds(15);
// The largest reply we accept.
inline constexpr uint32_t kLockdownMaxMessage = 8u << 20;
inline constexpr const char* kLockdownLabel = "drovelin";

// The connection broke mid-exchange. Its text is the cause's; it equals
// errLockdownClosed() for identity searches.
class linkLostError final : public errorNode {
 public:
  explicit linkLostError(Error err) : err(std::move(err)) {}
  std::string text() const override { return err.text(); }
  const Error* cause() const override { return &err; }
  bool equals(const errorNode* fixed) const override;
  const Error err;
};
Error newLinkLostError(Error err);

// The phone refused a lockdown request: `code` is its error entry as sent
// ("InvalidHostID", "PasswordProtected", ...), which callers test instead of
// the message text.
class lockdownError final : public errorNode {
 public:
  explicit lockdownError(std::string code) : code(std::move(code)) {}
  std::string text() const override { return "the device refused the request: " + code; }
  const std::string code;
};
// The phone's lockdown error code anywhere in the chain, or "".
std::string lockdownErrorCode(const Error& err);

// The phone sent no lockdown reply in time (most likely locked).
const Error& errLockdownNoAnswer();
// A reply that does not answer the request it was read for: an unreadable
// frame, or one whose `Request` names another request or none. Every later
// reply on that connection would belong to an earlier request, so the
// connection is ended.
const Error& errLockdownOutOfStep();
inline bool lockdownSilent(const Error& err) { return is(err, errLockdownNoAnswer()); }
// The first request of a lockdown connection (QueryType) got no good answer:
// the kind of every "did not answer lockdown" failure, silent or not.
const Error& errLockdownQueryFailed();
// The phone's reply lacked a value it must hold (a service port, its UDID).
const Error& errDeviceNoReport();

class lockdownClient {
 public:
  lockdownClient(std::shared_ptr<Stream> conn, std::string label = kLockdownLabel, std::string role = "lockdown")
      : conn_(std::move(conn)), label_(std::move(label)), role_(std::move(role)) {}
  ~lockdownClient() { close(); }
  lockdownClient(const lockdownClient&) = delete;
  lockdownClient& operator=(const lockdownClient&) = delete;

  // One message each way, no lock (single-user connections: heartbeat).
  Result<> send(plist_t request);
  Result<plistPtr> recv();

  // One exchange under the mutex. A reply whose `Error` is a string fails
  // with lockdownRefused; the reply itself is then in *refusedReply when given.
  // The reply must echo the request's `Request`. Any fault of the exchange
  // other than a refusal (a lost link, a silent phone, an unreadable or
  // out-of-step reply) ends the connection: the stream is closed and every
  // later exchange fails at once with that first error.
  Result<plistPtr> call(plist_t request, plistPtr* refusedReply = nullptr);
  // One exchange under the mutex; the reply's `Error` is not looked at.
  Result<plistPtr> callRaw(plist_t request);

  Result<> queryType();
  // The reply's `Value` (nullptr when absent).
  Result<plistPtr> getValue(const std::string& domain, const std::string& key);
  // "MissingValue" gives nullptr and no error.
  Result<plistPtr> getValueAllowMissing(const std::string& domain, const std::string& key);
  Result<> setValue(const std::string& domain, const std::string& key, plistPtr value);

  // Sends StartSession with the record's identifiers; returns EnableSessionSSL.
  Result<bool> startSession(const pairRecord& rec);
  struct serviceInfo {
    uint16_t port = 0;
    bool ssl = false;  // EnableServiceSSL
  };
  Result<serviceInfo> startService(const std::string& name);

  // Upgrades the stream to TLS with the record's host certificate, accepting
  // only the record's device certificate from the peer. On failure the
  // stream is unchanged.
  Result<> enableTLS(const pairRecord& rec);

  void close();
  const std::shared_ptr<Stream>& stream() const { return conn_; }
  const std::string& role() const { return role_; }
  const std::string& hostID() const { return hostID_; }
  const std::string& systemBUID() const { return systemBu_; }

 private:
  Result<plistPtr> exchangeLocked(plist_t request);
  // Ends the connection after a fault of an exchange; returns the first one.
  Error endLocked(Error cause);

  std::shared_ptr<Stream> conn_;
  std::string label_;
  std::string role_;
  std::string hostID_, systemBu_;
  std::mutex mu_;
  Error dead_;  // under mu_: the fault that ended the connection
};

// "the device refused the request: <text>"; "PasswordProtected" is coded
// device_screen_locked.
Error lockdownRefused(const std::string& phoneText);
// A port from an integer or a decimal string of at most 16 bits.
std::optional<uint64_t> toUint16(plist_t value);

// Opens lockdown on the device, asks QueryType and UniqueDeviceID, closes.
Result<std::string> readDeviceUDID(const usbmuxDevice& dev);

// Wraps an open service socket in TLS with the record's certificates (for
// services whose StartService reply asked for SSL). `role` names the
// connection in errors ("AFC service", "lockdown").
Result<std::shared_ptr<Stream>> enableServiceTLS(std::shared_ptr<SocketStream> sock, const pairRecord& rec,
                                                 const std::string& role);

}  // namespace lumen
