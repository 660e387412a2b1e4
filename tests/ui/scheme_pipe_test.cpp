// The reply pipe of the "lumenbox" scheme: the web view reads what the
// session service's handler writes, in order and bounded, and a dropped
// request makes the handler's next write fail instead of blocking forever.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <future>
#include <thread>

#include "tests/ui/qt_support.h"
#include "ui/scheme_handler.h"

namespace lumen {
namespace {

TEST(SchemePipe, ReaderGetsEveryByteInOrderWithBoundedBuffering) {
  testing::ensureApp();
  auto pipe = std::make_shared<schemePipe>();
  auto dev = std::make_unique<schemeReplyDevice>(pipe);
  QSignalSpy head(dev.get(), &schemeReplyDevice::headReady);
  constexpr std::size_t total = 3 * schemePipe::kLimit + 12345;
  std::size_t peak = 0;
  std::jthread writer([pipe] {
    schemePipeWriter w(pipe);
    w.writeHead(206, {{"Content-Type", "video/mp4"}});
    std::string chunk(64 * 1024, '\0');
    std::size_t sent = 0;
    while (sent < total) {
      std::size_t n = std::min(chunk.size(), total - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((sent + i) % 251);
      ASSERT_TRUE(w.write(std::string_view(chunk.data(), n)));
      sent += n;
    }
    w.finish();
  });
  // The writer posts readyRead after every write and at the end; an empty
  // read waits for the next one.
  QSignalSpy ready(dev.get(), &QIODevice::readyRead);
  std::string got;
  while (!dev->atEnd()) {
    {
      std::lock_guard lk(pipe->mu);
      peak = std::max(peak, pipe->buf.size());
    }
    QByteArray b = dev->read(200000);
    got.append(b.constData(), static_cast<std::size_t>(b.size()));
    if (b.isEmpty() && !dev->atEnd() && !ready.wait(20000)) {
      dev.reset();  // the writer's next write fails, so it ends
      FAIL() << "no data after " << got.size() << " bytes";
    }
  }
  writer.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(head.count(), 1);
  EXPECT_EQ(pipe->status, 206);
  ASSERT_EQ(got.size(), total);
  for (std::size_t i = 0; i < total; i += 4099) ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 251) << i;
  EXPECT_LE(peak, schemePipe::kLimit);
}

TEST(SchemePipe, ADroppedRequestFailsTheBlockedWrite) {
  testing::ensureApp();
  auto pipe = std::make_shared<schemePipe>();
  auto dev = std::make_unique<schemeReplyDevice>(pipe);
  Result<> last = ok();
  std::promise<void> full;
  std::jthread writer([&] {
    schemePipeWriter w(pipe);
    std::string big(schemePipe::kLimit, 'x');
    last = w.write(big);  // fills the buffer
    full.set_value();
    last = w.write("more");  // waits for a reader that never comes
  });
  full.get_future().wait();
  dev.reset();  // the web view drops the request
  writer.join();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "the web view dropped the request");
}

TEST(SchemePipe, AHandlerThatWritesNothingAnswers500) {
  testing::ensureApp();
  auto pipe = std::make_shared<schemePipe>();
  schemeReplyDevice dev(pipe);
  schemePipeWriter(pipe).finish();
  EXPECT_EQ(pipe->status, 500);
  EXPECT_TRUE(dev.atEnd());
}

}  // namespace
}  // namespace lumen
