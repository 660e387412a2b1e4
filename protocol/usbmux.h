// The client side of the system's USB multiplexer (usbmuxd): the 16-byte
// frame, property-list requests, the device list, the system's pair records
// and tunnels to a phone's TCP port. Every exchange dials a connection of its
// own; a tunnel's connection becomes the caller's byte stream to the phone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "frame/stream.h"

namespace lumen {

// Message types of the multiplexer frame.
inline constexpr uint32_t kUsbmuxResult = 1;
inline constexpr uint32_t kUsbmuxPlist = 8;
// The time limit to dial the multiplexer and for each message of an exchange.
inline constexpr Duration kUsbmuxTimeout = std::chrono::seconds(5);
// The largest multiplexer message we accept: device lists and pair records
// are a few KiB; anything near this is a broken or hostile peer.
inline constexpr uint32_t kUsbmuxMaxMessage = 16u << 20;
// The phone's lockdown port.
inline constexpr uint16_t kLockdownPort = 62078;

// One phone connection as the program knows it (passed by value).
struct usbmuxDevice {
  uint64_t DeviceID = 0;  // the multiplexer's handle; 0 for a phone reached over the network
  uint64_t ProductID = 0;
  std::string Serial;       // normalised by sanitizeUDID
  std::string Connection;   // "USB", "Network", or what the multiplexer says
  uint64_t Speed = 0;       // bits per second; 0 when unknown
  std::string Addr;         // direct network address; empty means through the multiplexer
  std::chrono::system_clock::time_point WifiLastSeen{};  // zero when never heard on the network
  std::string FriendlyName;
  std::string Model;
  std::string UDID;
  bool PrivateWifi = false;
  std::string WifiMAC;
  std::string PairMAC;
  bool WifiSyncOn = false;
  std::string Status;       // "", "needs_pairing" or "not_responding"
  Error IdentifyErr;        // never serialised

  bool direct() const { return !Addr.empty(); }
  bool wireless() const;
};

// The multiplexer socket could not be dialled. Unwraps to the dial error.
class usbmuxUnreachableError final : public errorNode {
 public:
  usbmuxUnreachableError(std::string network, std::string address, Error err)
      : network(std::move(network)), address(std::move(address)), err(std::move(err)) {}
  std::string text() const override;
  const Error* cause() const override { return &err; }

  const std::string network;
  const std::string address;
  const Error err;
};

// ("unix", path) or ("tcp", host:port) from USBMUXD_SOCKET_ADDRESS.
std::pair<std::string, std::string> usbmuxAddr();

// One connection to the multiplexer; one user at a time.
class usbmuxConn {
 public:
  explicit usbmuxConn(std::unique_ptr<SocketStream> conn) : conn_(std::move(conn)) {}

  Result<uint32_t> send(uint32_t type, std::string_view payload);
  struct message {
    uint32_t type = 0;
    std::string payload;
  };
  Result<message> recv();

  Result<std::vector<usbmuxDevice>> listDevices();
  // One Connect exchange; on success the connection's stream is handed over
  // (this object is left without one).
  Result<std::unique_ptr<SocketStream>> connect(uint64_t deviceID, uint16_t port);

  void close();
  SocketStream* stream() const { return conn_.get(); }
  uint32_t tag() const { return tag_; }
  bool tunnelled() const { return tunnelled_; }
  void setBlocking(bool b) { blocking_ = b; }

 private:
  std::unique_ptr<SocketStream> conn_;
  uint32_t tag_ = 0;
  bool tunnelled_ = false;
  bool blocking_ = false;
};

// Dials the multiplexer with a 5 s limit; failures are usbmuxUnreachableError.
Result<std::unique_ptr<usbmuxConn>> usbmuxDial(Clock& clock = systemClock());

// Dials, lists, closes.
Result<std::vector<usbmuxDevice>> usbmuxDeviceList();

// Dials and runs Connect; the caller owns the returned stream.
Result<std::unique_ptr<SocketStream>> openUsbmuxTunnel(uint64_t deviceID, uint16_t port);
// The multiplexer no longer knows the device (Connect's code 2, or a
// "usbmux:" selector whose handle is gone): "the device is gone: replug the
// cable and retry".
const Error& errDeviceGone();

// The system's copy of a pair record: (bytes, found). Missing is not an error.
struct usbmuxPairRecordReply {
  std::string bytes;
  bool found = false;
};
Result<usbmuxPairRecordReply> usbmuxReadPairRecord(const std::string& id);

// A direct network dial that got no answer. Its text is the cause's; it
// equals errWifiNoAnswer() for identity searches. It always travels inside a
// codedError "wifi_no_answer" (newWifiNoAnswerError builds both).
class wifiNoAnswerError final : public errorNode {
 public:
  explicit wifiNoAnswerError(Error err) : err(std::move(err)) {}
  std::string text() const override { return err.text(); }
  const Error* cause() const override { return &err; }
  bool equals(const errorNode* fixed) const override;
  const Error err;
};
Error newWifiNoAnswerError(Error err);

// The time limit of a direct network dial of a phone.
inline constexpr Duration kWifiDialTimeout = std::chrono::seconds(3);

// Opens a TCP port of a phone: through a usbmux tunnel, or straight to its
// network address when it has one (3 s dial limit). The caller owns the stream.
Result<std::unique_ptr<SocketStream>> openDevicePort(uint16_t port, const usbmuxDevice& dev);
// The same, with the dial and every later wait on the stream ending once
// `ctx` ends.
Result<std::unique_ptr<SocketStream>> openDevicePort(uint16_t port, const usbmuxDevice& dev, const Context& ctx);

// Up to `attempts` tries of `dial`, sleeping `delay` on `clock` between them.
Result<std::unique_ptr<SocketStream>> retryWifiDial(
    const std::string& label, int attempts, Duration delay,
    const std::function<Result<std::unique_ptr<SocketStream>>()>& dial, Clock& clock = systemClock());

// Logs "<label> fields: key (kind), ..." for a reply of an unexpected shape.
void describePlistShape(const std::string& label, void* dict);

// (code, found) of a result message: a binary result or a "Result" plist.
std::optional<uint64_t> usbmuxResultNumber(uint32_t type, std::string_view payload);

// A 24-character serial without a dash gets one after its eighth character.
std::string sanitizeUDID(const std::string& serial);
// Payload text for the debug log: invalid UTF-8 as "?", blanks collapsed,
// cut to `limit` bytes followed by "…(truncated)".
std::string truncateForLog(std::string_view bytes, size_t limit);

}  // namespace lumen
