// The device session and the import runner through the API against the
// simulated phone: connect, pair, disconnect, an import of a roll with Live
// Photos and edits compared byte for byte, cancelling while scanning and
// while copying, a refused second start, a disconnect during an import, a
// switch to a phone that fails half-way, and the Wi-Fi sync switch.
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../library/sim_device.h"
#include "backup/dest_lock.h"
#include "bus_watch.h"
#include "discovery/device.h"
#include "discovery/devicescan.h"
#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/statefile.h"
#include "service/device_session.h"
#include "service/import_runner.h"
#include "service_fixture.h"
#include "sim_process.h"
#include "worker/worker.h"

namespace lumen {
namespace {

using namespace svctest;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;
namespace fs = std::filesystem;

// Drives the session service from outside with curl and JSON, while the waits and many checks look
// at the same Server in-process, through its import record, bus, state and worker. A test that
// needs a phone starts the simulator first and builds liveApi after it, so that on the way out the
// server stops before the phone goes away. An import request is answered once the job has started,
// not when it ends, so tests then wait for the runner's record to reach the state they need. Hooks
// and event subscriptions are likewise set up before the request they are meant to observe.
constexpr const char* kPhoneA = "00008110-000A11BB22CC3301";
constexpr const char* kPhoneB = "00008110-000B11BB22CC3302";

// Text that does not parse gives a discarded value and not an exception; is_object() is false for
// it.
nlohmann::json jsonOf(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// A Server with a running device worker, its routes served on loopback.
class liveApi {
 public:
  // `setup` fills the Server's seams before it serves.
  explicit liveApi(const std::function<void(Server&)>& setup = nullptr) {
    ::setenv("DROVELIN_SETTINGS", (dir / "settings.json").c_str(), 1);
    server = std::make_shared<Server>(kToken, startWorker(), Filter{}, Settings{});
    buildRoutes(*server);
    if (setup) setup(*server);
    httpServerConfig cfg;
    cfg.ioThreads = 2;
    // Both handlers hold the Server by shared pointer, so it lives as long as the HTTP server can
    // call them.
    http = std::make_unique<httpServer>(
        httpApp{[s = server](std::string_view m, std::string_view p) { return s->router().bodyLimitFor(m, p); },
                [s = server](Request& req, ResponseWriter& w) { s->serveHTTP(req, w); }},
        cfg);
    // Port 0 lets the system pick a free port, which is why the address is read only after listen.
    EXPECT_TRUE(http->listen("127.0.0.1", 0).has_value());
    base = "http://" + http->address();
    serving = std::jthread([this] { (void)http->serve(); });
  }
  // The order matters. Closing the HTTP server lets serve() return so the thread can be joined,
  // and with it gone no request can start another import. The runner is then stopped and waited
  // for while the worker it copies through is still running, and the worker goes last.
  ~liveApi() {
    http->close();
    if (serving.joinable()) serving.join();
    http.reset();
    importRunnerOf(*server).stopAndWait();
    server->worker->stop();
    ::unsetenv("DROVELIN_SETTINGS");
  }
  // A path that already has a query gets the token with "&": "/api/records?limit=1000" becomes
  // "/api/records?limit=1000&t=...".
  std::string url(const std::string& path) const {
    return base + path + (path.find('?') == std::string::npos ? "?t=" : "&t=") + kToken;
  }
  // POST with a JSON body; the answer and its status.
  std::pair<int, nlohmann::json> post(const std::string& path, const std::string& body) {
    // curl uses the last value of a repeated switch, so these 120 seconds replace the 20 that the
    // helper puts first. The status is written on a line of its own after the body.
    auto r = curl(dir.path(), {"--max-time", "120", "-X", "POST", "-d", body, "-w", "\n%{http_code}", url(path)});
    // The body may hold line breaks itself, so the last one in the output is the separator.
    // Without any, no status was printed and the result is -1.
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {-1, nullptr};
    return {std::atoi(r.out.c_str() + nl + 1), jsonOf(r.out.substr(0, nl))};
  }
  // The status is dropped here; a test that expects a refusal reads "code" from the body.
  nlohmann::json get(const std::string& path) { return jsonOf(curl(dir.path(), {url(path)}).out); }

  // Waits until the import's record satisfies `pred` (at most a minute),
  // looking at it again whenever the runner publishes on the bus.
  nlohmann::json waitImport(const std::function<bool(const nlohmann::json&)>& pred) {
    busWatch watch(server->bus);
    nlohmann::json j;
    if (watch.until(
            [&] {
              // The record is read in-process, so waiting sends no requests of its own. It ends up
              // as plain json, the type the predicates take.
              j = nlohmann::ordered_json(importRunnerOf(*server).snapshot());
              return pred(j);
            },
            std::chrono::seconds(60)))
      return j;
    // A timeout marks the test as failed but still returns the last record seen, so the caller's
    // own messages can show it.
    ADD_FAILURE() << "the import never reached the state: " << j.dump();
    return j;
  }
  // A missing "running" counts as still running, and a result must be there too, so a record of a
  // runner that has not started anything is not taken for a finished job.
  nlohmann::json waitDone() {
    return waitImport([](const nlohmann::json& j) { return !j.value("running", true) && j.contains("result"); });
  }

  // Members are destroyed in reverse order, so the folder is removed only after the HTTP server
  // and this object's hold on the Server are gone.
  tempDir dir;
  std::shared_ptr<Server> server;
  std::unique_ptr<httpServer> http;
  std::string base;
  std::jthread serving;
};

// Doubled braces are literal ones for fmt. `extra` is pasted in as ready-made key and value text,
// without escaping. The media folder is named after the UDID, so two phones in one scenario keep
// separate rolls, and buildRollHere must be given that same "media-" name.
std::string phoneJSON(const char* udid, const char* name, const std::string& extra) {
  return fmt::format(R"({{"UDID": "{}", "DeviceName": "{}", "media_root": "media-{}", {}}})", udid, name, udid, extra);
}

// Joins the phones into one scenario and makes the new simulator the one in use before returning
// it. The caller owns it and has to keep it alive for as long as the server may talk to the phone.
std::unique_ptr<SimPhone> startSim(const std::vector<std::string>& phones) {
  SimOptions o;
  std::string list;
  for (const auto& p : phones) list += (list.empty() ? "" : ", ") + p;
  o.scenario = R"({"phones": [)" + list + "]}";
  auto sim = std::make_unique<SimPhone>(std::move(o));
  useSimPhone(*sim);
  return sim;
}

// Every regular file under `dir` but the journal: contents by name.
std::multimap<std::string, std::string> localFiles(const std::string& dir) {
  // A multimap, because files in different folders may have the same name.
  std::multimap<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The journal is written by the import itself and has no counterpart on the phone.
    if (!e.is_regular_file() || e.path().filename() == ".drovelin.json") continue;
    out.emplace(e.path().filename().string(), readFile(e.path().string()));
  }
  return out;
}

// Compares contents and ignores names, so the check does not depend on the folder or file name the
// layout gave the copy.
bool holdsCopy(const std::multimap<std::string, std::string>& local, const std::string& content) {
  for (const auto& [name, data] : local) {
    if (data == content) return true;
  }
  return false;
}

// The device list of the API from the multiplexer, with Wi-Fi browsing off
// so that nothing goes out on the real network.
class deviceListWorld {
 public:
  // The simulator is started first, then the discovery hooks are installed, and only then is the
  // fast listing wrapped, because the wrapper has to keep the installed function to call it. The
  // wrapper refers to this object, so a test declares it before its liveApi. The earlier Wi-Fi
  // setting is kept for the destructor to put back.
  explicit deviceListWorld(const std::vector<std::string>& phones) : sim(startSim(phones)) {
    installDiscoveryHooks();
    wifiWas = setWifiDiscovery(false);
    auto fast = hooks().listDevicesFast;
    hooks().listDevicesFast = [this, fast]() {
      fastLists++;
      return fast();
    };
  }
  ~deviceListWorld() { setWifiDiscovery(wifiWas); }

