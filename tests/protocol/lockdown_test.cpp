// The lockdown client against raw frames on a socket pair: bounds, the
// silent phone, refusals, typed requests and the broken link.
#include "protocol/lockdown.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "frame/bytes.h"
#include "frame/errcode.h"
#include "tests/support/moving_clock.h"

namespace lumen {
namespace {

struct ldWire {
  int peer = -1;
  std::unique_ptr<lockdownClient> client;
  explicit ldWire(Clock& clock = systemClock()) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client = std::make_unique<lockdownClient>(std::make_shared<SocketStream>(sv[0], clock));
    peer = sv[1];
  }
  ~ldWire() { ::close(peer); }
  void raw(const std::string& b) const {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::write(peer, b.data() + done, b.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void reply(plist_t d) const {
    std::string body = plistToXML(d), f;
    putU32be(f, static_cast<uint32_t>(body.size()));
    raw(f + body);
  }
  plistPtr request() const {
    uint8_t h[4];
    size_t got = 0;
    while (got < 4) {
      ssize_t n = ::read(peer, h + got, 4 - got);
      if (n <= 0) return nullptr;
      got += static_cast<size_t>(n);
    }
    std::string body(ByteReader(std::span<const uint8_t>(h, 4)).u32be(), '\0');
    got = 0;
    while (got < body.size()) got += static_cast<size_t>(::read(peer, body.data() + got, body.size() - got));
    auto d = parsePlistDict(body);
    return d ? std::move(*d) : nullptr;
  }
};

plistPtr dictOf(std::initializer_list<std::pair<const char*, std::string>> kv) {
  plistPtr d = newDict();
  for (auto& [k, v] : kv) dictSetString(d.get(), k, v);
  return d;
}

TEST(LockdownFraming, ReplyLengthBounds) {
  {
    ldWire w;
    w.raw(std::string(4, '\0'));
    auto r = w.client->recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected lockdown response length: 0");
  }
  {
    ldWire w;
    std::string f;
    putU32be(f, 8388609);
    w.raw(f);
    auto r = w.client->recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected lockdown response length: 8388609");
  }
  {
    // Exactly 8 MiB is accepted: a small dictionary padded with blanks.
    ldWire w;
    std::string body = plistToXML(dictOf({{"Request", "QueryType"}}).get());
    body.resize(8388608, ' ');
    std::jthread writer([&] {
      std::string f;
      putU32be(f, 8388608);
      w.raw(f + body);
    });
    auto r = w.client->recv();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(dictString(r->get(), "Request"), "QueryType");
  }
}

TEST(LockdownFraming, SilentPhoneIsDeviceLockedAfter15s) {
  fakeClock clock;
  ldWire w(clock);
  const TimePoint t0 = clock.now();
  Result<> r = ok();
  testing::runMovingClock(clock, kLockdownTimeout, [&] { r = w.client->queryType(); });
  EXPECT_EQ(clock.now() - t0, kLockdownTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(classifyError(r.error()).code, "device_locked");
  EXPECT_EQ(r.error().text(),
            "the device did not answer lockdown within 15s: the phone is most likely locked, or this connection is not "
            "lockdownd (unlock and retry)");
  // A reply that comes late is never taken for the answer to the next
  // request: the connection has ended.
  auto again = w.client->queryType();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), r.error());
}

// A frame that does not answer the request it is read for ends the
// connection, so no later caller is handed the reply to an earlier request.
TEST(LockdownFraming, RepliesOutOfStepEndTheConnection) {
  auto frameOf = [](const std::string& body) {
    std::string f;
    putU32be(f, static_cast<uint32_t>(body.size()));
    return f + body;
  };
  auto replyTo = [&](const char* request) {
    plistPtr d = dictOf({{"Key", "DeviceName"}, {"Value", "Alpha"}});
    if (request) dictSetString(d.get(), "Request", request);
    return frameOf(plistToXML(d.get()));
  };
  struct row {
    const char* what;
    std::string extra;  // sent ahead of the real reply
    std::string wantText;
  } rows[] = {
      {"unparsable", frameOf(std::string("\x00\x01 no property list", 19)), "parsing the lockdown response failed"},
      {"no Request", replyTo(nullptr), "the lockdown reply to GetValue does not say which request it answers"},
      {"another Request", replyTo("QueryType"), "the lockdown reply to GetValue answers \"QueryType\" instead"},
      {"zero length", std::string(4, '\0'), "unexpected lockdown response length: 0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ldWire w;
    std::jthread phone([&] {
      auto req = w.request();
      EXPECT_EQ(dictString(req.get(), "Key"), "DeviceName");
      w.raw(r.extra + replyTo("GetValue"));
    });
    auto v = w.client->getValue("", "DeviceName");
    phone.join();
    ASSERT_FALSE(v);
    EXPECT_TRUE(is(v.error(), errLockdownOutOfStep())) << v.error().text();
    EXPECT_EQ(v.error().text().rfind(r.wantText, 0), 0u) << v.error().text();
    EXPECT_FALSE(is(v.error(), errLockdownClosed()));
    // The client hung up: the phone reads the end of the stream.
    char b;
    EXPECT_EQ(::read(w.peer, &b, 1), 0);
    // Later requests fail at once with the first fault and send nothing.
    auto again = w.client->getValue("", "ProductType");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), v.error());
  }
}

TEST(LockdownFraming, ClosedMidReplyIsALostLink) {
  ldWire w;
  std::string f;
  putU32be(f, 100);
  w.raw(f + "<?xml");
  ::shutdown(w.peer, SHUT_WR);
  auto r = w.client->recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errLockdownClosed()));
  EXPECT_NE(as<linkLostError>(r.error()), nullptr);
  EXPECT_EQ(r.error().text().rfind("reading the lockdown response failed: ", 0), 0u) << r.error().text();
}

