// An AFC device session against the simulated phone: opening (and the ways
// it fails), lanes opened lazily and at most twice, listings over several
// lanes, reads from any offset compared with cmp, the download pool, and
// target resolution by every selector form.
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "library/device_afc.h"
#include "sim_device.h"
#include "tests/support/moving_clock.h"
#include "sim_process.h"

namespace lumen {
namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

// The selector test depends on these digits: "001A2B" occurs only in this identifier, "3E4F5A" and
// "000B1C2D" only in kUDID2. Changing either constant can make a fragment match both phones or
// neither.
constexpr const char* kUDID = "00008110-001A2B3C4D5E6F70";
constexpr const char* kUDID2 = "00008030-000B1C2D3E4F5A61";

// The seed fixes the sequence, so a given size and seed give the same bytes on every run. One byte
// is taken from the low eight bits of each draw, so zeros and line breaks occur and contents must
// be handled by length, not as C strings.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// A simulator with media, the environment pointed at it, and the backend
// hooks of the layers up to this one.
struct simSession {
  // `phones` is a JSON array as text and is pasted unchanged into the scenario, so it must be
  // valid JSON on its own. The simulator has to be built before useSimPhone can be given it.
  explicit simSession(const std::string& phones, std::vector<std::pair<std::string, std::string>> files = {}) {
    SimOptions o;
    o.scenario = R"({"phones": )" + phones + "}";
    o.files = std::move(files);
    sim = std::make_unique<SimPhone>(std::move(o));
    useSimPhone(*sim);
  }
  // Runs even when an ASSERT leaves the test early, so lane counts set through the environment
  // don't carry over into the next test. The tests declare this object before the device, so the
  // device goes first and the simulator outlives it.
  ~simSession() {
    unsetenv("LUMENBOX_AFC_DOWNLOAD_LANES");
    unsetenv("LUMENBOX_AFC_STAT_LANES");
    setSystemPairRecordDir("");
  }
  std::unique_ptr<SimPhone> sim;
};

// `extra` lands inside the phone's object right after "paired", so it must be empty or begin with
// a comma, as in `, "faults": [...]`. Doubled braces are fmt's escape for a single one.
std::string onePhone(const std::string& extra = "") {
  return fmt::format(R"([{{"UDID": "{}", "DeviceName": "Alpha", "device_id": 7, "media_root": "media",
                        "paired": {{"pair_record_out": "pr.plist"}}{}}}])",
                     kUDID, extra);
}

// The counts in the tests rest on this tree: three folders below DCIM and 63 media files, which
// are two in 100APPLE, one in 101APPLE and 60 in 102APPLE. notes.txt is the one file a listing
// must leave out. `big` becomes the content of the only video.
std::vector<std::pair<std::string, std::string>> roll(const std::string& big) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"media/DCIM/100APPLE/IMG_0001.JPG", randomBytes(1000, 1)},
      {"media/DCIM/100APPLE/IMG_0002.HEIC", randomBytes(2000, 2)},
      {"media/DCIM/100APPLE/notes.txt", "not media"},
      {"media/DCIM/101APPLE/IMG_0101.MOV", big},
  };
  for (int i = 0; i < 60; ++i) f.emplace_back(fmt::format("media/DCIM/102APPLE/IMG_{:04}.PNG", i), "p");
  return f;
}

// An empty filter takes the first phone. The result may be an error, so a test that dereferences
// it at once relies on the opening having succeeded.
Result<std::shared_ptr<afcDevice>> open(const std::string& filter = "") {
  return openAFCDevice(filter, afcSessionMode::normal, defaultTargetFinders());
}