  std::unique_ptr<SimPhone> sim;
  // Atomic because the hook can count on a server thread while the test reads.
  std::atomic<int> fastLists{0};
  bool wifiWas = true;
};

TEST(SessionSim, DeviceListAnswersEveryKey) {
  deviceListWorld world({phoneJSON(kPhoneA, "Anna", R"("paired": {})"), phoneJSON(kPhoneB, "Bert", R"("paired": {})")});
  liveApi api;
  auto list = api.get("/api/devices");
  ASSERT_TRUE(list.is_object()) << list.dump();
  // A set, so the order in which the phones are listed does not matter.
  std::set<std::string> serials;
  for (const auto& d : list.value("devices", nlohmann::json::array())) serials.insert(d.value("serialNumber", ""));
  EXPECT_EQ(serials, (std::set<std::string>{kPhoneA, kPhoneB})) << list.dump();
  EXPECT_GE(list.value("rev", 0), 1);
  EXPECT_EQ(list.value("channel", ""), "usbmuxd");
  // The default "x" makes a missing key fail here; an empty default could hide it if the path were
  // empty too.
  EXPECT_EQ(list.value("logPath", "x"), DebugPath());
  EXPECT_EQ(list.value("eventsPath", "x"), EventsPath());
  // Flags and the diagnosis appear only when they have something to say.
  for (const char* key : {"stale", "usbUnregistered", "wifiLinkLocal", "diagnosis", "diagnosisText"}) {
    EXPECT_FALSE(list.contains(key)) << key << " in " << list.dump();
  }

  // Only "1" forces a fresh list; other values take the snapshot at hand
  // while it is fresh.
  int before = world.fastLists.load();
  auto forced = api.get("/api/devices?refresh=1");
  EXPECT_GT(forced.value("rev", 0), list.value("rev", 0));
  EXPECT_EQ(world.fastLists.load(), before + 1);
  auto asked = std::chrono::steady_clock::now();
  auto unforced = api.get("/api/devices?refresh=true");
  EXPECT_EQ(unforced.value("devices", nlohmann::json()).size(), 2u);
  // On a slow machine the snapshot can expire before the answer is in, and listing again would
  // then be correct. The count is therefore checked only when the whole request took less than the
  // fresh time.
  if (std::chrono::steady_clock::now() - asked < kSnapshotFresh) {
    EXPECT_EQ(world.fastLists.load(), before + 1);
  }
}

TEST(SessionSim, DeviceListFailureAnswers500) {
  deviceListWorld world({phoneJSON(kPhoneA, "Anna", R"("paired": {})")});
  // The fast and the full listing both fail, so neither can stand in for the other and the error
  // has to reach the client, with its text unchanged.
  hooks().listDevicesFast = []() -> Result<std::vector<DeviceInfo>> {
    return fail(newError("the multiplexer is not running"));
  };
  hooks().listDevicesFull = []() -> Result<deviceRowsHeard> {
    return fail(newError("the multiplexer is not running"));
  };
  liveApi api;
  auto r = curl(api.dir.path(), {"-w", "\n%{http_code}", api.url("/api/devices")});
  auto nl = r.out.rfind('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.out.substr(nl + 1), "500");
  EXPECT_EQ(jsonOf(r.out.substr(0, nl)).value("error", ""), "the multiplexer is not running") << r.out;
}

// Follows one phone through a whole session. The later steps build on the earlier ones: the second
// import needs the files and journal of the first, and the refused import at the end needs the
// disconnect before it.
TEST(SessionSim, ConnectImportRecordsDisconnect) {
  auto sim = startSim({phoneJSON(kPhoneA, "Anna", R"("paired": {"pair_record_out": "pa.plist"})")});
  std::string manifestText = sim->buildRollHere(std::string("media-") + kPhoneA,
                                                {"--files", "14", "--live-pairs", "2", "--edits", "2", "--small"});
  liveApi api;
  auto [st, conn] = api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA));
  ASSERT_EQ(st, 200) << conn.dump();
  EXPECT_EQ(conn["device"].value("friendlyName", ""), "Anna");
  std::string root = conn.value("root", "x");
  // The defaults differ, so the check also fails when both keys are missing.
  EXPECT_EQ(conn.value("path", "y"), root);
  EXPECT_TRUE(api.server->stateSnapshot()["connected"].get<bool>());

