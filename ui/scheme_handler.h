// The "lumenbox" URL scheme of the web views, answered in-process by the
// session service's handler. Each request runs the handler on a task of its
// own that writes into a bounded pipe; the web view reads the pipe through a
// QIODevice. A dropped request cancels its task's context and closes the
// pipe, so a blocked write returns at once.
#pragma once

#include <QIODevice>
#include <QWebEngineUrlSchemeHandler>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/context.h"
#include "ui/window_service.h"

namespace lumen {

inline constexpr const char* kVideoScheme = "lumenbox";

// Registers the scheme with the web engine; must run before the application
// object is made. Returns false when it came too late.
bool registerVideoScheme();

// The shared buffer between a handler task (writer) and the web view (reader).
struct schemePipe {
  static constexpr std::size_t kLimit = 1 << 20;  // at most 1 MiB waits unread
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> buf;
  bool headDone = false, finished = false, closed = false;
  int status = 0;
  headerList headers;
  QObject* target = nullptr;  // the reading device, cleared when it goes
};

// The handler's side of a pipe: a write waits while 1 MiB is unread and
// fails once the reader is gone.
class schemePipeWriter final : public schemeWriter {
 public:
  explicit schemePipeWriter(std::shared_ptr<schemePipe> p);
  void writeHead(int status, const headerList& headers) override;
  Result<> write(std::string_view bytes) override;
  // Ends the body; a handler that wrote nothing answers 500.
  void finish();

 private:
  bool headWritten();
  void notifyLocked(bool head);
  std::shared_ptr<schemePipe> p_;
};

class schemeReplyDevice final : public QIODevice {
  Q_OBJECT
 public:
  explicit schemeReplyDevice(std::shared_ptr<schemePipe> pipe);
  ~schemeReplyDevice() override;
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override;
  bool atEnd() const override;

 signals:
  void headReady();

 protected:
  qint64 readData(char* data, qint64 max) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::shared_ptr<schemePipe> pipe_;
};

class videoSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit videoSchemeHandler(std::shared_ptr<windowService> srv, QObject* parent = nullptr);
  ~videoSchemeHandler() override;
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    Context ctx;
  };
  void reap();

  std::shared_ptr<windowService> srv_;
  Context ctx_;  // ended when the handler goes: every running request stops
  std::vector<task> tasks_;
};

}  // namespace lumen