TEST(DeviceSession, OpensWithRowRootAndNoLanesYet) {
  simSession s(onePhone(), roll("x"));
  auto dev = open();
  ASSERT_TRUE(dev) << dev.error().text();
  auto d = *dev;
  DeviceInfo info = d->Info();
  EXPECT_EQ(info.FriendlyName, "Alpha");
  EXPECT_EQ(info.Model, "iPhone14,2");
  EXPECT_EQ(info.SerialNumber, kUDID);
  // The number is the scenario's device_id, and the "usbmux:" form is also accepted as a selector
  // when a target is resolved.
  EXPECT_EQ(info.PnPID, "usbmux:7");
  EXPECT_EQ(info.Index, 7);
  EXPECT_FALSE(info.Wifi);
  EXPECT_EQ(*d->Root(Context::background()), "/DCIM");
  // Lanes open only when a listing first needs them.
  EXPECT_EQ(d->session().laneOpenings(), 0);
  // The main connection is not counted here, so zero extra lanes still leaves a session that can
  // work.
  EXPECT_EQ(d->session().extraLaneCount(), 0u);
  // Over USB one download lane: no pool.
  EXPECT_EQ(d->downloadConcurrency(), 1);
  auto lane = d->openDownload(Context::background());
  ASSERT_FALSE(lane);
  // Having no pool has an error identity of its own, so a caller can tell it from a lane that
  // failed to open.
  EXPECT_TRUE(is(lane.error(), errNoParallelLanes()));
  // The bulk connection is already usable although no lane opening was counted, so the two are
  // tracked apart.
  EXPECT_FALSE(d->bulkNeedsReplace());
  d->Close();
}

TEST(DeviceSession, ListsOverSeveralLanesAndScans) {
  simSession s(onePhone(), roll(randomBytes(3000, 3)));
  auto d = *open();
  auto ctx = Context::background();
  auto entries = d->ListDir(ctx, "/DCIM/102APPLE");
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_EQ(entries->size(), 60u);
  // The counter counts rounds of opening, not connections: this one round brought up three extra
  // lanes.
  EXPECT_EQ(d->session().laneOpenings(), 1);
  EXPECT_EQ(d->session().extraLaneCount(), 3u);  // four lanes over USB, the main one included

  // An empty path means the device's root, here /DCIM, so the three roll folders come back.
  auto top = d->ListDir(ctx, "");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 3u);
  for (const auto& e : *top) EXPECT_TRUE(e.IsDir);

  auto first = d->ListDir(ctx, "/DCIM/100APPLE");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);  // notes.txt is not media
  for (const auto& e : *first) {
    EXPECT_EQ(e.ID, e.Path);
    EXPECT_TRUE(e.Path.starts_with("/DCIM/100APPLE/"));
    // A size above zero shows that each file's details were fetched, not just its name.
    EXPECT_GT(e.Size, 0);
  }

  std::vector<std::string> seen;
  auto files = d->Scan(ctx, "", Filter{}, [&](int, int, const std::string& p) { seen.push_back(p); });
  ASSERT_TRUE(files) << files.error().text();
  // 2 + 1 + 60 media files: the scan goes through every roll and drops notes.txt, just as the
  // listing does.
  EXPECT_EQ(files->size(), 63u);
  EXPECT_FALSE(seen.empty());
  for (const auto& f : *files) EXPECT_EQ(f.ID, f.DevPath);

  int streamed = 0;
  // The callback gets one entry at a time and returns a Result; the returned total must match the
  // number of calls.
  auto total = d->ListAllStream(ctx, [&](const DirEntry&, int, int) -> Result<> {
    ++streamed;
    return ok();
  });
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 63);
  EXPECT_EQ(streamed, 63);
  EXPECT_EQ(d->session().laneOpenings(), 1);  // still the first opening
  d->Close();
}

