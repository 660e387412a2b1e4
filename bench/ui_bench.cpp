// The window's frame times and memory, meant to run under Xvfb:
//   frames: build, lay out and paint a typical frame of the root view, and
//           the worst frame while scrolling a virtualised table and a grid
//           of 150,000 rows (notch by notch, then jumps across the range);
//   memory: the idle window's resident memory before any web view exists.
//
//   ui_bench [frames|memory]   (both when no mode is given; each mode runs in
//                               a process of its own)
//
// UI_BENCH_POOL=n caps the thread pool that Qt's raster painting spreads
// large fills over (on a busy machine, 1 is often faster).
#include <libgen.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QThreadPool>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ui/app_state.h"
#include "ui/canvas.h"
#include "ui/catalog.h"
#include "ui/window_shell.h"

using namespace lumen;
using namespace lumen::ui;

namespace {

using steady = std::chrono::steady_clock;

double msSince(steady::time_point t0) { return std::chrono::duration<double, std::milli>(steady::now() - t0).count(); }

class benchService final : public windowService {
 public:
  std::string apiBase() const override { return "http://127.0.0.1:1/"; }
  Settings settings() const override {
    Settings s;
    s.Lang = "zh-CN";
    s.Dest = "/home/user/Pictures/LumenBox";
    return s;
  }
  Result<> setLang(const std::string&) override { return ok(); }
  void addUIClients(int64_t) override {}
  bool hasEventBus() const override { return false; }
  void serveScheme(const schemeRequest&, schemeWriter& w) override { w.writeHead(404, {}); }
};

struct stats {
  std::vector<double> ms;
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("%-50s frames %5zu  mean %6.2f ms  p50 %6.2f ms  p99 %6.2f ms  worst %6.2f ms\n", what, ms.size(),
                sum / static_cast<double>(ms.size()), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  }
};

// One frame on screen: build, lay out, paint and flush to the display.
double timedFrame(paintCanvas& c) {
  auto t0 = steady::now();
  c.repaint();
  return msSince(t0);
}

// The same frame into an image: what the program's own code costs, without
// the display's copy.
double timedImageFrame(paintCanvas& c, QImage& img) {
  auto t0 = steady::now();
  c.renderTo(img);
  return msSince(t0);
}

void rootFrames() {
  auto app = newUIApp(std::make_shared<benchService>());
  {
    std::lock_guard lk(app->mu);
    for (int i = 0; i < 6; ++i) {
      DeviceInfo d;
      d.FriendlyName = "张三的 iPhone " + std::to_string(i);
      d.SerialNumber = "SERIAL" + std::to_string(i);
      d.Wifi = i % 2 == 1;
      app->devices.push_back(d);
    }
    app->usbUnregistered = true;
  }
  paintCanvas canvas([app](frameCtx& g) { return app->view(g); });
  canvas.resize(1280, 800);
  canvas.show();
  QCoreApplication::processEvents();
  for (int i = 0; i < 20; ++i) timedFrame(canvas);  // warm the font caches
  stats s, img;
  QImage target(canvas.size(), QImage::Format_ARGB32_Premultiplied);
  for (int i = 0; i < 300; ++i) {
    s.ms.push_back(timedFrame(canvas));
    img.ms.push_back(timedImageFrame(canvas, target));
  }
  s.print("root view, 1280x800, on screen");
  img.print("root view, 1280x800, into an image");
}

// A list of 150,000 rows with the media list's six columns.
elementNode bigTable(frameCtx& gtx, int rows) {
  elementNode t = table("list",
                    {{"name", "名称"}, {"where", "存储位置", 90}, {"dims", "尺寸", 100}, {"dur", "时长", 70},
                     {"taken", "拍摄时间", 150}, {"size", "文件大小", 90}},
                    rows, 28, [&gtx](int i) {
                      elementNode name = text("IMG_" + std::to_string(1000 + i) + ".HEIC", 13);
                      name.oneLine().pad(uiEdges::vh(6, 8));
                      auto cell = [&gtx](std::string s) {
                        elementNode c = text(std::move(s), 12);
                        c.oneLine().pad(uiEdges::vh(7, 8)).color(gtx.theme.muted);
                        return c;
                      };
                      return row({std::move(name), cell("手机内"), cell("4032 × 3024"), cell("0:12"),
                                  cell("2026-10-22 18:03"), cell("2.41 MB")});
                    });
  t.current = 3;
  return t;
}

elementNode bigGrid(frameCtx& gtx, int tiles) {
  return grid("grid", tiles, 120, 120, 6, [&gtx](int i) {
    elementNode label = text("IMG_" + std::to_string(1000 + i), 11);
    label.oneLine().color(gtx.theme.muted).at(6, kAuto, 6, 4);
    elementNode tile = box("", {std::move(label)});
    tile.bg(gtx.theme.text.alpha(6)).rounded(6).border(1, gtx.theme.border);
    return tile;
  });
}

void scrollFrames(const char* what, std::function<elementNode(frameCtx&)> list, const std::string& key) {
  paintCanvas canvas([&](frameCtx& g) {
    elementNode root = column({list(g)});
    root.items(uiAlign::stretch);
    return root;
  });
  canvas.resize(1280, 800);
  canvas.show();
  QCoreApplication::processEvents();
  for (int i = 0; i < 10; ++i) timedFrame(canvas);
  stats s, img;
  QImage target(canvas.size(), QImage::Format_ARGB32_Premultiplied);
  QPointF at(640, 400);
  auto wheel = [&](int notches) {
    QWheelEvent ev(at, canvas.mapToGlobal(at), QPoint(), QPoint(0, -120 * notches), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&canvas, &ev);
  };
  for (int i = 0; i < 500; ++i) {
    wheel(1);
    s.ms.push_back(timedFrame(canvas));
    wheel(1);
    img.ms.push_back(timedImageFrame(canvas, target));
  }
  // Jumps across the whole range, as when dragging far.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    wheel(static_cast<int>(rng() % 20000) - 10000);
    s.ms.push_back(timedFrame(canvas));
    wheel(static_cast<int>(rng() % 20000) - 10000);
    img.ms.push_back(timedImageFrame(canvas, target));
  }
  if (canvas.lastFrame().visible.at(key).first <= 0) std::printf("(%s did not scroll)\n", what);
  s.print((std::string(what) + ", on screen").c_str());
  img.print((std::string(what) + ", into an image").c_str());
}

