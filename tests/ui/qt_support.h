// Shared pieces of the window tests: a headless application (Qt's offscreen
// platform unless the environment names another, such as xcb under Xvfb), a
// fake session service and the folder the screenshots go to.
#pragma once

#include <QApplication>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "ui/window_service.h"

namespace lumen::testing {

// Tests run without a display unless told otherwise, and keep Qt's runtime
// folder in the build folder rather than in /tmp.
inline void useHeadlessPlatform() {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    auto d = std::filesystem::path(LUMENBOX_BINARY).parent_path() / "qt-runtime";
    std::filesystem::create_directories(d);
    std::filesystem::permissions(d, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
  }
}

// One application for the whole test process, made on first use.
inline QApplication* ensureApp() {
  useHeadlessPlatform();
  if (auto* a = qobject_cast<QApplication*>(QCoreApplication::instance())) return a;
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// Screenshots land in the build folder, beside the program.
inline std::filesystem::path screenshotDir() {
  std::filesystem::path d = std::filesystem::path(LUMENBOX_BINARY).parent_path() / "screenshots";
  std::filesystem::create_directories(d);
  return d;
}

class fakeService final : public windowService {
 public:
  Settings stored;
  std::string base = "http://127.0.0.1:54321/";
  std::atomic<int64_t> clients{0};
  std::mutex mu;
  std::string langSet;
  std::function<void(const schemeRequest&, schemeWriter&)> scheme;

  std::string apiBase() const override { return base; }
  Settings settings() const override { return stored; }
  Result<> setLang(const std::string& code) override {
    std::lock_guard lk(mu);
    langSet = code;
    return ok();
  }
  void addUIClients(int64_t d) override { clients += d; }
  bool hasEventBus() const override { return false; }
  void serveScheme(const schemeRequest& req, schemeWriter& w) override {
    if (scheme) return scheme(req, w);
    w.writeHead(404, {});
  }
};

}  // namespace lumen::testing