TEST(DeviceSession, LanesReopenOnceAfterAllDied) {
  simSession s(onePhone(), roll("x"));
  auto d = *open();
  // Index 0 is the main connection, so the loop starts at 1 and the session itself survives.
  // statLanes opens lanes when they are needed, but here it is called while all are alive and just
  // hands back the current set.
  auto killExtra = [&] {
    auto lanes = d->session().statLanes();
    for (size_t i = 1; i < lanes.size(); ++i) lanes[i]->die(newError("test killed the lane"));
  };
  EXPECT_EQ(d->session().statLanes().size(), 4u);
  killExtra();
  EXPECT_EQ(d->session().statLanes().size(), 4u);  // dropped and opened a second time
  // Read after the size check above, because it is the statLanes call there that drops the dead
  // lanes and opens new ones.
  EXPECT_EQ(d->session().laneOpenings(), 2);
  killExtra();
  EXPECT_EQ(d->session().statLanes().size(), 1u);  // the main connection alone from now on
  // The count stays at 2: once both rounds are used up, asking again opens nothing.
  EXPECT_EQ(d->session().laneOpenings(), 2);
  // Listings still work on the main connection.
  auto entries = d->ListDir(Context::background(), "/DCIM/102APPLE");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 60u);
  d->Close();
}

TEST(DeviceSession, StatLanesOverrideAndBadValue) {
  simSession s(onePhone(), roll("x"));
  setenv("LUMENBOX_AFC_STAT_LANES", "6", 1);
  // The argument says whether the phone is on Wi-Fi. A valid override wins over both defaults.
  EXPECT_EQ(afcLaneTargetFor(false), 6);
  EXPECT_EQ(afcLaneTargetFor(true), 6);
  // A value of 1 is not accepted as an override, so the defaults come back: 4 lanes over USB and
  // 12 over Wi-Fi.
  setenv("LUMENBOX_AFC_STAT_LANES", "1", 1);
  EXPECT_EQ(afcLaneTargetFor(false), 4);
  EXPECT_EQ(afcLaneTargetFor(true), 12);
  // Spaces around the number are ignored. The total of 2 includes the main connection, so one
  // extra lane is opened.
  setenv("LUMENBOX_AFC_STAT_LANES", " 2 ", 1);
  auto d = *open();
  EXPECT_EQ(d->session().statLanes().size(), 2u);
  d->Close();
}

// Reads from offsets 0, the middle and the end, each compared with cmp
// against the file the phone holds.
TEST(DeviceSession, DownloadFromOffsetsMatchesTheFile) {
  // 4 MiB is 4,194,304 bytes, so a read from offset 0 needs a second chunk for the remaining
  // 1,105,696 bytes.
  const std::string big = randomBytes(5'300'000, 4);  // more than one 4 MiB chunk
  simSession s(onePhone(), roll(big));
  auto d = *open();
  const std::string src = s.sim->path("media/DCIM/101APPLE/IMG_0101.MOV");
  // The middle offset is odd, so it falls on no block boundary, and leaves 2,649,999 bytes to
  // read. The last offset equals the file size and leaves none.
  for (int64_t off : {int64_t{0}, int64_t{2'650'001}, static_cast<int64_t>(big.size())}) {
    SCOPED_TRACE(off);
    std::string out = s.sim->path(fmt::format("out-{}", off));
    // Opening the stream creates the file even if nothing is written, so the comparison at the end
    // offset has an empty file to work on.
    std::ofstream f(out, std::ios::binary);
    int calls = 0;
    auto r = d->DownloadFrom(Context::background(), "/DCIM/101APPLE/IMG_0101.MOV", off,
                             [&](std::span<const uint8_t> chunk) -> Result<> {
                               ++calls;
                               f.write(reinterpret_cast<const char*>(chunk.data()),
                                       static_cast<std::streamsize>(chunk.size()));
                               return ok();
                             });
    // Closed before the comparison, because cmp is another process and would miss bytes still held
    // in the stream's buffer.
    f.close();
    ASSERT_TRUE(r) << r.error().text();
    // Starting exactly at the end is a success with no data: the sink isn't called, not even with
    // an empty chunk.
    if (off == static_cast<int64_t>(big.size())) {
      EXPECT_EQ(calls, 0);
    }
    // The pair after --ignore-initial skips `off` bytes of the phone's file and none of the
    // output, which lines up the first byte read with its place in the source.
    std::string cmd = fmt::format("cmp --ignore-initial={}:0 '{}' '{}'", off, src, out);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(std::filesystem::file_size(out), big.size() - static_cast<size_t>(off));
  }
  // A view over the main connection reads the same bytes.
  std::string whole;
  ASSERT_TRUE(d->mainView()->Download(Context::background(), "/DCIM/101APPLE/IMG_0101.MOV",
                                      [&](std::span<const uint8_t> c) -> Result<> {
                                        whole.append(reinterpret_cast<const char*>(c.data()), c.size());
                                        return ok();
                                      }));
  EXPECT_EQ(whole, big);
  d->Close();
}

