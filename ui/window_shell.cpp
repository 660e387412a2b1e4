// runAppWindow and its helpers.
#include "ui/window_shell.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QPalette>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "frame/debuglog.h"
#include "frame/task.h"
#include "ui/app_state.h"
#include "ui/canvas.h"
#include "ui/scheme_handler.h"
#include "ui/video_bridge.h"

namespace lumen {

int guiLockListenFd();

namespace {

std::atomic<QWebChannel*> channel{nullptr};
// The scheme handler of this run, installed into the web engine's profile
// when the first web view asks for it (main thread only).
videoSchemeHandler* pendingHandler = nullptr;
bool handlerInstalled = false;

// One line through the standard logger's form: "2006/01/02 15:04:05 text".
void logLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

// Brings the current window to the front, restored when minimised.
void showCurrentWindow() {
  QWidget* w = currentAppWindow();
  if (!w) return;
  if (w->isMinimized()) w->showNormal();
  w->show();
  w->raise();
  w->activateWindow();
}

// Serves the second-launch socket: every connection asks for the window.
void watchSecondLaunches(QObject* owner) {
  int fd = guiLockListenFd();
  if (fd < 0) return;
  auto* n = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
  QObject::connect(n, &QSocketNotifier::activated, owner, [fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
      Debugf("ui: a second launch asked for the window");
      showCurrentWindow();
    }
  });
}

bool systemIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

}  // namespace

std::string addressWithoutToken(const std::string& address) {
  auto scheme = address.find("://");
  std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  auto end = address.find_first_of("/?#", hostStart);
  return address.substr(0, end) + "/";
}

void requestAppQuit() {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

QWebChannel* appWebChannel() { return channel.load(); }

QWebEngineProfile* appWebProfile() {
  QWebEngineProfile* p = QWebEngineProfile::defaultProfile();
  if (pendingHandler && !handlerInstalled) {
    p->installUrlSchemeHandler(kVideoScheme, pendingHandler);
    handlerInstalled = true;
  }
  return p;
}

Result<> runAppWindow(std::shared_ptr<windowService> srv, const std::string& uiAddress, const Context& quit) {
  logLine("ui: 自绘界面启动（本地 API 在 " + addressWithoutToken(uiAddress) + "，只提供 /api/）");

  // The web engine refuses to start its sandbox as root.
  if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  registerVideoScheme();

  std::unique_ptr<QApplication> ownApp;
  if (!QCoreApplication::instance()) {
    // Qt ends the process when it finds no display; say so as an error instead.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
      return fail(newError("cannot open the window: there is no display (DISPLAY and WAYLAND_DISPLAY are not set)"));
    }
    static int argc = 1;
    static char name[] = "lumenbox";
    static char* argv[] = {name, nullptr};
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    ownApp = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(QStringLiteral("LumenBox"));
  }

  std::shared_ptr<uiApp> app = newUIApp(srv);

  QObject scope;  // owns what the shell makes for this run
  auto* bridge = new VideoBridge(app, &scope);
  auto* ch = new QWebChannel(&scope);
  ch->registerObject(QStringLiteral("bridge"), bridge);
  channel.store(ch);

  if (QWebEngineUrlScheme::schemeByName(kVideoScheme).name().isEmpty()) {
    channel.store(nullptr);
    return fail(newError("cannot register the video scheme: the scheme was not registered before the application started"));
  }
  // The web engine starts with the first web view, not with the window:
  // the handler waits until a view asks for the profile (appWebProfile).
  pendingHandler = new videoSchemeHandler(srv, &scope);
  handlerInstalled = false;

  srv->addUIClients(1);
  struct clientGuard {
    std::shared_ptr<windowService> s;
    ~clientGuard() { s->addUIClients(-1); }
  } guard{srv};

  QPointer<ui::paintCanvas> window;
  QTimer::singleShot(0, &scope, [&] {
    window = new ui::paintCanvas([app](ui::frameCtx& gtx) { return app->view(gtx); });
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(QStringLiteral("LumenBox"));
    window->setMinimumSize(800, 480);
    window->resize(800, 480);
    window->setDark(systemIsDark());
    window->show();
    app->attach(window, window->redrawHandle());
    watchSecondLaunches(&scope);
  });

  // The quit waiter: ends the loop when `quit` ends; stopped with the loop.
  Context waiterCtx = Context::withCancel(quit);
  std::atomic<bool> loopOver{false};
  std::jthread waiter = spawnTask("ui quit waiter", [waiterCtx, &loopOver] {
    waiterCtx.wait();
    if (!loopOver.load()) requestAppQuit();
  });

  // Closing the window ends the loop even when the application keeps others.
  QMetaObject::Connection lastClosed = QObject::connect(qApp, &QGuiApplication::lastWindowClosed, qApp, &QCoreApplication::quit);
  int rc = QApplication::exec();
  QObject::disconnect(lastClosed);
  loopOver.store(true);
  waiterCtx.cancel();
  waiter.join();

  channel.store(nullptr);
  delete window.data();
  if (handlerInstalled) QWebEngineProfile::defaultProfile()->removeUrlSchemeHandler(pendingHandler);
  pendingHandler = nullptr;
  handlerInstalled = false;
  if (rc != 0) return fail(errorf("the window's event loop ended with status {}", rc));
  return ok();
}

}  // namespace lumen
