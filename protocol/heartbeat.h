// The heartbeat keep-alive of a wireless session: the phone's heartbeat
// service sends "Marco" and expects "Polo", or it drops the network session.
// One task answers for as long as the session lives, re-attaches with a
// growing back-off when the heartbeat connection breaks, and stops on Close.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "frame/clock.h"
#include "frame/error.h"
#include "protocol/lockdown.h"
#include "protocol/pair_record.h"
#include "protocol/usbmux.h"

namespace lumen {

inline constexpr const char* kHeartbeatService = "com.apple.mobile.heartbeat";
inline constexpr Duration kHeartbeatStartLimit = std::chrono::seconds(8);
inline constexpr Duration kHeartbeatCloseWait = std::chrono::seconds(3);
inline constexpr Duration kHeartbeatReattachPause = std::chrono::seconds(1);
inline constexpr Duration kHeartbeatMaxBackoff = std::chrono::seconds(30);

// A once-raised flag that waits on a Clock, so tests drive its waits by hand.
class hbSignal {
 public:
  void raise();
  bool raised() const;
  // True when raised before `d` passed on `clock`.
  bool waitFor(Clock& clock, Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class heartbeatKeepalive : public std::enable_shared_from_this<heartbeatKeepalive> {
 public:
  // Opens one heartbeat connection; replaces dial() for tests.
  using dialer = std::function<Result<std::shared_ptr<lockdownClient>>(heartbeatKeepalive&)>;

  heartbeatKeepalive(usbmuxDevice dev, std::shared_ptr<lockdownClient> ld, pairRecord rec,
                     Clock& clock = systemClock(), dialer dialOverride = nullptr);
  // Stops the keep-alive and joins its task.
  ~heartbeatKeepalive();
  heartbeatKeepalive(const heartbeatKeepalive&) = delete;
  heartbeatKeepalive& operator=(const heartbeatKeepalive&) = delete;

  // Stops the keep-alive: raises stop once, closes the current connection
  // and waits up to 3 s for the task to end. Safe to call twice.
  void Close();

  // Opens one heartbeat connection: StartService on the session client, the
  // service port through the multiplexer, TLS when the phone asks for it.
  Result<std::shared_ptr<lockdownClient>> dial();

  const usbmuxDevice& device() const { return dev_; }
  bool stopped() const { return stop_.raised(); }
  // Whether the keep-alive's task has ended.
  bool finished() const { return done_.raised(); }
  // The current heartbeat connection, or none between connections.
  std::shared_ptr<lockdownClient> current() const;

 private:
  friend Result<std::shared_ptr<heartbeatKeepalive>> startHeartbeatKeepalive(std::shared_ptr<lockdownClient>,
                                                                            const pairRecord&,
                                                                            const usbmuxDevice&, Clock&,
                                                                            heartbeatKeepalive::dialer);
  void loop(std::shared_ptr<lockdownClient> conn);
  void pump(lockdownClient& conn);
  // False once stopped: a connection made after Close is never adopted.
  bool setConn(std::shared_ptr<lockdownClient> conn);
  Result<std::shared_ptr<lockdownClient>> dialService();
  // Raises stop once and shuts the current connection down.
  void stopAndWake();

  const usbmuxDevice dev_;
  // Shared with the session: the task may still be dialling when Close's
  // wait gives up, so it keeps the client alive rather than borrowing it.
  const std::shared_ptr<lockdownClient> ld_;
  const pairRecord rec_;
  Clock& clock_;
  const dialer dialOverride_;

  mutable std::mutex mu_;  // guards conn_
  std::shared_ptr<lockdownClient> conn_;
  hbSignal stop_;
  hbSignal done_;
  std::once_flag once_;
  std::jthread task_;  // the keep-alive loop; joined by the destructor
};

// Starts the keep-alive of a wireless session. The first connection comes
// through the dialHeartbeat backend hook (this keep-alive's dial when the
// slot is empty) and must come up within 8 s. `dialOverride` replaces every
// dial (tests).
Result<std::shared_ptr<heartbeatKeepalive>> startHeartbeatKeepalive(std::shared_ptr<lockdownClient> ld,
                                                                   const pairRecord& rec, const usbmuxDevice& dev,
                                                                   Clock& clock = systemClock(),
                                                                   heartbeatKeepalive::dialer dialOverride = nullptr);

// Fills the dialHeartbeat slot of the backend hooks with the keep-alive's own dial.
void installHeartbeatHooks();

// The n-th re-attach failure in a row waits 2^(n-1) s, at most 30 s.
Duration heartbeatBackoff(int failures);

}  // namespace lumen
