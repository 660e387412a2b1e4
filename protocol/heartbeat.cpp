// The heartbeat keep-alive: its dial, the Marco/Polo pump, re-attaching with
// back-off, and a Close that wakes every wait. The keep-alive owns its task
// and joins it when destroyed, so the task never touches freed memory
// whatever Close's bounded wait ends in.
#include "protocol/heartbeat.h"

#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/task.h"
#include "frame/task_group.h"

namespace lumen {

// ---- hbSignal ----

void hbSignal::raise() {
  {
    std::lock_guard lk(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool hbSignal::raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

bool hbSignal::waitFor(Clock& clock, Duration d) const {
  const TimePoint deadline = clock.now() + d;
  std::unique_lock lk(mu_);
  for (;;) {
    if (raised_) return true;
    const Duration w = clock.realWait(deadline);
    if (w <= Duration::zero()) return false;
    cv_.wait_for(lk, w);
  }
}

// ---- keep-alive ----

Duration heartbeatBackoff(int failures) {
  if (failures < 1) failures = 1;
  if (failures > 6) return kHeartbeatMaxBackoff;  // 2^5 = 32 s is already past the cap
  return std::min<Duration>(std::chrono::seconds(int64_t{1} << (failures - 1)), kHeartbeatMaxBackoff);
}

heartbeatKeepalive::heartbeatKeepalive(usbmuxDevice dev, std::shared_ptr<lockdownClient> ld, pairRecord rec,
                                       Clock& clock, dialer dialOverride)
    : dev_(std::move(dev)),
      ld_(std::move(ld)),
      rec_(std::move(rec)),
      clock_(clock),
      dialOverride_(std::move(dialOverride)) {}

heartbeatKeepalive::~heartbeatKeepalive() {
  // Close may have given up waiting; the task still ends promptly once
  // stopped (its connection is shut down, a dial ends at its deadline).
  stopAndWake();
  if (task_.joinable()) task_.join();
}

std::shared_ptr<lockdownClient> heartbeatKeepalive::current() const {
  std::lock_guard lk(mu_);
  return conn_;
}

bool heartbeatKeepalive::setConn(std::shared_ptr<lockdownClient> conn) {
  std::lock_guard lk(mu_);
  if (conn && stop_.raised()) return false;
  conn_ = std::move(conn);
  return true;
}

Result<std::shared_ptr<lockdownClient>> heartbeatKeepalive::dial() {
  if (dialOverride_) return dialOverride_(*this);
  return dialService();
}

Result<std::shared_ptr<lockdownClient>> heartbeatKeepalive::dialService() {
  // After Close the session may close its client at any moment: do not
  // start anything more on it.
  if (stop_.raised()) return fail(newError("the heartbeat keep-alive is closed"));
  if (!ld_) return fail(newError("starting the heartbeat service failed: no lockdown session"));
  auto svc = ld_->startService(kHeartbeatService);
  if (!svc) {
    return fail(wrapText(svc.error(), "starting the heartbeat service failed: " + svc.error().text()));
  }
  auto sock = openDevicePort(svc->port, dev_);
  if (!sock) return fail(sock.error());
  std::shared_ptr<Stream> stream(std::move(*sock));
  auto conn = std::make_shared<lockdownClient>(stream, kLockdownLabel, "lockdown");
  if (svc->ssl) {
    if (auto t = conn->enableTLS(rec_); !t) {
      stream->close();
      return fail(t.error());
    }
  }
  Debugf("wifi: heartbeat channel up (port {}, EnableServiceSSL={})", svc->port, svc->ssl);
  return conn;
}

void heartbeatKeepalive::pump(lockdownClient& conn) {
  for (;;) {
    if (stop_.raised()) return;
    auto msg = conn.recv();
    if (!msg) {
      if (stop_.raised()) return;
      // A quiet phone is not a broken link: the per-message time-out only
      // means nothing came for a while.
      if (lockdownSilent(msg.error())) continue;
      Debugf("wifi: heartbeat channel lost ({}); re-attaching", msg.error());
      return;
    }
    if (dictString(msg->get(), "Command") != std::optional<std::string>("Marco")) continue;
    plistPtr polo = newDict();
    dictSetString(polo.get(), "Command", "Polo");
    if (auto s = conn.send(static_cast<plist_t>(polo.get())); !s) {
      Debugf("wifi: cannot answer the heartbeat ({}); re-attaching", s.error());
      return;
    }
  }
}

void heartbeatKeepalive::loop(std::shared_ptr<lockdownClient> conn) {
  for (;;) {
    pump(*conn);
    conn->close();
    conn.reset();
    setConn(nullptr);
    if (stop_.waitFor(clock_, kHeartbeatReattachPause)) break;

    int failures = 0;
    while (!conn) {
      if (stop_.raised()) break;
      auto r = dial();
      if (r) {
        if (failures > 0) Debugf("wifi: heartbeat re-attached after {} failed attempt(s)", failures);
        failures = 0;
        if (!setConn(*r)) {
          (*r)->close();  // Close came while dialling
          break;
        }
        conn = std::move(*r);
        break;
      }
      failures++;
      const Duration delay = heartbeatBackoff(failures);
      if (failures <= 3 || delay == kHeartbeatMaxBackoff) {
        Debugf("wifi: heartbeat re-attach failed ({}); retrying in {} (attempt {})", r.error(),
               formatDuration(delay), failures);
      }
      if (stop_.waitFor(clock_, delay)) break;
    }
    if (!conn) break;
  }
  done_.raise();
}

void heartbeatKeepalive::stopAndWake() {
  std::call_once(once_, [this] {
    std::lock_guard lk(mu_);
    stop_.raise();
    // Shutting the stream down wakes the task's blocked receive.
    if (conn_ && conn_->stream()) conn_->stream()->close();
  });
}

void heartbeatKeepalive::Close() {
  stopAndWake();
  if (!done_.waitFor(clock_, kHeartbeatCloseWait)) Debugf("wifi: heartbeat keepalive did not stop within 3s");
}

// ---- start ----

namespace {

// The one-slot queue between the first dial and the starter, which may give
// up on it after 8 s; a connection that arrives after that is closed.
struct firstDial {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool abandoned = false;
  Result<std::shared_ptr<lockdownClient>> result = fail(Error());
};

}  // namespace

Result<std::shared_ptr<heartbeatKeepalive>> startHeartbeatKeepalive(std::shared_ptr<lockdownClient> ld,
                                                                   const pairRecord& rec, const usbmuxDevice& dev,
                                                                   Clock& clock,
                                                                   heartbeatKeepalive::dialer dialOverride) {
  auto hb = std::make_shared<heartbeatKeepalive>(dev, std::move(ld), rec, clock, std::move(dialOverride));
  auto slot = std::make_shared<firstDial>();

  // A dial given up on ends at its own deadline; the process's task group
  // owns it, as nothing here waits for it any longer.
  processTasks().spawn("heartbeat first dial", [hb, slot] {
    Result<std::shared_ptr<lockdownClient>> r = fail(Error());
    if (hb->dialOverride_) {
      r = hb->dial();
    } else if (auto& hook = hooks().dialHeartbeat) {
      r = hook(*hb);
    } else {
      r = hb->dial();
    }
    std::lock_guard lk(slot->mu);
    if (slot->abandoned) {
      if (r && *r) (*r)->close();
      return;
    }
    slot->result = std::move(r);
    slot->ready = true;
    slot->cv.notify_all();
  });

  Result<std::shared_ptr<lockdownClient>> first = fail(Error());
  {
    const TimePoint deadline = clock.now() + kHeartbeatStartLimit;
    std::unique_lock lk(slot->mu);
    while (!slot->ready) {
      const Duration w = clock.realWait(deadline);
      if (w <= Duration::zero()) break;
      slot->cv.wait_for(lk, w);
    }
    if (!slot->ready) {
      slot->abandoned = true;
      return fail(errorf("the heartbeat channel did not come up within {}", formatDuration(kHeartbeatStartLimit)));
    }
    first = std::move(slot->result);
  }
  if (!first) return fail(first.error());
  if (!*first) return fail(newError("the heartbeat dial returned no connection"));

  hb->setConn(*first);
  // The keep-alive owns the task; a fault in it still lets Close see it end.
  heartbeatKeepalive* self = hb.get();
  hb->task_ = spawnTask("heartbeat keepalive", [self, conn = *first] { self->loop(conn); },
                        [self] { self->done_.raise(); });
  return hb;
}

void installHeartbeatHooks() {
  hooks().dialHeartbeat = [](heartbeatKeepalive& hb) { return hb.dial(); };
}

}  // namespace lumen
