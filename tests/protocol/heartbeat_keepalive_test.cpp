// The heartbeat keep-alive with its dial replaced by socket pairs, on a fake
// clock: Marco answered with Polo, quiet periods, re-attaching after the
// phone hangs up, the back-off of refused re-attaches, Close during a wait,
// and a first dial that fails or comes up too late.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/format.h"
#include "protocol/heartbeat.h"
#include "protocol/plist.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;

// The phone's end of one heartbeat connection.
struct phoneEnd {
  int fd = -1;
  ~phoneEnd() {
    if (fd >= 0) ::close(fd);
  }
  void send(const char* command) const {
    plistPtr d = newDict();
    dictSetString(d.get(), "Command", command);
    dictSetUint(d.get(), "Interval", 10);
    const std::string body = plistToXML(static_cast<plist_t>(d.get()));
    std::string msg;
    putU32be(msg, static_cast<uint32_t>(body.size()));
    msg += body;
    ASSERT_EQ(::write(fd, msg.data(), msg.size()), ssize_t(msg.size()));
  }
  // One message from the host.
  plistPtr recv() const {
    uint8_t len[4];
    if (::recv(fd, len, 4, MSG_WAITALL) != 4) return nullptr;
    ByteReader r(std::span<const uint8_t>(len, 4));
    std::string body(r.u32be(), '\0');
    if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != ssize_t(body.size())) return nullptr;
    auto p = parsePlistDict(body);
    return p ? std::move(*p) : nullptr;
  }
  // True when the host closed its end.
  bool hungUp() const {
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }
};

// Hands out socket pairs as heartbeat connections, or refusals, and records
// the fake time of every dial.
class fakePhone {
 public:
  explicit fakePhone(Clock& clock) : clock_(clock) {}

  heartbeatKeepalive::dialer dialer() {
    return [this](heartbeatKeepalive&) -> Result<std::shared_ptr<lockdownClient>> {
      std::lock_guard lk(mu_);
      dialTimes.push_back(clock_.now());
      dialled_.notify_all();
      if (refusals > 0) {
        refusals--;
        return fail(newError("starting the heartbeat service failed: the device refused the request: "
                             "ServiceProhibited"));
      }
      int sv[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
      ends.push_back(std::make_unique<phoneEnd>());
      ends.back()->fd = sv[1];
      auto s = std::make_shared<SocketStream>(sv[0], clock_);
      return std::make_shared<lockdownClient>(s, kLockdownLabel, "lockdown");
    };
  }

  size_t dials() {
    std::lock_guard lk(mu_);
    return dialTimes.size();
  }
  // Waits (bounded, in real time) until the task has dialled `n` times.
  bool waitDials(size_t n) {
    std::unique_lock lk(mu_);
    return dialled_.wait_for(lk, 20s, [&] { return dialTimes.size() >= n; });
  }
  phoneEnd& end(size_t i) {
    std::lock_guard lk(mu_);
    return *ends.at(i);
  }

  std::mutex mu_;
  std::condition_variable dialled_;
  Clock& clock_;
  int refusals = 0;
  std::vector<TimePoint> dialTimes;
  std::vector<std::unique_ptr<phoneEnd>> ends;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<heartbeatKeepalive>> start() {
    return startHeartbeatKeepalive(nullptr, pairRecord{}, usbmuxDevice{}, clock, phone.dialer());
  }
  fakeClock clock;
  fakePhone phone{clock};
};

TEST_F(HeartbeatTest, MarcoIsAnsweredWithPolo) {
  auto hb = start();
  ASSERT_TRUE(hb) << hb.error().text();
  phone.end(0).send("Marco");
  plistPtr polo = phone.end(0).recv();
  ASSERT_TRUE(polo);
  EXPECT_EQ(dictString(polo.get(), "Command"), "Polo");
  EXPECT_EQ(dictString(polo.get(), "Label"), "drovelin");
  // Anything else is ignored; the next Marco is still answered.
  phone.end(0).send("SleepyTime");
  phone.end(0).send("Marco");
  polo = phone.end(0).recv();
  ASSERT_TRUE(polo);
  EXPECT_EQ(dictString(polo.get(), "Command"), "Polo");
  (*hb)->Close();
  EXPECT_TRUE((*hb)->finished());
  EXPECT_TRUE(phone.end(0).hungUp());
}

TEST_F(HeartbeatTest, QuietPhoneKeepsTheConnection) {
  auto hb = start();
  ASSERT_TRUE(hb);
  // The receive limit runs out once with nothing said; the task then waits
  // again on the same connection instead of re-attaching.
  const TimePoint t0 = clock.now();
  ASSERT_TRUE(clock.waitForDeadline(t0 + kLockdownTimeout));
  clock.advance(kLockdownTimeout);
  ASSERT_TRUE(clock.waitForDeadline(t0 + 2 * kLockdownTimeout));
  clock.advance(5s);
  phone.end(0).send("Marco");
  plistPtr polo = phone.end(0).recv();
  ASSERT_TRUE(polo);
  EXPECT_EQ(dictString(polo.get(), "Command"), "Polo");
  EXPECT_EQ(phone.dials(), 1u);
  (*hb)->Close();
}

TEST_F(HeartbeatTest, ReattachesOneSecondAfterTheLinkBreaks) {
  auto hb = start();
  ASSERT_TRUE(hb);
  const TimePoint t0 = clock.now();
  ::shutdown(phone.end(0).fd, SHUT_RDWR);
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + 1s));  // the pause began
  EXPECT_EQ((*hb)->current(), nullptr);
  clock.advance(1s);
  ASSERT_TRUE(phone.waitDials(2));
  EXPECT_EQ(phone.dialTimes[1] - t0, Duration(1s));
  // The new connection waits for the phone's next message.
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + kLockdownTimeout));
  EXPECT_NE((*hb)->current(), nullptr);
  phone.end(1).send("Marco");
  plistPtr polo = phone.end(1).recv();
  ASSERT_TRUE(polo);
  EXPECT_EQ(dictString(polo.get(), "Command"), "Polo");
  (*hb)->Close();
  EXPECT_TRUE((*hb)->finished());
}

