// Window mode, start to end. Clean-ups are registered as each component starts
// and run in reverse: the scanning tasks end first, the running-instance
// record is released last.
#include "service/run_ui.h"

#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/instance.h"
#include "frame/keep_awake.h"
#include "frame/settings_store.h"
#include "frame/task.h"
#include "frame/version.h"
#include "discovery/devicescan.h"
#include "discovery/wifi_addrs.h"
#include "discovery/wifi_hints.h"
#include "media/system_open.h"
#include "protocol/usbmux_events.h"
#include "service/media_caches.h"
#include "service/route_table.h"
#include "service/server.h"
#include "service/stop_signal.h"
#include "service/window_shell.h"

namespace lumen {
namespace {

// Steps run in reverse order of registration when the scope ends.
class cleanupStack {
 public:
  // A destructor is implicitly noexcept, so a step that throws here ends the program.
  ~cleanupStack() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  // Steps that capture locals by reference need them declared before the stack, because locals are
  // destroyed in the reverse of their declaration order.
  void push(std::function<void()> f) { steps_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Addresses are normalized before they are remembered globally, so what is remembered and what the
// returned settings hold agree.
Settings loadSessionSettings(const std::string& layout, bool overwrite) {
  Settings s = startupSettings(layout, overwrite);
  s.WifiAddrs = normalizeWifiAddrs(s.WifiAddrs);
  for (const auto& a : s.WifiAddrs) rememberWifiAddrGlobal(a.udid, a.addr);
  return s;
}

void printBanner(std::ostream& out, const std::string& apiBase) {
  out << fmt::format("Drovelin v{} · GUI\n", kVersion);
  out << fmt::format("mode: real device ({})\n", "usbmux + lockdown + AFC");
  out << fmt::format("API: {}\n", apiBase);
  out.flush();
}

}  // namespace

Result<> RunUI(const Filter& filter, const std::string& layout, const options& o, const windowParts& window,
               std::ostream& out) {
  return RunUI(filter, layout, o, window, out, httpTimeouts{});
}

// Once the clean-up stack exists, an early return undoes just the steps registered so far: a
// failed listen stops the worker and releases the instance lock, but has no scanning tasks to
// join.
Result<> RunUI(const Filter& filter, const std::string& layout, const options& o, const windowParts& window,
               std::ostream& out, const httpTimeouts& limits) {
  // Made before anything needs undoing, so a failure here can simply return.
  std::string token = TRY(randomToken());
  (void)serverInstance();

  // Shared with the scanning tasks, so declared before the clean-ups that join them.
  Context scanCtx = Context::withCancel(Context::background());
  scanKicks kicks;
  std::vector<std::jthread> scanTasks;

  instanceLock lock = claimInstance();
  // Empty until the listener is set up, yet declared before the clean-ups because they reach it by
  // reference.
  std::unique_ptr<httpServer> http;
  cleanupStack cleanups;
  cleanups.push([&lock] { lock.release(); });
  if (lock.existing) {
    reuseRunningInstance(*lock.existing, out);
    return ok();
  }
  // The service's folder picker backs the hook, with the window's chooser.
  hooks().pickDir = [chooser = window.chooser](const Context& ctx, const std::string& start) {
    return pickDir(ctx, start, chooser);
  };

  Settings settings = loadSessionSettings(layout, o.overwrite);

  // Request tasks may outlive the serving loop; they are joined once the
  // worker has stopped (their device requests fail then).
  cleanups.push([&http] { http.reset(); });

  std::shared_ptr<deviceWorker> worker = startWorker();
  cleanups.push([worker] { worker->stop(); });

  // A non-blank destination option overrides the stored one; this has to happen before the
  // settings are moved into the Server.
  if (!trimSpace(o.dest).empty()) settings.Dest = absPath(trimSpace(o.dest));
  auto server = std::make_shared<Server>(token, worker, filter, std::move(settings));
  startMediaCaches(*server);
  server->openFile = openOSFile;
  server->openDir = openOSDir;
  server->openURL = openOSURL;
  buildRoutes(*server);
  server->refreshBacked(true);

  cleanups.push([] { processKeepAwake().release(); });

  httpServerConfig cfg;
  cfg.timeouts = limits;
  // Both handlers hold a shared_ptr to the Server, so it lives for as long as the HTTP server
  // keeps them.
  http = std::make_unique<httpServer>(
      httpApp{[s = server](std::string_view m, std::string_view p) { return s->router().bodyLimitFor(m, p); },
              [s = server](Request& req, ResponseWriter& w) { s->serveHTTP(req, w); }},
      cfg);
  // Port 0 lets the system pick a free port, so the address can be read only after this call
  // succeeds.
  if (auto r = http->listen("127.0.0.1", 0); !r) return fail(wrapText(r.error(), "cannot listen on a local port: " + r.error().text()));
  cleanups.push([&http] {
    if (http) http->closeListener();
  });

  const std::string addr = http->address();
  // The instance record gets the URL with the token; the banner and the log get the base address
  // without it.
  lock.setUIURL(fmt::format("http://{}/?t={}", addr, token));
  const std::string apiBase = fmt::format("http://{}/", addr);
  printBanner(out, apiBase);
  Debugf("session service: API at {}", apiBase);

  stopSignal stop;
  std::promise<Result<>> served;
  auto serveResult = served.get_future();
  std::jthread serving = spawnTask("http serve", [&] {
    // The result is stored before the wake. If serving fails on its own, a session with no shell
    // stops waiting and finds the error in the future.
    auto r = http->serve();
    served.set_value(r);
    stop.wake();
  });

  setWifiDiscovery(false);

  // This step is registered last and so runs first at teardown. The cancel has to precede the
  // join, which would otherwise wait for tasks that are still watching.
  cleanups.push([&] {
    scanCtx.cancel();
    scanTasks.clear();  // joins
  });
  auto scanner = server->deviceScan();
  scanTasks.push_back(spawnTask("device watch", [&scanCtx, &kicks, scanner, server] {
    scanner->Watch(scanCtx, kicks, [s = server] { return s->uiClients.load() > 0; });
  }));
  scanTasks.push_back(spawnTask("usbmux events", [&scanCtx, &kicks] {
    watchUsbmuxEvents(scanCtx, [&kicks](const usbmuxEvent& ev) {
      noteWifiAddrHint(ev);
      Debugf("usbmux event: {} (device {} {} connection={} addr={})", ev.kind, ev.deviceID, ev.serial,
             quote(ev.connectionType), quote(ev.addr));
      // The address hint is noted before the kick, so a scan set off by it starts with the hint
      // already recorded.
      kicks.kick();
    });
  }));
  // A one-time scan whose context expires after three seconds or at shutdown, whichever comes
  // first; a failure is logged and does not stop the start-up.
  scanTasks.push_back(spawnTask("startup warm-up", [&scanCtx, scanner] {
    auto r = scanner->snapshot(Context::withTimeout(scanCtx, std::chrono::seconds(3)), false, true);
    if (!r) Debugf("startup warm-up: device scan failed ({}); the UI will retry on its own", r.error());
  }));

  if (window.shell) {
    window.shell(server, apiBase);
  } else {
    Debugf("session service: no window in this build; serving until Ctrl-C or SIGTERM");
    stop.wait();
  }

  // Shutdown: the HTTP server first, so open streams and downloads end.
  http->close();
  // Waits until serve() has returned. The closed-server error is the normal outcome after close()
  // and becomes success below; other errors reach the caller.
  Result<> result = serveResult.get();
  serving.join();
  if (!result && is(result.error(), errServerClosed())) result = ok();
  Debugf("session service: shutting down");
  return result;
}

Result<> runUIMode(const options& o, const std::string& layout, const windowParts& window, std::ostream& out) {
  Filter filter = TRY(newFilter(o.mode, o.ext));
  return RunUI(filter, layout, o, window, out);
}

}  // namespace lumen
