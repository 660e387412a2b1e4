// The Server behind the window's interface, the folder chooser on the main
// thread, and the window shell.
#include "ui/server_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QUrl>
#include <QWidget>
#include <cstdio>
#include <future>

#include "frame/debuglog.h"
#include "service/http_types.h"
#include "service/server.h"
#include "service/window_shell.h"
#include "ui/app_state.h"
#include "ui/signal_quit.h"
#include "ui/window_shell.h"

namespace lumen {

namespace {

// The scheme's writer behind the HTTP layer's ResponseWriter, so the
// Server's handlers answer the web view as they answer HTTP clients.
class schemeResponse final : public ResponseWriter {
 public:
  explicit schemeResponse(schemeWriter& w) : w_(w) {}
  headerMap& header() override { return h_; }
  void writeHeader(int status) override {
    if (sent_) return;
    sent_ = true;
    w_.writeHead(status, h_.items());
  }
  Result<> write(std::string_view data) override {
    writeHeader(200);
    return w_.write(data);
  }
  bool canFlush() const override { return true; }

 private:
  schemeWriter& w_;
  headerMap h_;
  bool sent_ = false;
};

class serverAdapter final : public windowService {
 public:
  serverAdapter(std::shared_ptr<Server> s, std::string base) : s_(std::move(s)), base_(std::move(base)) {}

  std::string apiBase() const override { return base_; }
  Settings settings() const override { return s_->settingsCopy(); }
  Result<> setLang(const std::string& code) override {
    s_->setLang(code);
    return ok();
  }
  void addUIClients(int64_t delta) override { s_->uiClients += delta; }
  bool hasEventBus() const override { return true; }

  void serveScheme(const schemeRequest& in, schemeWriter& w) override {
    QUrl url(QString::fromStdString(in.url));
    Request req;
    req.method = in.method.empty() ? "GET" : in.method;
    req.path = url.path(QUrl::FullyDecoded).toStdString();
    req.rawQuery = url.query(QUrl::FullyEncoded).toStdString();
    req.target = url.path(QUrl::FullyEncoded).toStdString() + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    req.host = url.host().toStdString();
    req.remoteAddr = "lumenbox";
    for (const auto& [k, v] : in.headers) req.headers.add(k, v);
    req.ctx = in.ctx;
    schemeResponse rw(w);
    s_->handleVideoScheme(req, rw);
  }

 private:
  std::shared_ptr<Server> s_;
  std::string base_;
};

// Shows Qt's folder dialog on the main thread; the caller (an HTTP task)
// waits for the answer or for its context to end.
Result<std::optional<std::string>> chooseFolder(const Context& ctx, const std::string& anchor) {
  auto* app = QCoreApplication::instance();
  if (!app) return fail(newError("the window is not running"));
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  QMetaObject::invokeMethod(
      app,
      [answer, anchor] {
        QString dir = QFileDialog::getExistingDirectory(currentAppWindow(), QString(), QString::fromStdString(anchor));
        answer->set_value(dir.isEmpty() ? std::nullopt : std::optional<std::string>(dir.toStdString()));
      },
      Qt::QueuedConnection);
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (ctx.done()) return fail(wrap(ctx.err(), "folder chooser"));
  }
  return future.get();
}

}  // namespace

std::shared_ptr<windowService> serverWindowService(std::shared_ptr<Server> srv, std::string apiBase) {
  return std::make_shared<serverAdapter>(std::move(srv), std::move(apiBase));
}

windowParts qtWindowParts() {
  windowParts parts;
  parts.shell = [](std::shared_ptr<Server> s, const std::string& apiBase) {
    // Ctrl-C and SIGTERM close the window, so window mode shuts down in order.
    signalQuit quit;
    auto r = runAppWindow(serverWindowService(std::move(s), apiBase), apiBase, quit.context());
    if (!r) {
      // The shell hook has no error to return: say it where the user and
      // the debug log see it; window mode then shuts down.
      Debugf("ui: {}", r.error());
      std::fprintf(stderr, "\nerror: %s\n", r.error().text().c_str());
    }
  };
  parts.chooser = chooseFolder;
  return parts;
}

}  // namespace lumen