TEST(DeviceSession, SinkErrorStopsTheReadAndLeavesTheConnectionUsable) {
  const std::string big = randomBytes(5'300'000, 5);
  simSession s(onePhone(), roll(big));
  auto d = *open();
  Error stop = newError("the sink is full");
  int calls = 0;
  auto r = d->Download(Context::background(), "/DCIM/101APPLE/IMG_0101.MOV", [&](std::span<const uint8_t>) -> Result<> {
    // The first chunk is accepted and the second refused, which needs a file of more than one
    // chunk; a smaller one would end before the error is raised.
    return ++calls == 2 ? Result<>(fail(stop)) : ok();
  });
  ASSERT_FALSE(r);
  // The sink's own error comes back as the same identity, not replaced by a transfer error, so a
  // caller can recognize its own stop.
  EXPECT_EQ(r.error(), stop);
  EXPECT_EQ(calls, 2);
  auto again = d->ListDir(Context::background(), "/DCIM/100APPLE");
  ASSERT_TRUE(again) << again.error().text();
  // A refusal by the sink is not a link fault, so the main connection must stay alive, unlike
  // after a reply cut short by the phone.
  EXPECT_FALSE(d->session().mainConn()->dead());
  d->Close();
}

TEST(DeviceSession, MissingFileIsAStatusErrorAndNothingReachesTheSink) {
  simSession s(onePhone(), roll("x"));
  auto d = *open();
  bool called = false;
  auto r = d->DownloadFrom(Context::background(), "/DCIM/100APPLE/NOPE.JPG", 10, [&](std::span<const uint8_t>) -> Result<> {
    called = true;
    return ok();
  });
  ASSERT_FALSE(r);
  // The phone answered with a status, so the link is intact. That is why the error has its own
  // type and the connection isn't marked dead.
  EXPECT_NE(as<afcStatusError>(r.error()), nullptr);
  EXPECT_FALSE(called);
  EXPECT_FALSE(d->session().mainConn()->dead());
  d->Close();
}