TEST_F(HeartbeatTest, RefusedReattachesBackOffOnTheClock) {
  testing::tempDir tmp;
  const std::string logPath = tmp / "heartbeat.log";
  ASSERT_TRUE(StartDebugLog(logPath));
  auto hb = start();
  ASSERT_TRUE(hb);
  phone.refusals = 7;
  ::shutdown(phone.end(0).fd, SHUT_RDWR);

  // The pause after the break, then the waits after each refusal: doubling
  // from 1 s, capped at 30 s.
  const std::vector<Duration> waits = {1s, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < waits.size(); i++) {
    // The task has begun this wait before the time moves.
    const TimePoint until = clock.now() + waits[i];
    ASSERT_TRUE(clock.waitForDeadline(until)) << "no wait of " << formatDuration(waits[i]);
    clock.advance(waits[i] - 1ms);
    // It saw the time 1 ms short of the end and is still waiting.
    ASSERT_TRUE(clock.waitForDeadline(until));
    EXPECT_EQ(phone.dials(), i + 1) << "dialled before the wait of " << formatDuration(waits[i]) << " ended";
    clock.advance(1ms);
    ASSERT_TRUE(phone.waitDials(i + 2)) << "no dial after " << formatDuration(waits[i]);
    EXPECT_EQ(phone.dialTimes[i + 1] - phone.dialTimes[i], waits[i]);
  }
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + kLockdownTimeout));
  EXPECT_NE((*hb)->current(), nullptr);
  (*hb)->Close();
  StopDebugLog();

  std::ifstream f(logPath);
  std::string line;
  std::vector<std::string> failed, reattached;
  while (std::getline(f, line)) {
    if (line.find("wifi: heartbeat re-attach failed") != std::string::npos) failed.push_back(line);
    if (line.find("wifi: heartbeat re-attached after 7 failed attempt(s)") != std::string::npos) reattached.push_back(line);
  }
  ASSERT_EQ(failed.size(), 5u) << "the first three failures are logged, then those at the cap";
  EXPECT_NE(failed[0].find("retrying in 1s (attempt 1)"), std::string::npos) << failed[0];
  EXPECT_NE(failed[2].find("retrying in 4s (attempt 3)"), std::string::npos) << failed[2];
  EXPECT_NE(failed[3].find("retrying in 30s (attempt 6)"), std::string::npos) << failed[3];
  EXPECT_EQ(reattached.size(), 1u);
}

TEST_F(HeartbeatTest, CloseDuringABackOffWaitReturnsAtOnce) {
  auto hb = start();
  ASSERT_TRUE(hb);
  phone.refusals = 100;
  ::shutdown(phone.end(0).fd, SHUT_RDWR);
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + 1s));  // the pause began
  clock.advance(1s);
  ASSERT_TRUE(phone.waitDials(2));
  // Now in the 1-second wait after the first refusal; Close must not need
  // the clock to move.
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + 1s));
  (*hb)->Close();
  EXPECT_TRUE((*hb)->finished());
  EXPECT_TRUE((*hb)->stopped());
  (*hb)->Close();  // harmless
  // The task has ended (finished), so no later time can make it dial.
  clock.advance(60s);
  EXPECT_EQ(phone.dials(), 2u) << "no dial after Close";
}