  // Connecting again to the same phone answers at once as connected.
  auto again = api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", conn["device"].value("pnpId", "")));
  EXPECT_EQ(again.first, 200);

  std::string dest = api.dir / "Photos";
  auto [ist, started] = api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}", "layout": "month"}})", dest));
  ASSERT_EQ(ist, 200) << started.dump();
  // With "all" the files are not known yet, so the job starts by scanning the phone.
  EXPECT_TRUE(started.value("scanning", false));
  auto done = api.waitDone();
  auto result = done["result"];
  EXPECT_EQ(result.value("failed", -1), 0) << done.dump();
  EXPECT_FALSE(result.value("cancelled", true));
  EXPECT_GT(result.value("copied", 0), 14);  // edited renderings and adjustments come along
  EXPECT_EQ(done.value("done", 0), done.value("total", -1));
  EXPECT_EQ(done.value("doneBytes", 0), done.value("totalBytes", -1));
  // The destination given with the import is also stored in the settings.
  EXPECT_EQ(api.server->settingsCopy().Dest, dest);

  // Byte for byte: every file of the roll, every Live Photo clip and every
  // edited rendering has its copy.
  auto manifest = jsonOf(manifestText);
  auto local = localFiles(dest);
  std::string media = sim->path(std::string("media-") + kPhoneA);
  int checked = 0, live = 0, edited = 0;
  for (const auto& f : manifest["files"]) {
    // Manifest paths are relative to the phone's media folder, so the original is read straight
    // from the simulator's disk.
    std::string want = readFile(media + "/" + f.value("path", ""));
    EXPECT_TRUE(holdsCopy(local, want)) << f.value("path", "");
    checked++;
    if (f.contains("live_pair")) live++;
    // Only an entry whose "edited" is an object names a rendering that can be compared.
    if (f.contains("edited") && f["edited"].is_object()) {
      EXPECT_TRUE(holdsCopy(local, readFile(media + "/" + f["edited"].value("path", "")))) << f.dump();
      edited++;
    }
  }
  EXPECT_GE(checked, 14);
  // Both halves of a Live Photo carry "live_pair", so two pairs give four entries.
  EXPECT_GE(live, 4);
  EXPECT_GE(edited, 1);

  // The records list what was copied.
  auto records = api.get("/api/records?limit=1000");
  EXPECT_EQ(records.value("dest", ""), dest);
  EXPECT_EQ(records.value("total", 0), result.value("copied", -1));

  // A second import skips everything.
  ASSERT_EQ(api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest)).first, 200);
  auto second = api.waitDone();
  EXPECT_EQ(second["result"].value("copied", -1), 0) << second.dump();
  // What the first run copied is exactly what the second skips, edited renderings and clips
  // included.
  EXPECT_EQ(second["result"].value("skipped", 0), result.value("copied", -1));

  auto [dst, dbody] = api.post("/api/disconnect", "");
  EXPECT_EQ(dst, 200);
  EXPECT_TRUE(dbody.value("ok", false));
  EXPECT_FALSE(api.server->stateSnapshot()["connected"].get<bool>());
  // The state above is what clients see; this checks that the worker has let go of the phone as
  // well.
  EXPECT_EQ(api.server->worker->main().device(), nullptr);
  EXPECT_EQ(api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest)).first, 409);
  // Nothing connected: still ok.
  EXPECT_EQ(api.post("/api/disconnect", "").first, 200);
}

