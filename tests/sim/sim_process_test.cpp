// Tests of the SimPhone fixture: start, reach the socket, read events, control, stop.
#include "sim_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;
using namespace std::chrono_literals;

// Goes into the scenarios of three tests and is searched for as plain text in the replies, so a
// reply that holds it lists the phone.
constexpr const char* kUdid = "00008110-001A2B3C4D5E6F70";

// One plist request on the multiplexer socket; returns the reply's payload.
std::string muxRequest(const std::string& socketPath, const std::string& plistBody) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The first word is the length of the whole frame, header included: a plist of 100 bytes is
  // announced as 116.
  uint32_t hdr[4] = {static_cast<uint32_t>(16 + plistBody.size()), 1, 8, 1};  // little-endian host
  std::string frame(reinterpret_cast<char*>(hdr), 16);
  frame += plistBody;
  EXPECT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  uint32_t rh[4];
  size_t got = 0;
  // A stream socket may hand over the header in pieces, so the loop adds them up. A closed or
  // failed connection leaves got below 16, and the function then returns an empty string.
  while (got < 16) {
    ssize_t n = read(fd, reinterpret_cast<char*>(rh) + got, 16 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string body;
  if (got == 16) {
    // The reply's length counts its header too, so a value of 116 leaves 100 bytes to read.
    body.resize(rh[0] - 16);
    size_t off = 0;
    while (off < body.size()) {
      ssize_t n = read(fd, body.data() + off, body.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  close(fd);
  return body;
}

const std::string kListDevices =
    R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
    R"(<key>MessageType</key><string>ListDevices</string></dict></plist>)";

TEST(SimPhone, StartsAnswersAndStops) {
  // Declared outside the block and filled with a copy: dir() returns a reference into the fixture,
  // which is gone by the last check.
  std::string dir;
  {
    SimPhone sim(std::string(R"({"phones": [{"UDID": ")") + kUdid + R"(", "DeviceName": "Fixture"}]})", true);
    dir = sim.dir();
    EXPECT_TRUE(sim.running());
    EXPECT_TRUE(std::filesystem::exists(sim.socketPath()));
    EXPECT_EQ(sim.usbmuxAddress(), "UNIX:" + sim.socketPath());
    EXPECT_GT(sim.tcpPort(), 0);
    std::string reply = muxRequest(sim.socketPath(), kListDevices);
    EXPECT_NE(reply.find(kUdid), std::string::npos) << reply;
    EXPECT_FALSE(sim.events("sim.ready").empty());
    // Waits instead of reading the log once, so the test does not depend on the event being
    // written before the reply arrives.
    EXPECT_TRUE(sim.waitForEvent("usbmux.request", 5s, "ListDevices"));
    EXPECT_NE(sim.phonesJson().find(kUdid), std::string::npos);

    sim.detach(kUdid);
    EXPECT_TRUE(sim.waitForEvent("usbmux.event", 5s, "Detached"));
    // Each muxRequest opens a new connection, so this list shows the phones as they are after the
    // detach, not what an earlier connection was told.
    EXPECT_EQ(muxRequest(sim.socketPath(), kListDevices).find(kUdid), std::string::npos);
    sim.attach(kUdid);
    EXPECT_NE(muxRequest(sim.socketPath(), kListDevices).find(kUdid), std::string::npos);
    EXPECT_NE(sim.control(R"({"cmd": "ping"})").find("true"), std::string::npos);

    sim.stop();
    EXPECT_FALSE(sim.running());
    EXPECT_TRUE(std::filesystem::exists(dir));  // kept until destruction
  }
  // The end of the block ran the destructor, which removes the folder that stop() had left.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SimPhone, FilesAndPairRecordOutput) {
  SimOptions o;
  o.scenario = std::string(R"({"phones": [{"UDID": ")") + kUdid +
               R"(", "media_root": "media", "paired": {"pair_record_out": "records/pair.plist"}}]})";
  o.files = {{"media/DCIM/100APPLE/IMG_0001.JPG", "jpeg bytes"}};
  SimPhone sim(o);
  // None of these checks waits: the media file, the pair record and its event must all exist by
  // the time the constructor returns.
  EXPECT_TRUE(std::filesystem::exists(sim.path("media/DCIM/100APPLE/IMG_0001.JPG")));
  EXPECT_TRUE(std::filesystem::exists(sim.path("records/pair.plist")));
  EXPECT_FALSE(sim.events("pair.provisioned").empty());
}

TEST(SimPhone, BadScenarioThrowsWithTheReason) {
  try {
    SimPhone sim(R"({"phones": [{"UDID": "x", "NoSuchKey": 1}]})");
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    // The message must carry the simulator's own reason; an exception of another type would escape
    // the handler and fail the test.
    EXPECT_NE(std::string(e.what()).find("unknown keys"), std::string::npos) << e.what();
  }
}

TEST(SimPhone, BuildsACameraRoll) {
  SimPhone sim(std::string(R"({"phones": [{"UDID": ")") + kUdid + R"(", "media_root": "media"}]})");
  std::string manifest = sim.buildRollHere("media", {"--files", "6", "--small", "--live-pairs", "1"});
  EXPECT_NE(manifest.find("\"DCIM/100APPLE/IMG_0001.HEIC\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(sim.path("media/PhotoData/Photos.sqlite")));
  // A builder that fails must surface as an exception, not as an empty manifest.
  EXPECT_THROW(SimPhone::buildRoll(sim.path("bad"), {"--rolls", "0"}), std::runtime_error);
}

}  // namespace
