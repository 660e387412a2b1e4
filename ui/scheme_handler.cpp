// The video scheme: registration, the reply pipe and the handler.
#include "ui/scheme_handler.h"

#include <QCoreApplication>
#include <QMap>
#include <QPointer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "frame/debuglog.h"
#include "frame/task.h"

namespace lumen {

namespace {

// Carries each web view request from its job to a handler task and the answer back. The method
// requestStarted makes a pipe, a reading device and a task; the task writes through
// schemePipeWriter, and the device hands the bytes to the web view. Both sides share the pipe's
// state under its mutex, and the writer wakes the reader with queued calls while the reader wakes
// the writer through the condition variable. The head has to come before the body, because
// headReady is what makes the job reply or fail.
std::string headerValue(const headerList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (QString::fromStdString(k).compare(QLatin1String(name.data(), static_cast<qsizetype>(name.size())), Qt::CaseInsensitive) == 0) return v;
  }
  return {};
}

}  // namespace

schemePipeWriter::schemePipeWriter(std::shared_ptr<schemePipe> p) : p_(std::move(p)) {}

void schemePipeWriter::writeHead(int status, const headerList& headers) {
  std::lock_guard lk(p_->mu);
  // The first head wins; later calls change neither status nor headers.
  if (p_->headDone) return;
  p_->headDone = true;
  p_->status = status;
  p_->headers = headers;
  notifyLocked(true);
}