TEST(DeviceSession, DropMidReadKillsTheConnection) {
  simSession s(onePhone(R"(, "faults": [{"service": "afc", "request": "FileRead", "kind": "close_mid_reply"}])"),
               roll(randomBytes(100'000, 6)));
  auto d = *open();
  auto r = d->Download(Context::background(), "/DCIM/101APPLE/IMG_0101.MOV",
                       [](std::span<const uint8_t>) -> Result<> { return ok(); });
  ASSERT_FALSE(r);
  // After half a reply there is no telling where the next frame starts, so the connection can't be
  // used again. The caller sees the session-down identity, which afcLinkErrorRetryable accepts as
  // worth a retry.
  EXPECT_TRUE(is(r.error(), errSessionDown())) << r.error().text();
  EXPECT_TRUE(d->session().mainConn()->dead());
  d->Close();
}

TEST(DeviceSession, DownloadPoolLendsReusesAndClosesLanes) {
  const std::string big = randomBytes(200'000, 7);
  simSession s(onePhone(), roll(big));
  setenv("LUMENBOX_AFC_DOWNLOAD_LANES", "2", 1);
  auto d = *open();
  EXPECT_EQ(d->downloadConcurrency(), 2);
  auto ctx = Context::background();
  auto a = d->openDownload(ctx);
  auto b = d->openDownload(ctx);
  ASSERT_TRUE(a && b);
  // Both lanes are lent: a third waits until its context ends.
  auto ended = Context::withCancel(ctx);
  // Canceled before the call, so the wait for a free slot ends at once. With a live context this
  // call would block, as the test itself holds both lanes.
  ended.cancel();
  auto c = d->openDownload(ended);
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), errCanceled()));

  auto* df = capability<downloadFromDevice>(a->device);
  ASSERT_NE(df, nullptr);
  std::string got;
  ASSERT_TRUE(df->DownloadFrom(ctx, "/DCIM/101APPLE/IMG_0101.MOV", 100, [&](std::span<const uint8_t> x) -> Result<> {
    got.append(reinterpret_cast<const char*>(x.data()), x.size());
    return ok();
  }));
  EXPECT_EQ(got, big.substr(100));
  auto* view = dynamic_cast<afcView*>(a->device.get());
  ASSERT_NE(view, nullptr);
  // A lent lane reads over a connection of its own, so a download does not occupy the main one.
  EXPECT_NE(view->plane(), d->session().mainConn());
  EXPECT_EQ(view->link(), "usb");

  a->release();
  a->release();  // a second release gives no second slot
  auto again = d->openDownload(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(d->session().downloadPool()->openCount(), 2u);  // the idle lane was reused

  // Closing the session while a lane is lent: its next read fails, and
  // giving it back frees the slot without reopening anything.
  d->Close();
  auto r = capability<downloadFromDevice>(b->device)->DownloadFrom(
      ctx, "/DCIM/101APPLE/IMG_0101.MOV", 0, [](std::span<const uint8_t>) -> Result<> { return ok(); });
  EXPECT_FALSE(r);
  b->release();
  again->release();
  // With the session closed, the freed slots are no use: the call returns the session-down error
  // instead of waiting or dialing the phone.
  auto after = d->openDownload(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), errSessionDown()));
}

TEST(DeviceSession, RootFallsBackWhenThereIsNoDCIM) {
  // The only file lies outside DCIM, so that folder doesn't exist on the phone. The opening still
  // succeeds and only the root changes.
  simSession s(onePhone(), {{"media/Photos/a.jpg", "x"}});
  auto d = open();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*(*d)->Root(Context::background()), "/");
  (*d)->Close();
}

TEST(DeviceSession, AFCRefusedFailsTheOpening) {
  // The fault has no "after" count, so even the first start of the service is refused, and without
  // the main connection there is no session.
  simSession s(onePhone(R"(, "faults": [{"service": "lockdown", "kind": "refuse_start_service",
                                          "service_name": "com.apple.afc"}])"),
               roll("x"));
  auto d = open();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("starting the AFC service failed: ")) << d.error().text();
}

TEST(DeviceSession, UnknownHostIsNotRetried) {
  // The phone is written out in full because phone_state belongs inside "paired", where onePhone's
  // `extra` cannot reach.
  simSession s(fmt::format(R"([{{"UDID": "{}", "device_id": 3, "media_root": "media",
                                 "paired": {{"pair_record_out": "pr.plist", "phone_state": "unknown"}}}}])",
                           kUDID),
               roll("x"));
  auto d = openAFCWithRetry("", 4);
  ASSERT_FALSE(d);
  EXPECT_TRUE(is(d.error(), errUnknownHost())) << d.error().text();
  EXPECT_EQ(classifyError(d.error()).code, "pairing_unknown_host");
  EXPECT_TRUE(d.error().text().starts_with("the iPhone does not recognize this computer: ")) << d.error().text();
  // One refused session although four attempts were allowed: repeating the attempt can't make the
  // phone know this computer.
  EXPECT_EQ(s.sim->events("lockdown.session_refused").size(), 1u);
}