TEST(SessionSim, ImportRequestErrors) {
  auto sim = startSim({phoneJSON(kPhoneA, "Anna", R"("paired": {"pair_record_out": "pa.plist"})")});
  sim->buildRollHere(std::string("media-") + kPhoneA, {"--files", "4", "--small"});
  liveApi api;
  std::string dest = api.dir / "Photos";
  // Sent before any connect: the request is complete, so the missing phone is the only reason to
  // refuse it. The cases below run with a phone connected, so that their own errors show.
  EXPECT_EQ(api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest)).second.value("code", ""),
            "not_connected");
  ASSERT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
  struct reqCase {
    std::string body;
    int status;
    const char* code;
  };
  const std::vector<reqCase> cases = {
      {R"({"all": true, "dest": "  "})", 400, "no_dest"},
      {fmt::format(R"({{"dest": "{}"}})", dest), 400, "nothing_selected"},
      {fmt::format(R"({{"ids": ["/DCIM/none.JPG"], "dest": "{}"}})", dest), 400, "stale_selection"},
      {fmt::format(R"({{"all": true, "dest": "{}", "layout": "weekly"}})", dest), 400, ""},
      {"{", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto [st, body] = api.post("/api/import", c.body);
    EXPECT_EQ(st, c.status) << c.body << " " << body.dump();
    // An error without a code reads as "", which is what the row with the unknown layout expects.
    EXPECT_EQ(body.value("code", ""), c.code) << c.body;
  }
}

// An import by ids takes its files from the server's listing, so the roll has to be registered
// there first. The test scans through the worker and fills the listing itself, without going
// through a browse request.
TEST(SessionSim, ImportByIdsBringsTheLivePhotoPartner) {
  auto sim = startSim({phoneJSON(kPhoneA, "Anna", R"("paired": {"pair_record_out": "pa.plist"})")});
  std::string manifestText =
      sim->buildRollHere(std::string("media-") + kPhoneA, {"--files", "6", "--live-pairs", "1", "--small"});
  liveApi api;
  ASSERT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
  // Register the roll as a listing would.
  auto files = api.server->worker ? workerDevice(api.server->worker).Scan(Context::background(), "", Filter{}, nullptr)
                                  : Result<std::vector<MediaFile>>{};
  ASSERT_TRUE(files) << files.error().text();
  std::string still, clip;
  auto manifest = jsonOf(manifestText);
  for (const auto& f : manifest["files"]) {
    if (f.contains("live_pair") && f.value("kind", "") == "photo") {
      // Ids on the device start with a slash, while manifest paths do not.
      still = "/" + f.value("path", "");
      clip = "/" + f.value("live_pair", "");
    }
  }
  ASSERT_FALSE(still.empty());
  {
    // Request threads use the listing too, so it is changed under the server's lock.
    std::unique_lock l(api.server->mu);
    for (const auto& f : *files) api.server->listing.byID[f.ID] = f;
  }
  std::string dest = api.dir / "Photos";
  // One id is known and one is not. The unknown one is passed over and the job goes ahead; a
  // request whose only id is unknown is refused as stale, as ImportRequestErrors shows.
  auto [st, body] = api.post("/api/import", fmt::format(R"({{"ids": ["{}", "/DCIM/gone.JPG"], "dest": "{}"}})", still, dest));
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_FALSE(body.value("scanning", true));
  auto done = api.waitDone();
  // Only the still was asked for, so the second copy is its clip.
  EXPECT_EQ(done["result"].value("copied", 0), 2) << done.dump();
  auto local = localFiles(dest);
  std::string media = sim->path(std::string("media-") + kPhoneA);
  EXPECT_TRUE(holdsCopy(local, readFile(media + still)));
  EXPECT_TRUE(holdsCopy(local, readFile(media + clip)));
}

