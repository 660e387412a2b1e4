// The HTTP layer against slow, idle and departing clients: the header time
// limit, the idle limit, a thousand idle connections, the request context
// of a client that leaves, streaming with flush, pipelining, and a shutdown
// with open streams.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <future>

#include "bus_watch.h"
#include "service_fixture.h"

namespace lumen {
namespace {

using namespace svctest;
using namespace std::chrono_literals;

// Limits short enough to run out during a test. The header limit is the smallest, so a request
// that trickles in meets it before the 2 s for reading.
httpTimeouts shortLimits() {
  httpTimeouts t;
  t.readHeader = 400ms;
  t.read = 2s;
  t.idle = 600ms;
  return t;
}

// Sends the request one byte every 100 ms; prints how many bytes went out
// before the server closed, and whether an answer came.
const char* kSlowHeader = R"PY(
import socket, sys, time
port = int(sys.argv[1])
req = b"GET /api/settings HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"a" * 60 + b"\r\n\r\n"
s = socket.create_connection(("127.0.0.1", port))
sent = 0
start = time.time()
closed = False
for b in req:
    try:
        s.send(bytes([b]))
        sent += 1
    except OSError:
        closed = True
        break
    s.settimeout(0.1)
    try:
        data = s.recv(100)
        if data == b"":
            closed = True
            break
    except socket.timeout:
        pass
print(sent, len(req), "closed" if closed else "open", round(time.time() - start, 1))
)PY";

// The request is 116 bytes long and goes out at about ten bytes a second, so sending it all would
// take over 11 s. The header limit of 400 ms passes after a handful of bytes.
TEST(HttpServer, SlowHeaderIsCutAtTheHeaderTimeLimit) {
  apiServer api(shortLimits());
  auto r = runPython(kSlowHeader, {std::to_string(api.port())}, api.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  int sent = 0, total = 0;
  std::string state;
  in >> sent >> total >> state;
  EXPECT_EQ(state, "closed") << r.out;
  // Fewer bytes sent than the request holds means the cut came in the middle of the header, not
  // after an answer.
  EXPECT_LT(sent, total) << r.out;
  EXPECT_EQ(curlStatus(api.dir.path(), {api.url("/api/settings")}), 200);
}

// One request, then an idle keep-alive connection: the server closes it.
const char* kIdle = R"PY(
import socket, sys, time
port = int(sys.argv[1]); token = sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"GET /api/settings?t=" + token.encode() + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
s.settimeout(10)
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(4096)
start = time.time()
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
print("closed", round(time.time() - start, 1))
)PY";

TEST(HttpServer, IdleKeepAliveConnectionIsClosed) {
  apiServer api(shortLimits());
  // The script leaves its read loop only when the server closes. After 10 s of silence its socket
  // raises an error instead, which shows up as a nonzero status.
  auto r = runPython(kIdle, {std::to_string(api.port()), kToken}, api.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 6), "closed") << r.out;
}

// A thousand connections that send nothing, then one real request.
const char* kThousandIdle = R"PY(
import socket, sys, http.client, resource
port = int(sys.argv[1]); token = sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
idle[0].sendall(b"GET /api/settings HTTP/1.1\r\n")  # a half-sent header too
c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
c.request("GET", "/api/settings?t=" + token)
r = c.getresponse()
print(r.status, len(idle))
)PY";

TEST(HttpServer, AThousandIdleConnectionsDoNotBlockANewClient) {
  struct rlimit rl {};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 2200) GTEST_SKIP() << "the descriptor limit is too low for this test";
  rlimit raised = rl;
  // The server runs in this process and needs a descriptor for its end of each connection. Only
  // the soft limit is raised, at most to the hard one, which needs no privilege.
  raised.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &raised);
  {
    httpTimeouts t;  // the real limits: nothing times out during the test
    apiServer api(t);
    auto r = runPython(kThousandIdle, {std::to_string(api.port()), kToken}, api.dir.path());
    EXPECT_EQ(r.out, "200 1000\n") << r.err;
  }
  // Put back only after the block above has taken the server down, so later tests run under the
  // limit they started with.
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(HttpServer, RequestContextEndsWhenTheClientLeaves) {
  // The handler runs on a server thread and refers to these locals, hence the atomics. They are
  // declared before the server so that they are destroyed after it.
  std::atomic<bool> ended{false};
  std::atomic<bool> started{false};
  std::promise<void> handlerBack;  // set once the handler saw its context end
  auto back = handlerBack.get_future();
  apiServer::extraRoutes = [&](httpRouter& r) {
    r.handle("GET", "/api/test-wait", [&](Request& req, ResponseWriter&) {
      started = true;
      req.ctx.wait();
      ended = req.ctx.done();
      // Set after `ended`, so a test that sees the promise fulfilled also sees the flag. A promise
      // can be set only once: a second request to this route would throw here.
      handlerBack.set_value();
    });
  };
  apiServer api;
  apiServer::extraRoutes = nullptr;
  // curl gives up after 1 s; the handler must then see its context end.
  auto r = curl(api.dir.path(), {"--max-time", "1", api.url("/api/test-wait")});
  EXPECT_TRUE(started.load());
  // curl may return before the server has noticed that it left, so the flag is read only after
  // this bounded wait.
  EXPECT_EQ(back.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(ended.load());
}

TEST(HttpServer, RouteTimeLimitEndsTheContext) {
  apiServer::extraRoutes = [](httpRouter& r) {
    routeOptions o;
    o.timeLimit = 200ms;
    r.handle(
        "GET", "/api/test-deadline",
        [](Request& req, ResponseWriter& w) {
          // Nothing but the end of the context releases this wait, so the 200 ms limit has to fire
          // for an answer to come. The handler can still write then, and the error's text becomes
          // the body.
          req.ctx.wait();
          (void)w.write(req.ctx.err().text());
        },
        o);
  };
  apiServer api;
  apiServer::extraRoutes = nullptr;
  auto r = curl(api.dir.path(), {api.url("/api/test-deadline")});
  EXPECT_EQ(r.out, "context deadline exceeded");
}

TEST(HttpServer, FlushedStreamArrivesPieceByPiece) {
  apiServer::extraRoutes = [](httpRouter& r) {
    r.handle("GET", "/api/test-stream", [](Request&, ResponseWriter& w) {
      ResponseWriter* f = flusherOf(w);
      // A fatal assertion in a lambda leaves only the lambda: the test itself goes on and fails at
      // the checks of the output.
      ASSERT_NE(f, nullptr);
      (void)w.write("first\n");
      (void)f->flush();
      (void)w.write("second\n");
    });
  };
  apiServer api;
  apiServer::extraRoutes = nullptr;
  auto r = curl(api.dir.path(), {"-i", "-N", api.url("/api/test-stream")});
  // The flush sends the headers before the body's length is known, so HTTP/1.1 needs chunked
  // framing. curl strips that framing, and the two pieces read as one text.
  EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("first\nsecond\n"), std::string::npos) << r.out;
}