TEST(DeviceSession, RetryingOpenerWaitsGrowingPausesAndKeepsCodedErrors) {
  jumpClock clock;
  // The hooks are shared by all tests in the process, so they are cleared before the test sets its
  // own and again at its end.
  resetBackendHooks();
  std::vector<TimePoint> at;
  // Stands in for one opening attempt and records when it was made, so the pauses can be read off
  // as differences between neighboring entries.
  hooks().openSessionOnce = [&](const std::string&) -> Result<std::shared_ptr<Device>> {
    at.push_back(clock.now());
    // A coded link fault first, then plain time-outs.
    if (at.size() == 1) return fail(withCode("wifi_link_dropped", wrap(errEOF(), "the device did not answer lockdown")));
    return fail(wrap(errTimeout(), "read"));
  };
  std::vector<std::string> notices;
  auto r = openAFCWithRetry("", 4, clock, [&](const std::string& line) { notices.push_back(line); });
  ASSERT_FALSE(r);
  ASSERT_EQ(at.size(), 4u);
  // The pause grows by 300 ms per failed attempt: 300, 600, then 900. Equality can be exact
  // because the clock jumps over each pause instead of sleeping.
  EXPECT_EQ(at[1] - at[0], std::chrono::milliseconds(300));
  EXPECT_EQ(at[2] - at[1], std::chrono::milliseconds(600));
  EXPECT_EQ(at[3] - at[2], std::chrono::milliseconds(900));
  // Four attempts have three pauses between them, and each pause is announced once; the final
  // failure is returned, not announced.
  EXPECT_EQ(notices.size(), 3u);
  // The attempt just before this notice failed with a plain time-out, yet the notice quotes the
  // first attempt's error, because a coded error is kept over later uncoded ones.
  EXPECT_EQ(notices.back(), "opening the device failed (the device did not answer lockdown: EOF), retrying 3/3...");
  EXPECT_EQ(classifyError(r.error()).code, "wifi_link_dropped");  // the coded error stays remembered
  resetBackendHooks();
}

TEST(DeviceSession, RetryingOpenerStopsAtAnErrorNoRetryMends) {
  jumpClock clock;
  resetBackendHooks();
  int calls = 0;
  hooks().openSessionOnce = [&](const std::string&) -> Result<std::shared_ptr<Device>> {
    ++calls;
    return fail(withCode("device_locked", wrapText(errLockdownNoAnswer(), "the phone is most likely locked")));
  };
  auto r = openAFCWithRetry("", 4, clock);
  ASSERT_FALSE(r);
  // Four attempts were allowed, but a locked phone needs its user, so the first failure is
  // returned without a pause.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(classifyError(r.error()).code, "device_locked");
  resetBackendHooks();
}

// A connection has one user at a time: while one task waits on the phone, a
// second task's request is refused instead of mixing its frames in.
TEST(DeviceSession, AConnectionRefusesASecondUser) {
  simSession s(onePhone(R"(, "faults": [{"service": "afc", "request": "ReadDirectory", "path": "/DCIM/102APPLE",
                                        "kind": "stall"}])"),
               roll("x"));
  auto d = open();
  ASSERT_TRUE(d) << d.error().text();
  afcConn conn = (*d)->session().mainConn();
  // Starts out as a success, so the check at the end can only pass if the thread has stored a
  // failure.
  Result<std::vector<std::string>> first = std::vector<std::string>{};
  // Declared after `conn` and `first`, so on any way out of the test the thread is joined before
  // the objects it uses are destroyed.
  std::jthread user([&] { first = conn->readDirNames("/DCIM/102APPLE"); });
  // The stall event shows that the first request has reached the phone and holds the connection.
  // Without this wait, the second request could get in first and succeed.
  ASSERT_TRUE(s.sim->waitForEvent("fault", std::chrono::seconds(20), "stall"));
  auto second = conn->stat("/DCIM");
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), errConnectionInUse())) << second.error().text();
  EXPECT_FALSE(conn->dead());  // the refusal leaves the user's connection alone
  conn->close();               // wakes the stalled user
  // `first` is written by the thread, so it may be read only after the join.
  user.join();
  EXPECT_FALSE(first);
  (*d)->Close();
}