// No phone is connected here, yet the errors are about the destination, the files or the layout,
// so these inputs are checked before the connection. The first case lacks both a destination and
// files and gets "no_dest", which fixes the order of those two checks.
TEST(SessionSim, InProcessStartChecksItsInputsFirst) {
  liveApi api;
  MediaFile f;
  f.ID = f.DevPath = "/DCIM/100APPLE/IMG_0001.JPG";
  f.Name = "IMG_0001.JPG";
  f.Size = 10;
  struct startCase {
    const char* name;
    std::string dest;
    std::string layout;
    std::vector<MediaFile> files;
    const char* code;  // "" for an uncoded error
  };
  std::string dest = api.dir / "Photos";
  const std::vector<startCase> cases = {
      {"no destination and no files", "", "month", {}, "no_dest"},
      {"blank destination", "   ", "month", {f}, "no_dest"},
      {"no files", dest, "month", {}, "nothing_selected"},
      {"a stored layout that cannot be read", dest, "weekly", {f}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destination and layout come from the stored settings on this path, so each case writes them
    // there before the call.
    api.server->updateSettings([&](Settings& s) {
      s.Dest = c.dest;
      s.Layout = c.layout;
      return true;
    });
    Error err = importFiles(*api.server, c.files, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(classifyError(err).code, c.code) << err.text();
    EXPECT_FALSE(importRunnerOf(*api.server).snapshot().Running);
  }
}

TEST(SessionSim, AnEmptyPhoneEndsTheJobWithNoMedia) {
  auto sim = startSim({phoneJSON(kPhoneA, "Anna", R"("paired": {"pair_record_out": "pa.plist"})")});
  sim->buildRollHere(std::string("media-") + kPhoneA, {"--files", "0", "--small"});
  liveApi api;
  ASSERT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
  // Subscribed before the start, so the end of a very short job cannot be missed.
  auto events = api.server->bus.subscribe();
  // The start is accepted, because only the scan can find out that the phone is empty. The failure
  // then shows up in the job's result.
  ASSERT_EQ(api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", api.dir / "Photos")).first, 200);
  auto done = api.waitDone();
  auto result = done["result"];
  // Finding nothing counts as one failure, so the job does not look like a successful import of
  // zero files.
  EXPECT_EQ(result.value("failed", 0), 1) << done.dump();
  EXPECT_EQ(result.value("code", ""), "no_media");
  EXPECT_EQ(result.value("errors", nlohmann::json::array()), nlohmann::json::array({"no photos or videos found"}));
  EXPECT_NE(importRunnerOf(*api.server).snapshot().FinishedAt, sysTime{});
  // The end is published: a "progress" event carries the finished record.
  nlohmann::json last;
  sseEvent ev;
  // Earlier "progress" events come without a result and are overwritten until the final one
  // arrives. The loop gives up when no event comes for 30 seconds.
  while (!last.contains("result") &&
         events->pop(Context::background(), std::chrono::seconds(30), ev) == eventQueue::popped::event) {
    if (ev.name == "progress") last = jsonOf(ev.data);
  }
  api.server->bus.unsubscribe(events);
  ASSERT_TRUE(last.contains("result")) << last.dump();
  EXPECT_FALSE(last.value("running", true));
  EXPECT_EQ(last["result"].value("code", ""), "no_media");
}

// A slow phone with a few large files, so that copying takes seconds;
// `faults` is a JSON list.
std::unique_ptr<SimPhone> slowSim(const std::string& faults = "[]") {
  // `faults` goes into the scenario as it is, so it has to be a complete JSON list; the default
  // "[]" means no faults.
  auto sim = startSim({phoneJSON(
      kPhoneA, "Anna",
      fmt::format(R"("paired": {{"pair_record_out": "pa.plist"}}, "shaping": {{"bandwidth": 8000000, "latency_ms": 1}},
                     "faults": {})",
                  faults))});
  sim->buildRollHere(std::string("media-") + kPhoneA,
                     {"--files", "6", "--small", "--large-mb", "12", "--large-count", "3"});
  return sim;
}

TEST(SessionSim, CancelWhileCopyingAndASecondStartIsRefused) {
  auto sim = slowSim();
  liveApi api;
  ASSERT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
  std::string dest = api.dir / "Photos";
  ASSERT_EQ(api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest)).first, 200);
  // The first copied bytes show that the scan is over, so the cancel below lands in the copying
  // phase.
  api.waitImport([](const nlohmann::json& j) { return j.value("doneBytes", 0) > 0; });
  // The second request names the same destination, which the running job holds, but is told
  // "import_running" and not "dest_busy": the running job is what the client hears about.
  auto [st, refused] = api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest));
  EXPECT_EQ(st, 409);
  EXPECT_EQ(refused.value("code", ""), "import_running");
  EXPECT_TRUE(importRunnerOf(*api.server).snapshot().Running);  // untouched
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api.post("/api/import/cancel", "").first, 200);
  auto done = api.waitDone();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(done["result"].value("cancelled", false)) << done.dump();
  EXPECT_LT(done["result"].value("copied", 0), done["result"].value("total", 0));
  EXPECT_EQ(done.value("phase", ""), "copying");
  // The record keeps what the job had done when it was cancelled.
  EXPECT_GT(done.value("doneBytes", 0), 0);
  // A file broken off by the cancel counts as neither copied nor failed. The destination was new,
  // so there are no skipped files to add either.
  EXPECT_EQ(done.value("done", -1), done["result"].value("copied", 0) + done["result"].value("failed", 0));
}