TEST(LockdownFraming, LabelAddedUnlessPresentAndBinaryRepliesRead) {
  ldWire w;
  plistPtr own = dictOf({{"Request", "QueryType"}, {"Label", "mine"}});
  ASSERT_TRUE(w.client->send(own.get()));
  EXPECT_EQ(dictString(w.request().get(), "Label"), "mine");
  plistPtr plain = dictOf({{"Request", "QueryType"}});
  ASSERT_TRUE(w.client->send(plain.get()));
  EXPECT_EQ(dictString(w.request().get(), "Label"), "drovelin");
  // A binary property list reply.
  plistPtr ans = dictOf({{"Type", "com.apple.mobile.lockdown"}});
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(ans.get(), &bin, &len);
  std::string f;
  putU32be(f, len);
  w.raw(f + std::string(bin, len));
  plist_to_bin_free(bin);
  auto r = w.client->recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(dictString(r->get(), "Type"), "com.apple.mobile.lockdown");
}

TEST(LockdownRequests, RefusalsAndMissingValues) {
  struct row {
    std::string phoneError;
    bool allowMissing;
    std::string wantText;  // "" = no error
    std::string code;
  } rows[] = {
      {"PasswordProtected", false, "the device refused the request: PasswordProtected", "device_screen_locked"},
      {"MissingValue", false, "the device refused the request: MissingValue", ""},
      {"MissingValue", true, "", ""},
      {"GetProhibited", true, "the device refused the request: GetProhibited", ""},
  };
  for (const auto& r : rows) {
    ldWire w;
    std::jthread phone([&] {
      auto req = w.request();
      EXPECT_EQ(dictString(req.get(), "Request"), "GetValue");
      EXPECT_EQ(dictString(req.get(), "Key"), "DeviceName");
      EXPECT_EQ(dictItem(req.get(), "Domain"), nullptr);
      w.reply(dictOf({{"Request", "GetValue"}, {"Error", r.phoneError}}).get());
    });
    auto v = r.allowMissing ? w.client->getValueAllowMissing("", "DeviceName") : w.client->getValue("", "DeviceName");
    phone.join();
    if (r.wantText.empty()) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->get(), nullptr);
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), r.wantText);
    EXPECT_EQ(classifyError(v.error()).code, r.code);
  }
}

TEST(LockdownRequests, StartServicePorts) {
  struct row {
    std::function<void(plist_t)> port;
    std::optional<uint16_t> want;
  } rows[] = {
      {[](plist_t d) { dictSetString(d, "Port", "49152"); }, 49152},
      {[](plist_t d) { dictSetUint(d, "Port", 50001); }, 50001},
      {[](plist_t d) { dictSetUint(d, "Port", 0); }, std::nullopt},
      {[](plist_t) {}, std::nullopt},
      {[](plist_t d) { dictSetString(d, "Port", "70000"); }, std::nullopt},
      {[](plist_t d) { dictSetUint(d, "Port", 70000); }, std::nullopt},
  };
  for (const auto& r : rows) {
    ldWire w;
    std::jthread phone([&] {
      auto req = w.request();
      EXPECT_EQ(dictString(req.get(), "Service"), "com.apple.afc");
      plistPtr ans = dictOf({{"Request", "StartService"}});
      r.port(ans.get());
      dictSetBool(ans.get(), "EnableServiceSSL", true);
      w.reply(ans.get());
    });
    auto s = w.client->startService("com.apple.afc");
    phone.join();
    if (r.want) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(s->port, *r.want);
      EXPECT_TRUE(s->ssl);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "the device did not report the com.apple.afc port");
    }
  }
}

TEST(LockdownRequests, StartSessionSendsTheRecordsIdentifiers) {
  ldWire w;
  std::jthread phone([&] {
    auto req = w.request();
    EXPECT_EQ(dictString(req.get(), "HostID"), "H-1");
    EXPECT_EQ(dictString(req.get(), "SystemBUID"), "B-1");
    plistPtr ans = dictOf({{"Request", "StartSession"}, {"EnableSessionSSL", "yes"}});
    w.reply(ans.get());  // not a bool: counts as false
  });
  pairRecord rec;
  rec.HostID = "H-1";
  rec.SystemBUID = "B-1";
  auto s = w.client->startSession(rec);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  EXPECT_EQ(w.client->hostID(), "H-1");
}

}  // namespace
}  // namespace lumen