// The table sets link faults, which a new attempt may cure, against refusals that would only
// repeat. Both the error's identity and its code count: "wifi_link_dropped" is enough with any
// text, while an EOF in the text of a rejected pair record changes nothing. Socket errors are
// judged by errno, so ECONNRESET is retried and ENOENT is not.
TEST(DeviceSession, RetryableErrors) {
  struct tc {
    Error err;
    bool want;
  } cases[] = {
      {Error{}, false},
      {wrap(errUnexpectedEOF(), "reading the AFC response header failed"), true},
      {wrap(errTimeout(), "read"), true},
      {socketError("read", ECONNRESET), true},
      {socketError("write", EPIPE), true},
      {newLinkLostError(wrap(errEOF(), "reading the lockdown response length failed")), true},
      {wrapText(errSessionDown(), "the device session is down: x"), true},
      {wrapText(errDeviceNoReport(), "the device did not report the com.apple.afc port"), true},
      {errNoPairRecord(), false},
      {wrap(errPairRecordRejected(), "x EOF"), false},
      {withCode("device_locked", wrapText(errLockdownNoAnswer(), "EOF: the phone is most likely locked")), false},
      {withCode("wifi_data_refused", wrapText(errWifiDataRefused(), "EOF")), false},
      {withCode("wifi_link_dropped", newError("anything")), true},
      // Only identities count: a message that merely reads like a link fault does not.
      {newError("read: i/o timeout, connection reset, EOF"), false},
      {socketError("connect", ENOENT), false},
  };
  for (const auto& c : cases) EXPECT_EQ(afcLinkErrorRetryable(c.err), c.want) << c.err.text();
}

TEST(DeviceSession, SelectorsPickTheRightPhone) {
  simSession s(fmt::format(R"([{{"UDID": "{}", "DeviceName": "Alpha", "device_id": 7, "media_root": "media",
                                 "paired": {{"pair_record_out": "pr.plist"}}}},
                               {{"UDID": "{}", "DeviceName": "Beta", "device_id": 9, "media_root": "media",
                                 "paired": {{"pair_record_out": "pr2.plist"}}}}])",
                           kUDID, kUDID2),
               roll("x"));
  struct tc {
    // Plain small numbers are positions counted from 1, "usbmux:" takes the device_id, and "udid:"
    // takes a fragment from anywhere in the identifier in either case. A bare fragment works too,
    // and an empty filter picks the first phone.
    std::string filter;
    // The expected device_id, 7 for Alpha and 9 for Beta. It differs from the position, so "2"
    // leading to 9 proves that positions and ids aren't mixed up.
    uint64_t want;
  } cases[] = {
      {"", 7}, {"1", 7}, {"2", 9}, {"usbmux:9", 9}, {"udid:3e4f5a", 9}, {"UDID:001a2b", 7}, {"000B1C2D", 9},
  };
  for (const auto& c : cases) {
    auto ls = dialLockdown(c.filter, defaultTargetFinders());
    ASSERT_TRUE(ls) << c.filter << ": " << ls.error().text();
    EXPECT_EQ(ls->dev.DeviceID, c.want) << c.filter;
    ls->ld->close();
  }
  // Well formed, but no phone has this id, which gives the general "no_device" code; a position
  // past the end gets a message with the number of phones instead.
  auto missing = dialLockdown("usbmux:17", defaultTargetFinders());
  ASSERT_FALSE(missing);
  EXPECT_EQ(classifyError(missing.error()).code, "no_device");
  auto range = dialLockdown("5", defaultTargetFinders());
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().text(), "device index 5 is out of range (2 connected)");
}