// A destination that another run holds (a command-line backup, another
// window) is refused before anything starts; once it is free, the import runs.
TEST(SessionSim, ADestinationAnotherRunHoldsIsRefused) {
  auto sim = slowSim();
  liveApi api;
  ASSERT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
  std::string dest = api.dir / "Photos";
  // The lock is taken before any import has made the folder, so the test makes it.
  ASSERT_TRUE(makeDirs(dest));
  {
    // The lock is held until the end of this block; the import after it can only start because it
    // has been released.
    auto other = lockDestination(dest);
    ASSERT_TRUE(other);
    auto [st, refused] = api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest));
    EXPECT_EQ(st, 409);
    EXPECT_EQ(refused.value("code", ""), "dest_busy") << refused.dump();
    EXPECT_FALSE(importRunnerOf(*api.server).snapshot().Running);
  }
  ASSERT_EQ(api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest)).first, 200);
  // While the import runs, the destination is held.
  api.waitImport([](const nlohmann::json& j) { return j.value("doneBytes", 0) > 0; });
  // Trying to take the lock from here fails with the busy error, which shows that the runner keeps
  // the destination for the whole copy and not just while it starts.
  EXPECT_TRUE(is(lockDestination(dest).error(), errDestinationBusy()));
  importRunnerOf(*api.server).stop();
  api.waitDone();
}

TEST(SessionSim, CancelWhileScanning) {
  // Every folder listing of the scan takes seconds, so the cancel lands in it.
  auto sim = slowSim(R"([{"service": "afc", "kind": "stall", "request": "ReadDirectory", "delay_ms": 2000}])");
  liveApi api;
  ASSERT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
  std::string dest = api.dir / "Photos";
  auto [st, body] = api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest));
  ASSERT_EQ(st, 200);
  EXPECT_TRUE(body.value("scanning", false));
  EXPECT_EQ(importRunnerOf(*api.server).snapshot().Phase, "scanning");
  // Stopping is only a request, so the result is read after waitDone has seen the job end.
  importRunnerOf(*api.server).stop();
  auto done = api.waitDone();
  auto result = done["result"];
  EXPECT_TRUE(result.value("cancelled", false)) << done.dump();
  EXPECT_EQ(result.value("copied", -1), 0);
  // No file list existed yet, so the total stays 0, and the phase keeps the name of the step in
  // which the job was stopped.
  EXPECT_EQ(result.value("total", -1), 0);
  EXPECT_EQ(done.value("phase", ""), "scanning");
}

TEST(SessionSim, DisconnectStopsTheImportAfterItsJournalIsSaved) {
  auto sim = slowSim();
  liveApi api;
  ASSERT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
  std::string dest = api.dir / "Photos";
  ASSERT_EQ(api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest)).first, 200);
  // Wait until a few files are copied, so the journal has something to save.
  api.waitImport([](const nlohmann::json& j) { return j.value("done", 0) >= 3 && j.value("doneBytes", 0) > 0; });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api.post("/api/disconnect", "").first, 200);
  auto took = std::chrono::steady_clock::now() - t0;
  // Read directly after the answer and without waiting, because the rule under test is that
  // disconnect answers only once the import has ended.
  auto prog = importRunnerOf(*api.server).snapshot();
  EXPECT_FALSE(prog.Running);  // ended before the answer
  ASSERT_TRUE(prog.Result.has_value());
  EXPECT_TRUE(prog.Result->Cancelled);
  // Everything the run copied is in the journal file on disk.
  auto journal = jsonOf(readFile(dest + "/.drovelin.json"));
  ASSERT_TRUE(journal.is_object());
  // The journal has one entry for each copied file, so its size has to equal the count in the
  // result.
  EXPECT_EQ(static_cast<int>(journal.size()), prog.Result->Copied);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(api.server->stateSnapshot()["connected"].get<bool>());
}