Result<> schemePipeWriter::write(std::string_view bytes) {
  // Has to run before the lock below is taken, as headWritten and writeHead both lock the same
  // non-recursive mutex. A body without a head counts as a 200.
  if (!headWritten()) writeHead(200, {});
  std::unique_lock lk(p_->mu);
  while (!bytes.empty()) {
    // Large writes go in by pieces. With 1,000,000 bytes unread, a write of 100,000 puts in
    // 48,576, then waits until the reader takes some before adding the other 51,424.
    p_->cv.wait(lk, [&] { return p_->closed || p_->buf.size() < schemePipe::kLimit; });
    if (p_->closed) return fail(newError("the web view dropped the request"));
    std::size_t n = std::min(bytes.size(), schemePipe::kLimit - p_->buf.size());
    p_->buf.insert(p_->buf.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes.remove_prefix(n);
    notifyLocked(false);
  }
  return ok();
}

void schemePipeWriter::finish() {
  // Calling finish again is harmless to the answer: the head stays as it was and the finished flag
  // is just set once more.
  if (!headWritten()) writeHead(500, {});
  std::lock_guard lk(p_->mu);
  p_->finished = true;
  notifyLocked(false);
}

bool schemePipeWriter::headWritten() {
  std::lock_guard lk(p_->mu);
  return p_->headDone;
}

// Posts to the reader while holding the pipe's lock, so the reader cannot
// be destroyed in between.
void schemePipeWriter::notifyLocked(bool head) {
  QObject* t = p_->target;
  if (!t) return;
  // The cast holds because only the schemeReplyDevice constructor sets target. The calls are
  // queued since the writer runs on another thread than the device.
  auto* dev = static_cast<schemeReplyDevice*>(t);
  if (head) {
    QMetaObject::invokeMethod(dev, &schemeReplyDevice::headReady, Qt::QueuedConnection);
  } else {
    QMetaObject::invokeMethod(dev, &QIODevice::readyRead, Qt::QueuedConnection);
  }
}

bool registerVideoScheme() {
  static bool done = false;
  if (done) return true;
  // Once the application object exists it is too late to register, so this only reports whether
  // the scheme is already known.
  if (QCoreApplication::instance()) return !QWebEngineUrlScheme::schemeByName(kVideoScheme).name().isEmpty();
  QWebEngineUrlScheme s(kVideoScheme);
  s.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  s.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
             QWebEngineUrlScheme::ContentSecurityPolicyIgnored | QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(s);
  done = true;
  return true;
}

schemeReplyDevice::schemeReplyDevice(std::shared_ptr<schemePipe> pipe) : pipe_(std::move(pipe)) {
  std::lock_guard lk(pipe_->mu);
  pipe_->target = this;
  open(QIODevice::ReadOnly);
}

schemeReplyDevice::~schemeReplyDevice() {
  std::lock_guard lk(pipe_->mu);
  pipe_->target = nullptr;
  // Wakes a writer waiting for room, which then sees closed and fails instead of waiting for a
  // reader that is gone.
  pipe_->closed = true;
  pipe_->cv.notify_all();
}

qint64 schemeReplyDevice::bytesAvailable() const {
  std::lock_guard lk(pipe_->mu);
  // The base class may hold bytes it has already taken from the pipe, so they are added to the
  // count.
  return static_cast<qint64>(pipe_->buf.size()) + QIODevice::bytesAvailable();
}

bool schemeReplyDevice::atEnd() const {
  std::lock_guard lk(pipe_->mu);
  // Finished alone is not the end: unread bytes may remain in the pipe or in the base class's
  // buffer.
  return pipe_->finished && pipe_->buf.empty() && QIODevice::bytesAvailable() == 0;
}

qint64 schemeReplyDevice::readData(char* data, qint64 max) {
  std::lock_guard lk(pipe_->mu);
  // An empty pipe means 0, nothing yet, while the handler still writes, and -1, end of data, once
  // it has finished.
  if (pipe_->buf.empty()) return pipe_->finished ? -1 : 0;
  auto n = static_cast<std::size_t>(std::min<qint64>(max, static_cast<qint64>(pipe_->buf.size())));
  std::copy_n(pipe_->buf.begin(), n, data);
  pipe_->buf.erase(pipe_->buf.begin(), pipe_->buf.begin() + static_cast<std::ptrdiff_t>(n));
  pipe_->cv.notify_all();
  return static_cast<qint64>(n);
}

videoSchemeHandler::videoSchemeHandler(std::shared_ptr<windowService> srv, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), srv_(std::move(srv)), ctx_(Context::withCancel(Context::background())) {}

videoSchemeHandler::~videoSchemeHandler() {
  ctx_.cancel();
  tasks_.clear();  // each jthread joins; their contexts have ended
}

void videoSchemeHandler::reap() {
  // Erasing a task joins its thread. The wait is short because done is set as the task's last
  // step. Finished tasks stay in the list until the next request comes.
  std::erase_if(tasks_, [](const task& t) { return t.done->load(); });
}

void videoSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  reap();
  schemeRequest req;
  req.method = job->requestMethod().toStdString();
  req.url = job->requestUrl().toString().toStdString();
  const auto hs = job->requestHeaders();
  for (auto it = hs.begin(); it != hs.end(); ++it) req.headers.emplace_back(it.key().toStdString(), it.value().toStdString());

  auto pipe = std::make_shared<schemePipe>();
  // The device must exist before the task starts: its constructor sets the pipe's target, and
  // without a target the head notice would not be posted.
  auto* dev = new schemeReplyDevice(pipe);
  dev->setParent(job);
  // A child of the handler's context, so the request ends with either the job or the handler.
  Context ctx = Context::withCancel(ctx_);
  // The request ends when the web view drops the job.
  QObject::connect(job, &QObject::destroyed, [ctx] { ctx.cancel(); });
  QPointer<QWebEngineUrlRequestJob> j(job);
  QObject::connect(dev, &schemeReplyDevice::headReady, dev, [j, dev, pipe] {
    if (!j) return;
    int status;
    std::string type;
    {
      std::lock_guard lk(pipe->mu);
      status = pipe->status;
      type = headerValue(pipe->headers, "Content-Type");
    }
    // An error status fails the job, and the handler's body is not passed on: 404 and 403 have
    // their own codes, while 500, for example, becomes RequestFailed.
    if (status == 404) return j->fail(QWebEngineUrlRequestJob::UrlNotFound);
    if (status == 403) return j->fail(QWebEngineUrlRequestJob::RequestDenied);
    if (status >= 400) return j->fail(QWebEngineUrlRequestJob::RequestFailed);
    j->reply(QByteArray::fromStdString(type.empty() ? "application/octet-stream" : type), dev);
  });

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<windowService> srv = srv_;
  tasks_.push_back(task{spawnTask("ui scheme " + req.url,
                                  [srv, req = std::move(req), pipe, done, ctx]() mutable {
                                    req.ctx = ctx;
                                    schemePipeWriter w(pipe);
                                    srv->serveScheme(req, w);
                                    w.finish();
                                    done->store(true);
                                  },
                                  [pipe, done] {
                                    schemePipeWriter(pipe).finish();
                                    done->store(true);
                                  }),
                        done, ctx});
  Debugf("ui: scheme request {}", job->requestUrl().toString(QUrl::RemoveQuery).toStdString());
}

}  // namespace lumen