int frames() {
  int argc = 1;
  char name[] = "ui_bench";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  if (const char* n = std::getenv("UI_BENCH_POOL")) QThreadPool::globalInstance()->setMaxThreadCount(std::atoi(n));
  std::printf("platform: %s\n", QGuiApplication::platformName().toStdString().c_str());
  rootFrames();
  scrollFrames("table of 150,000 rows, scrolling", [](frameCtx& g) { return bigTable(g, 150000); }, "list");
  scrollFrames("grid of 150,000 tiles, scrolling", [](frameCtx& g) { return bigGrid(g, 150000); }, "grid");
  return 0;
}

long rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int memory() {
  Context quit = Context::withCancel(Context::background());
  long rss = -1;
  std::jthread probe([&] {
    while (!currentAppWindow()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Let the first frames and the web engine's start-up settle.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rss = rssKB();
    quit.cancel();
  });
  auto r = runAppWindow(std::make_shared<benchService>(), "http://127.0.0.1:1/", quit);
  probe.join();
  if (!r) {
    std::fprintf(stderr, "window: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("idle window resident memory: %.1f MB (no web view created)\n", static_cast<double>(rss) / 1024.0);
  return 0;
}

int runChild(const char* self, const char* mode) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt's runtime folder beside the program rather than in /tmp.
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    std::string dir = std::string(dirname(strdupa(argv[0]))) + "/qt-runtime";
    ::mkdir(dir.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "frames") return frames();
  if (mode == "memory") return memory();
  int a = runChild(argv[0], "frames");
  int b = runChild(argv[0], "memory");
  return a != 0 ? a : b;
}