// A device whose browse root cannot be found: everything else is the phone's.
class rootlessDevice final : public Device {
 public:
  // Shares ownership of the real device and passes Close on to it, so the phone's connection is
  // still closed properly when a connect is given up.
  explicit rootlessDevice(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  void Close() override { d_->Close(); }
  Result<WallTime> DirStamp(const Context& c, const std::string& p) override { return d_->DirStamp(c, p); }
  Result<> Download(const Context& c, const std::string& p, const byteSink& s) override { return d_->Download(c, p, s); }
  DeviceInfo Info() override { return d_->Info(); }
  Result<std::vector<DirEntry>> ListDir(const Context& c, const std::string& p) override { return d_->ListDir(c, p); }
  Result<int> ListDirStream(const Context& c, const std::string& p, int o, int l, const entrySink& s) override {
    return d_->ListDirStream(c, p, o, l, s);
  }
  // Fails without asking the phone, so opening the device succeeds and the connect breaks at a
  // later step, after the old session has been given up.
  Result<std::string> Root(const Context&) override { return fail(newError("the browse root cannot be read")); }
  Result<std::vector<MediaFile>> Scan(const Context& c, const std::string& s, const Filter& f,
                                      const ScanProgress& p) override {
    return d_->Scan(c, s, f, p);
  }
  Result<Bytes> Thumbnail(const Context& c, const std::string& p) override { return d_->Thumbnail(c, p); }

 private:
  std::shared_ptr<Device> d_;
};

TEST(SessionSim, ASwitchThatFailsHalfWayDropsThePreviousPhone) {
  auto sim = startSim({phoneJSON(kPhoneA, "Anna", R"("paired": {"pair_record_out": "pa.plist"})"),
                       phoneJSON(kPhoneB, "Bert", R"("paired": {"pair_record_out": "pb.plist"})")});
  auto manifest = jsonOf(sim->buildRollHere(std::string("media-") + kPhoneA, {"--files", "4", "--small"}));
  sim->buildRollHere(std::string("media-") + kPhoneB, {"--files", "4", "--small"});
  ASSERT_FALSE(manifest["files"].empty());
  std::string annasFile = "/" + manifest["files"][0].value("path", "");
  // Cuts off the file name: "/DCIM/100APPLE/IMG_0001.JPG" would give "/DCIM/100APPLE".
  std::string annasFolder = annasFile.substr(0, annasFile.rfind('/'));
  // The original hook is copied first, because the replacement calls it to open the real phone.
  auto realOpen = hooks().openDevice;
  hooks().openDevice = [realOpen](const std::string& id) -> Result<std::shared_ptr<Device>> {
    auto d = realOpen(id);
    // Only Bert's phone is wrapped. An open that fails is returned as it is, and Anna connects
    // normally before and after the failed switch.
    if (d && id == kPhoneB) return std::shared_ptr<Device>(std::make_shared<rootlessDevice>(*d));
    return d;
  };
  liveApi api;
  ASSERT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
  // Anna's folder is listed, so her files are registered under her session.
  auto browsed = api.get("/api/browse?path=" + annasFolder);
  ASSERT_TRUE(browsed.is_object()) << browsed.dump();
  const std::string annasIds = fmt::format(R"({{"ids": ["{}"]}})", annasFile);
  // Confirms that Anna's file is known now; without this, the 0 after the switch would prove
  // nothing.
  ASSERT_EQ(api.post("/api/marks", annasIds).second.value("known", -1), 1);
  // Subscribed after Anna's connect, so a "state" event found later comes from the failed switch
  // and not from her session.
  auto events = api.server->bus.subscribe();
  auto [st, body] = api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneB));
  EXPECT_EQ(st, 502);
  EXPECT_EQ(body.value("error", ""), "the browse root cannot be read");
  auto state = api.server->stateSnapshot();
  EXPECT_FALSE(state["connected"].get<bool>());
  EXPECT_EQ(state["root"], "");
  EXPECT_EQ(state["device"].value("friendlyName", ""), "");
  // Nothing of Anna's session is served under Bert's device: her folder,
  // her registered files and an import of them are all refused.
  EXPECT_EQ(api.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", api.dir / "P")).first, 409);
  EXPECT_EQ(api.post("/api/import", fmt::format(R"({{"ids": ["{}"], "dest": "{}"}})", annasFile, api.dir / "P")).first,
            409);
  EXPECT_EQ(api.get("/api/browse?path=" + annasFolder).value("code", ""), "not_connected");
  EXPECT_EQ(api.post("/api/marks", annasIds).second.value("known", -1), 0);
  bool published = false;
  sseEvent ev;
  // No waiting here: the event has to be in the queue by the time the connect request was
  // answered.
  while (events->pop(Context::background(), std::chrono::milliseconds(0), ev) == eventQueue::popped::event) {
    if (ev.name == "state") published = true;
  }
  EXPECT_TRUE(published);
  api.server->bus.unsubscribe(events);
  // A good phone can be connected afterwards.
  EXPECT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
}

// The counterpart of the half-way failure above. This phone cannot be opened at all, so the switch
// never gets far enough to touch the session in use.
TEST(SessionSim, ConnectToAnUnknownPhoneKeepsTheCurrentOne) {
  auto sim = startSim({phoneJSON(kPhoneA, "Anna", R"("paired": {"pair_record_out": "pa.plist"})")});
  sim->buildRollHere(std::string("media-") + kPhoneA, {"--files", "4", "--small"});
  liveApi api;
  ASSERT_EQ(api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA)).first, 200);
  auto [st, body] = api.post("/api/connect", R"({"device": "00008110-00FFFFFFFFFFFF99"})");
  EXPECT_EQ(st, 502) << body.dump();
  EXPECT_TRUE(api.server->stateSnapshot()["connected"].get<bool>());
  EXPECT_EQ(api.server->stateSnapshot()["device"].value("friendlyName", ""), "Anna");
}

