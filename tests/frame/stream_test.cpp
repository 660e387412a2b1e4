// Socket streams over a socketpair: full reads across partial writes, end of
// stream, deadlines on a fake clock, close and cancel from another thread,
// and dialling Unix and TCP listeners on this machine.
#include "frame/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

using testing::tempDir;

// The tests examine a, while b plays the remote peer that writes, closes or stays silent. Each end
// owns its own descriptor.
struct pair {
  std::unique_ptr<SocketStream> a, b;
};

// Both ends get the same clock. A test with a fake clock declares it before the pair, so the
// streams are destroyed first.
pair makePair(Clock& clock = systemClock()) {
  int fds[2];
  // On failure both pointers stay null.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {std::make_unique<SocketStream>(fds[0], clock), std::make_unique<SocketStream>(fds[1], clock)};
}

TEST(Stream, ReadFullAcrossPartialWrites) {
  auto p = makePair();
  ASSERT_TRUE(p.a);
  std::string msg = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The writer is declared after the pair and the message it captures, so its joining destructor
  // runs before either is destroyed.
  std::jthread writer([&] {
    // One byte per write gives up to 36 separate pieces, so readFull may have to loop until the
    // buffer is full.
    for (char c : msg) ASSERT_TRUE(p.b->writeAll(std::string_view(&c, 1)));
  });
  std::vector<uint8_t> buf(msg.size());
  ASSERT_TRUE(p.a->readFull(buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), msg);
}

// The two errors tell a clean end from a cut one: errEOF when no byte came, errUnexpectedEOF when
// 2 of the 4 wanted bytes came first.
TEST(Stream, ReadFullEndOfStream) {
  auto p = makePair();
  p.b->close();
  std::vector<uint8_t> buf(4);
  auto r = p.a->readFull(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errEOF()));

  auto q = makePair();
  ASSERT_TRUE(q.b->writeAll(std::string_view("ab")));
  q.b->close();
  r = q.a->readFull(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errUnexpectedEOF()));
}

// Unlike readFull, readSome reports end of stream as a success of zero bytes.
TEST(Stream, ReadSomeGivesZeroAtEndOfStream) {
  auto p = makePair();
  p.b->close();
  uint8_t b[4];
  auto r = p.a->readSome(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

TEST(Stream, ReadDeadlineOnFakeClock) {
  fakeClock clock;
  auto p = makePair(clock);
  p.a->setReadDeadline(clock.now() + std::chrono::seconds(5));
  // Both start as successes, so the failure expected of the second read can only come from the
  // stream.
  Result<size_t> first = size_t{0}, second = size_t{0};
  std::promise<void> firstDone;
  auto firstRead = firstDone.get_future();
  std::jthread reader([&] {
    uint8_t b[8];
    first = p.a->readSome(b);
    firstDone.set_value();
    second = p.a->readSome(b);
  });
  // Just short of the deadline the read still waits and gets the byte.
  clock.advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(p.b->writeAll(std::string_view("x")));
  // The clock must not move on before the first read has its byte, or that read could meet the
  // deadline instead. The promise also makes first safe to read here while the thread goes on to
  // its second read.
  firstRead.wait();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 1u);
  // Then the deadline passes with nothing to read.
  clock.advance(std::chrono::milliseconds(1));
  reader.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), errTimeout()));
  EXPECT_EQ(second.error().text(), "i/o timeout");
}

// The read needs no second thread: the clock already stands exactly at the deadline when it
// starts, and a deadline just reached counts as passed.
TEST(Stream, SetTimeoutIsRelativeToTheStreamsClock) {
  fakeClock clock;
  auto p = makePair(clock);
  p.a->setTimeout(std::chrono::seconds(15));
  clock.advance(std::chrono::seconds(15));
  uint8_t b[1];
  auto r = p.a->readSome(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errTimeout()));

  // A zero duration clears the deadline.
  p.a->setTimeout(Duration::zero());
  // The earlier timeout must not have ended the stream, so this byte still arrives.
  ASSERT_TRUE(p.b->writeAll(std::string_view("y")));
  EXPECT_TRUE(p.a->readSome(b));
}

