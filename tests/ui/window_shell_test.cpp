// The window shell: runAppWindow opens the window at its minimum size,
// counts it as a UI client, ends on a quit from another thread or when the
// window closes, and never writes the API token to standard error; a second
// launch brings the window back. Each test makes the process's application
// itself, so the "lumenbox" scheme is registered before it; under a runner
// that has already made one in this process, the test says so and skips.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QEvent>
#include <QWidget>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/ui/qt_support.h"
#include "ui/app_state.h"
#include "ui/window_shell.h"

namespace lumen {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The second launch runs as this test binary again, with only its helper
// test selected and the lock's folder in this variable; the helper's exit
// status says what the launch did (distinct from gtest's own 0 and 1).
constexpr const char* kSecondLaunchDir = "LUMENBOX_TEST_SECOND_LAUNCH_DIR";
constexpr int kAskedTheHolder = 40;
constexpr int kTookTheLock = 41;

// Waits for the shell to attach its window (the loop runs on this test's
// main thread, so this runs on another). A shell that ends without one makes
// this wait run out, and the test fail.
QWidget* waitForWindow() { return waitForAppWindow(std::chrono::seconds(60)); }

// Tells a waiting task when the widget it filters leaves the minimised state:
// the widget's window-state event, sent on the window's thread as the state
// changes.
class restoredWatch final : public QObject {
 public:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() == QEvent::WindowStateChange && !static_cast<QWidget*>(obj)->isMinimized()) {
      std::lock_guard lk(mu_);
      restored_ = true;
      cv_.notify_all();
    }
    return false;
  }
  // True once the widget was restored, within `timeout`.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return restored_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool restored_ = false;
};

// Runs `fn` on the window's thread and waits for it.
template <typename F>
void onMain(QWidget* w, F fn) {
  QMetaObject::invokeMethod(w, fn, Qt::BlockingQueuedConnection);
}

// Standard error into a file in the build folder while it lives.
class stderrCapture {
 public:
  explicit stderrCapture(std::filesystem::path p) : path_(std::move(p)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(path_);
    return ss.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

class WindowShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QCoreApplication::instance()) GTEST_SKIP() << "another test made this process's application first";
    testing::useHeadlessPlatform();
    srv = std::make_shared<testing::fakeService>();
    srv->stored.Lang = "en";
  }
  std::shared_ptr<testing::fakeService> srv;
};

TEST_F(WindowShell, OpensAtMinimumSizeAndAQuitFromAnotherThreadEndsTheLoop) {
  Context quit = Context::withCancel(Context::background());
  QSize size, minimum;
  bool visible = false;
  int64_t clientsWhileOpen = -1;
  std::jthread driver([&] {
    QWidget* w = waitForWindow();
    ASSERT_NE(w, nullptr);
    onMain(w, [&] {
      size = w->size();
      minimum = w->minimumSize();
      visible = w->isVisible();
    });
    clientsWhileOpen = srv->clients.load();
    quit.cancel();
  });
  stderrCapture cap(testing::screenshotDir() / "shell-stderr.log");
  auto r = runAppWindow(srv, std::string("http://127.0.0.1:54321/?t=") + kToken, quit);
  std::string err = cap.finish();
  driver.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(size, QSize(800, 480));
  EXPECT_EQ(minimum, QSize(800, 480));
  EXPECT_TRUE(visible);
  EXPECT_EQ(clientsWhileOpen, 1);
  EXPECT_EQ(srv->clients.load(), 0);
  EXPECT_NE(err.find("ui: 自绘界面启动（本地 API 在 http://127.0.0.1:54321/，只提供 /api/）"), std::string::npos) << err;
  EXPECT_EQ(err.find(kToken), std::string::npos) << "the token reached standard error";
  EXPECT_EQ(currentAppWindow(), nullptr);
}

TEST_F(WindowShell, ClosingTheWindowEndsTheLoop) {
  std::jthread driver([&] {
    QWidget* w = waitForWindow();
    ASSERT_NE(w, nullptr);
    onMain(w, [w] { w->close(); });
  });
  auto r = runAppWindow(srv, "http://127.0.0.1:54321/");
  driver.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(srv->clients.load(), 0);
}

TEST_F(WindowShell, ASecondLaunchBringsTheWindowBack) {
  auto lockDir = testing::screenshotDir() / "gui-lock";
  std::filesystem::remove_all(lockDir);
  setGUILockDir(lockDir.string());
  ASSERT_TRUE(takeSingleGUILock());
  // The lock is really held: another open file cannot take it.
  {
    int fd = ::open((lockDir / "window.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  Context quit = Context::withCancel(Context::background());
  bool minimizedBefore = false, minimizedAfter = true;
  testing::processResult second;
  std::jthread driver([&] {
    QWidget* w = waitForWindow();
    ASSERT_NE(w, nullptr);
    // The watch lives on the window's thread, where its events are sent.
    std::unique_ptr<restoredWatch> watch;
    onMain(w, [&] {
      w->showMinimized();
      minimizedBefore = w->isMinimized();
      watch = std::make_unique<restoredWatch>();
      w->installEventFilter(watch.get());
    });
    // A second launch, in a process of its own: it finds the lock taken and
    // asks for the window.
    second = testing::runProcess(testing::selfTestCommand("WindowShellSecondLaunch.AsksTheRunningWindow"),
                                 {.env = {std::string(kSecondLaunchDir) + "=" + lockDir.string()}},
                                 std::chrono::seconds(60));
    watch->wait(std::chrono::seconds(30));
    onMain(w, [&] {
      minimizedAfter = w->isMinimized();
      w->removeEventFilter(watch.get());
      watch.reset();
    });
    quit.cancel();
  });
  auto r = runAppWindow(srv, "http://127.0.0.1:54321/", quit);
  driver.join();
  releaseSingleGUILock();
  std::filesystem::remove_all(lockDir);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(second.status, kAskedTheHolder) << "the second launch must find the lock taken\n"
                                             << second.out << second.err;
  EXPECT_TRUE(minimizedBefore);
  EXPECT_FALSE(minimizedAfter) << "the window was not restored";
}

// The second launch of ASecondLaunchBringsTheWindowBack; skipped when run on
// its own.
TEST(WindowShellSecondLaunch, AsksTheRunningWindow) {
  const char* dir = std::getenv(kSecondLaunchDir);
  if (!dir || !*dir) GTEST_SKIP() << "runs only as the second launch of WindowShell.ASecondLaunchBringsTheWindowBack";
  setGUILockDir(dir);
  std::exit(takeSingleGUILock() ? kTookTheLock : kAskedTheHolder);
}

TEST(AddressWithoutToken, Forms) {
  EXPECT_EQ(addressWithoutToken("http://127.0.0.1:8080/?t=abc"), "http://127.0.0.1:8080/");
  EXPECT_EQ(addressWithoutToken("http://127.0.0.1:8080?t=abc"), "http://127.0.0.1:8080/");
  EXPECT_EQ(addressWithoutToken("http://127.0.0.1:8080/"), "http://127.0.0.1:8080/");
  EXPECT_EQ(addressWithoutToken("http://[::1]:9/x/y?t=1#f"), "http://[::1]:9/");
}

}  // namespace
}  // namespace lumen