// Four requests leave in one send, before any answer is read. Only the last asks for the
// connection to be closed, and that close is what ends the reading loop, so the count covers all
// four answers.
const char* kPipeline = R"PY(
import socket, sys
port = int(sys.argv[1]); token = sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
one = ("GET /api/settings?t=%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % token).encode()
s.sendall(one * 3 + b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
data = b""
s.settimeout(10)
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.count(b"HTTP/1.1 200 OK"))
)PY";

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  apiServer api;
  auto r = runPython(kPipeline, {std::to_string(api.port()), kToken}, api.dir.path());
  EXPECT_EQ(r.out, "4\n") << r.err;
}

TEST(HttpServer, AFaultingHandlerClosesOnlyItsOwnAnswer) {
  apiServer::extraRoutes = [](httpRouter& r) {
    r.handle("GET", "/api/test-fault", [](Request&, ResponseWriter& w) {
      (void)w.write("partial");
      throw std::runtime_error("handler fault");
    });
  };
  apiServer api;
  apiServer::extraRoutes = nullptr;
  auto h1 = curl(api.dir.path(), {"-w", "%{http_code}", api.url("/api/test-fault")});
  // curl prints 000 when it got no status line. The exact match also shows that "partial" never
  // reached the client.
  EXPECT_EQ(h1.out, "000");  // no answer: the connection closed
  auto h2 = curl(api.dir.path(), {"--http2-prior-knowledge", "-w", "%{http_code}", api.url("/api/test-fault")});
  EXPECT_NE(h2.out.find("000"), std::string::npos);
  // Both protocols are tried again, since one handler's fault must not stop the server from
  // answering either.
  EXPECT_EQ(curlStatus(api.dir.path(), {api.url("/api/settings")}), 200);
  EXPECT_EQ(curlStatus(api.dir.path(), {"--http2-prior-knowledge", api.url("/api/settings")}), 200);
}

TEST(HttpServer, ShutdownWithOpenStreamsEndsPromptly) {
  auto api = std::make_unique<apiServer>();
  auto watch = std::make_unique<busWatch>(api->server->bus);
  std::vector<std::unique_ptr<testing::childProcess>> streams;
  for (int i = 0; i < 3; i++) {
    streams.push_back(std::make_unique<testing::childProcess>(
        std::vector<std::string>{"curl", "-s", "-N", api->url("/api/events")}));
  }
  // Every stream is subscribed once the bus counts three subscribers.
  EXPECT_TRUE(watch->until([&] { return watch->others() >= 3; }));
  ASSERT_EQ(watch->others(), 3u);
  for (auto& s : streams) EXPECT_TRUE(s->waitForOutput("event: state", 10s));
  auto start = std::chrono::steady_clock::now();
  api->http->close();
  // The join comes before `served` is read below, so the serving thread is done by then.
  api->serving.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  // Serving ends with an error even after a deliberate close, but with one of its own; any other
  // failure would not pass here.
  EXPECT_TRUE(!api->served && is(api->served.error(), errServerClosed()));
  for (auto& s : streams) {
    auto r = s->wait();
    EXPECT_NE(r.out.find("event: state"), std::string::npos);
  }
  // The stream handlers end on their own tasks once their contexts ended.
  EXPECT_TRUE(watch->until([&] { return api->server->uiClients.load() == 0; }));
  EXPECT_EQ(api->server->uiClients.load(), 0);
  // The watch holds a reference to the server's bus and uses it in its destructor, so it is
  // destroyed first.
  watch.reset();
  api.reset();
}

}  // namespace
}  // namespace lumen