TEST(Stream, WriteDeadlineWhenThePeerDoesNotRead) {
  fakeClock clock;
  auto p = makePair(clock);
  p.a->setWriteDeadline(clock.now() + std::chrono::seconds(5));
  // That is 8 MiB. As b never reads, writeAll cannot finish and only the deadline can end it.
  std::string big(8 << 20, 'z');  // more than any socket buffer
  Result<> r;
  std::jthread writer([&] { r = p.a->writeAll(big); });
  // The deadline is an absolute time fixed earlier, so the write times out whether the clock moves
  // before or after the thread starts writing.
  clock.advance(std::chrono::seconds(5));
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errTimeout()));
}

TEST(Stream, CloseFromAnotherThreadWakesABlockedRead) {
  auto p = makePair();
  Result<size_t> r = size_t{0};
  std::jthread reader([&] {
    uint8_t b[8];
    r = p.a->readSome(b);
  });
  // Nothing waits for the reader to block first. A read that starts after the close must give
  // errClosed too, so either order passes.
  p.a->close();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errClosed()));
  EXPECT_TRUE(p.a->closed());
  // Later calls fail the same way.
  EXPECT_TRUE(is(p.a->writeAll(std::string_view("x")).error(), errClosed()));
}

TEST(Stream, ContextCancelWakesABlockedRead) {
  auto p = makePair();
  Context ctx = Context::withCancel(Context::background());
  p.a->setContext(ctx);
  Result<size_t> r = size_t{0};
  std::jthread reader([&] {
    uint8_t b[8];
    r = p.a->readSome(b);
  });
  ctx.cancel();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled()));
  EXPECT_FALSE(p.a->closed());  // the stream itself stays usable
}

TEST(Stream, ContextDeadlineEndsARead) {
  fakeClock clock;
  auto p = makePair(clock);
  // The context takes the same fake clock, so advancing it expires the context. The stream has no
  // deadline of its own here, hence errDeadlineExceeded and not errTimeout.
  p.a->setContext(Context::withTimeout(Context::background(), std::chrono::seconds(3), clock));
  Result<size_t> r = size_t{0};
  std::jthread reader([&] {
    uint8_t b[8];
    r = p.a->readSome(b);
  });
  clock.advance(std::chrono::seconds(3));
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errDeadlineExceeded()));
}

TEST(Dial, UnixListenerAndMissingPath) {
  tempDir dir;
  std::string path = dir / "s.sock";
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zeroed sa supplies the terminating NUL, as long as the path is shorter than sun_path.
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  // The kernel completes the connection into the listen backlog, so dialling and accepting can
  // follow each other on one thread.
  auto s = dialUnix(path, Context::background(), std::chrono::seconds(5));
  ASSERT_TRUE(s) << s.error().text();
  int c = ::accept(l, nullptr, nullptr);
  ASSERT_GE(c, 0);
  ASSERT_EQ(::write(c, "hi", 2), 2);
  uint8_t b[2];
  ASSERT_TRUE((*s)->readFull(b));
  EXPECT_EQ(b[0], 'h');
  ::close(c);
  ::close(l);

  auto missing = dialUnix(dir / "none.sock", Context::background(), std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  // Only the prefix is compared, leaving the system's own reason text open.
  EXPECT_THAT(missing.error().text(), ::testing::StartsWith("dial unix " + (dir / "none.sock") + ": connect: "));
}

TEST(Dial, TCPOnLoopback) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname below reads it back for the dial.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  ASSERT_EQ(::listen(l, 1), 0);
  auto s = dialTCP("127.0.0.1", ntohs(sa.sin_port), Context::background(), std::chrono::seconds(5));
  ASSERT_TRUE(s) << s.error().text();
  int c = ::accept(l, nullptr, nullptr);
  ASSERT_GE(c, 0);
  ASSERT_TRUE((*s)->writeAll(std::string_view("ping")));
  char b[4];
  ASSERT_EQ(::read(c, b, 4), 4);
  ::close(c);
  ::close(l);
}

}  // namespace
}  // namespace lumen