TEST(DeviceSession, DeviceSummaryReadsTheLockdownValues) {
  simSession s(onePhone(), roll("x"));
  auto list = usbmuxDeviceList();
  // Guards the indexing below: an error or an empty list ends the test here.
  ASSERT_TRUE(list && list->size() == 1);
  deviceSummary sum = readDeviceSummary(Context::background(), (*list)[0]);
  EXPECT_TRUE(sum.Responded);
  EXPECT_EQ(sum.Name, "Alpha");
  // The scenario sets no model, so this is the simulator's own default, read from the phone.
  EXPECT_EQ(sum.Model, "iPhone14,2");
  EXPECT_EQ(sum.UDID, kUDID);
  EXPECT_FALSE(sum.NeedsPairing);  // the multiplexer holds its record
}

}  // namespace
}  // namespace lumen

namespace lumen {
namespace {

// Every extra connection stalls on its health check: each is closed after 5 s
// on the clock (under the task still holding it), the bulk connection is
// missing and listings run on the main connection alone.
TEST(DeviceSessionHealth, SilentExtraConnectionsAreClosedAndSkipped) {
  // The stall is bound to a query for "/", which the health check sends on a new extra connection.
  // The main connection opens without being held up by it.
  simSession s(onePhone(R"(, "faults": [{"service": "afc", "request": "GetFileInfo", "path": "/", "kind": "stall"}])"),
               roll("x"));
  fakeClock clock;
  // Each stalled health check's 5 s runs out as soon as it is waited for.
  Result<std::shared_ptr<afcDevice>> dev = fail(Error());
  // A fake clock stands still by itself, so the call would wait forever on the silent phone; the
  // helper moves time on while the call runs.
  testing::runMovingClock(clock, kLaneHealthTimeout,
                          [&] { dev = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders(), clock); });
  ASSERT_TRUE(dev) << dev.error().text();
  auto d = *dev;
  EXPECT_TRUE(d->bulkNeedsReplace());
  Result<std::vector<DirEntry>> entries = fail(Error());
  // Time has to be moved again here, because the lanes are opened by this first listing and each
  // new one stalls on its own check.
  testing::runMovingClock(clock, kLaneHealthTimeout,
                          [&] { entries = d->ListDir(Context::background(), "/DCIM/102APPLE"); });
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_EQ(entries->size(), 60u);
  EXPECT_EQ(d->session().extraLaneCount(), 0u);
  d->Close();
}

// The phone refuses every further file service: the bulk connection is
// missing from the start, and asking for it twice within 5 s tries nothing;
// after 5 s it is tried once more.
TEST(DeviceSessionHealth, BulkReopenAtMostEveryFiveSeconds) {
  // "after": 1 lets the first start through, which the main connection uses, and refuses the later
  // ones. So the opening succeeds and only the bulk connection is missing.
  simSession s(onePhone(R"(, "faults": [{"service": "lockdown", "kind": "refuse_start_service",
                                          "service_name": "com.apple.afc", "after": 1}])"),
               roll("x"));
  fakeClock clock;
  auto dev = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders(), clock);
  ASSERT_TRUE(dev) << dev.error().text();
  auto d = *dev;
  EXPECT_TRUE(d->bulkNeedsReplace());
  // Taken after the opening, so the refused attempt made there is already included and the checks
  // below count new attempts only.
  size_t starts = s.sim->events("lockdown.start_service").size();
  EXPECT_EQ(d->bulkView(), nullptr);
  EXPECT_EQ(d->bulkView(), nullptr);
  EXPECT_EQ(s.sim->events("lockdown.start_service").size(), starts);
  // Exactly 5 s is enough: the limit itself already allows the next attempt.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(d->bulkView(), nullptr);
  // The attempt is counted although it is refused and bulkView still returns null.
  EXPECT_EQ(s.sim->events("lockdown.start_service").size(), starts + 1);
  d->Close();
}

}  // namespace
}  // namespace lumen