// Close gives up after 3 s while the task is still dialling: dropping the
// keep-alive then waits for the task, which never outlives it, and the
// connection the task brings back is closed, not adopted.
TEST(HeartbeatClose, DropAfterACloseThatTimedOutJoinsTheTask) {
  fakeClock clock;
  std::atomic<bool> release{false};
  std::atomic<int> dials{0};
  int sv1[2], sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv1), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  auto late = std::make_shared<SocketStream>(sv2[0], clock);
  auto session = std::make_shared<lockdownClient>(std::make_shared<SocketStream>(sv1[0], clock));
  auto hb = startHeartbeatKeepalive(session, pairRecord{}, usbmuxDevice{}, clock,
                                    [&](heartbeatKeepalive&) -> Result<std::shared_ptr<lockdownClient>> {
                                      const int n = dials++;
                                      dials.notify_all();
                                      if (n == 0) {
                                        int sv[2];
                                        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
                                        ::close(sv[1]);  // the phone hangs up at once
                                        return std::make_shared<lockdownClient>(
                                            std::make_shared<SocketStream>(sv[0], clock));
                                      }
                                      release.wait(false);
                                      return std::make_shared<lockdownClient>(late);
                                    });
  ASSERT_TRUE(hb);
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + 1s));  // the pause began
  clock.advance(1s);
  // Now blocked in the re-attach dial.
  for (int n = dials.load(); n < 2; n = dials.load()) dials.wait(n);

  std::weak_ptr<heartbeatKeepalive> watch = *hb;
  std::thread closer([&] { (*hb)->Close(); });
  // Close waits 3 s of the clock for the task, then gives up.
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + kHeartbeatCloseWait));
  clock.advance(kHeartbeatCloseWait);
  closer.join();
  EXPECT_FALSE((*hb)->finished()) << "the dial is still running";
  // The session drops everything it held; dropping the keep-alive joins its
  // task, so the drop ends only once the dial has.
  session->close();
  session.reset();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    hb->reset();
    dropped = true;
  });
  EXPECT_FALSE(dropped.load()) << "the dial is still blocked";
  release = true;
  release.notify_all();
  dropper.join();
  EXPECT_TRUE(watch.expired()) << "the task ended and let go";
  EXPECT_TRUE(late->closed()) << "a connection made after Close is closed";
  EXPECT_EQ(dials.load(), 2);
  ::close(sv1[1]);
  ::close(sv2[1]);
}

TEST(HeartbeatStart, FirstDialErrorIsReturnedUnchanged) {
  fakeClock clock;
  const Error refused = newError("starting the heartbeat service failed: InvalidService");
  auto hb = startHeartbeatKeepalive(nullptr, pairRecord{}, usbmuxDevice{}, clock,
                                    [&](heartbeatKeepalive&) -> Result<std::shared_ptr<lockdownClient>> {
                                      return fail(refused);
                                    });
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error(), refused);
}

TEST(HeartbeatStart, LateFirstConnectionIsClosedAndNotUsed) {
  fakeClock clock;
  std::atomic<bool> release{false};
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto stream = std::make_shared<SocketStream>(sv[0], clock);
  const TimePoint started = clock.now();
  Result<std::shared_ptr<heartbeatKeepalive>> hb = fail(Error());
  std::thread starter([&] {
    hb = startHeartbeatKeepalive(nullptr, pairRecord{}, usbmuxDevice{}, clock,
                                 [&](heartbeatKeepalive&) -> Result<std::shared_ptr<lockdownClient>> {
                                   release.wait(false);
                                   return std::make_shared<lockdownClient>(stream);
                                 });
  });
  // Once the starter waits for its 8 s limit, the clock passes it in one step;
  // `hb` is read only after the starter has ended.
  ASSERT_TRUE(clock.waitForDeadline(started + kHeartbeatStartLimit));
  clock.advance(kHeartbeatStartLimit);
  starter.join();
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().text(), "the heartbeat channel did not come up within 8s");
  release = true;
  release.notify_all();
  // Closing the late connection shuts its socket down, which the other end
  // of the pair sees as the end of the stream.
  pollfd ended{sv[1], POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 10000), 1) << "the late connection is closed";
  char c;
  EXPECT_EQ(::recv(sv[1], &c, 1, 0), 0);
  EXPECT_TRUE(stream->closed());
  ::close(sv[1]);
}

}  // namespace
}  // namespace lumen