// Each case gets a new phone that is not paired, so the first connect always fails with
// "pairing_required". The script lists the phone's answers to the pairing attempts in order. In
// the pending case one request to the API is enough: it carries on past the first answer until the
// phone accepts.
TEST(SessionSim, PairPendingAcceptedAndRefused) {
  struct pairCase {
    const char* name;
    const char* script;
    int status;
    const char* code;  // "" on success
  };
  const std::vector<pairCase> cases = {
      {"accepted", R"(["success"])", 200, ""},
      {"pending then accepted", R"(["PairingDialogResponsePending", "success"])", 200, ""},
      {"refused", R"(["UserDeniedPairing"])", 502, "pairing_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = startSim({phoneJSON(kPhoneA, "Anna", fmt::format(R"("pairing": {{"script": {}}})", c.script))});
    liveApi api;
    auto [cst, cbody] = api.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kPhoneA));
    EXPECT_EQ(cst, 502);
    EXPECT_EQ(cbody.value("code", ""), "pairing_required") << cbody.dump();
    auto [st, body] = api.post("/api/pair", fmt::format(R"({{"device": "{}"}})", kPhoneA));
    EXPECT_EQ(st, c.status) << body.dump();
    if (c.status == 200) {
      EXPECT_TRUE(body.value("ok", false));
      EXPECT_EQ(body.value("udid", ""), kPhoneA);
      EXPECT_FALSE(body.value("path", "").empty());
    } else {
      EXPECT_FALSE(body.value("code", "").empty()) << body.dump();
    }
  }
}

TEST(SessionSim, SmallRoutes) {
  // Declared before the API because the hook refers to it from a request thread.
  hookSeen<std::string> opened;
  liveApi api([&](Server& s) {
    // Takes the place of the real opener, so the test opens no browser and can see the URL.
    s.openURL = [&](const std::string& u) -> Result<> {
      opened.set(u);
      return ok();
    };
  });
  // The name is accepted with spaces around it and in capitals. The refused name below is quoted
  // back just as it was sent.
  EXPECT_EQ(api.post("/api/open-download", R"({"what": "  DRIVER "})").first, 200);
  EXPECT_FALSE(opened.get().empty());
  auto [st, body] = api.post("/api/open-download", R"({"what": "Toolkit"})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body.value("error", ""), "unknown download \"Toolkit\"");
  auto [ast, abody] = api.post("/api/apple-service/start", "");
  EXPECT_EQ(ast, 500);
  // This text is the answer on a system other than Windows, which is where the test can pass.
  EXPECT_EQ(abody.value("error", ""), "starting Apple's device service is only supported on Windows");
}

TEST(SessionSim, WifiSyncReadSwitchAndRepair) {
  // The phone starts with Wi-Fi connections off and tied to another host, so both the switch and
  // the repair have something to change.
  auto sim = startSim({phoneJSON(
      kPhoneA, "Anna",
      R"("paired": {}, "domains": {"com.apple.mobile.wireless_lockdown": {"EnableWifiConnections": false, "WirelessBuddyID": "SOME-OTHER-HOST"}})")});
  liveApi api;
  // No phone has been connected through the API and none is named, so the service has to find the
  // one attached phone itself.
  auto read = api.get("/api/wifi-sync");
  EXPECT_EQ(read.value("ok", false), true) << read.dump();
  EXPECT_EQ(read.value("device", ""), "Anna");
  // The default is the opposite of the expected value, so a missing key fails.
  EXPECT_EQ(read.value("sync", true), false);
  EXPECT_TRUE(read.contains("buddy"));
  EXPECT_FALSE(read.contains("repaired"));

  auto [st, on] = api.post("/api/wifi-sync", R"({"on": true})");
  EXPECT_EQ(st, 200) << on.dump();
  EXPECT_EQ(on.value("sync", false), true);
  // Reads the switch again in a new request, this time by UDID, so the check does not rest on the
  // answer to the change itself.
  EXPECT_EQ(api.get(fmt::format("/api/wifi-sync?device={}", kPhoneA)).value("sync", false), true);

  EXPECT_EQ(api.post("/api/wifi-sync", R"({"device": ""})").first, 400);
  // A null is treated like a missing "on" and not as false, so an incomplete request cannot turn
  // the switch off.
  EXPECT_EQ(api.post("/api/wifi-sync", R"({"on": null})").second.value("error", ""),
            "the request needs \"on\": true or false");
  EXPECT_EQ(api.post("/api/wifi-sync", "{").first, 400);

  auto [rst, repaired] = api.post("/api/wifi-sync/repair", "{}");
  EXPECT_EQ(rst, 200) << repaired.dump();
  EXPECT_TRUE(repaired.contains("repaired"));
  EXPECT_EQ(repaired.value("repaired", false), true);
  // The switch was already on, and the repair has to leave it on.
  EXPECT_EQ(repaired.value("sync", false), true);

  // The request is well formed, but its phone is not there, so it gets 502 where the malformed
  // ones above get 400.
  auto [bst, bad] = api.post("/api/wifi-sync", R"({"device": "00008110-00FFFFFFFFFFFF99", "on": false})");
  EXPECT_EQ(bst, 502) << bad.dump();
}

}  // namespace
}  // namespace lumen
