// The event bus and GET /api/events: queue bounds, the fan-out, the stream's
// opening events, joins and leaves, and a stalled subscriber that never
// delays the others.
#include <gtest/gtest.h>

#include "bus_watch.h"
#include "service_fixture.h"
#include "tests/support/process.h"

namespace lumen {
namespace {

using namespace svctest;
using namespace std::chrono_literals;

// Waits until `reader` printed at least `n` lines, looking again at each
// write to its output.
bool waitForLines(const testing::childProcess& reader, long n) {
  return reader.waitForOutputWhere([n](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= n; },
                                   10s);
}

TEST(EventBus, SlowSubscriberKeepsTheNewest64) {
  eventBus bus;
  auto q = bus.subscribe();
  for (int i = 0; i < 200; i++) bus.publishText("n", std::to_string(i));
  EXPECT_EQ(q->size(), 64u);
  sseEvent ev;
  ASSERT_EQ(q->pop(Context::background(), 0s, ev), eventQueue::popped::event);
  EXPECT_EQ(ev.data, "136");
  bus.unsubscribe(q);
  bus.unsubscribe(q);  // a second time does nothing
  bus.unsubscribe(std::make_shared<eventQueue>());
  while (q->pop(Context::background(), 0s, ev) == eventQueue::popped::event) {
  }
  EXPECT_EQ(q->pop(Context::background(), 0s, ev), eventQueue::popped::closed);
  bus.publishText("nobody", "{}");  // no subscribers: nothing happens
  EXPECT_EQ(bus.subscribers(), 0u);
}

TEST(EventBus, InvalidTextIsReplacedNotRefused) {
  nlohmann::ordered_json j;
  j["name"] = std::string("bad \xff byte");
  EXPECT_NE(encodeJSON(j).find("bad"), std::string::npos);
}

// Reads an event stream and prints "name data" per event; stops after `n`
// events. With "join" it also opens a second stream after the first events.
const char* kReader = R"PY(
import http.client, sys
port = int(sys.argv[1]); token = sys.argv[2]; n = int(sys.argv[3])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
c.request("GET", "/api/events?t=" + token)
r = c.getresponse()
print(r.status, r.getheader("Content-Type"), r.getheader("Cache-Control"))
name = None
got = 0
while got < n:
    line = r.fp.readline().decode().rstrip("\n")
    if line.startswith("event: "):
        name = line[7:]
    elif line.startswith("data: "):
        print(name, line[6:])
        sys.stdout.flush()
        got += 1
)PY";

TEST(EventStream, OpeningEventsThenPublishedOnes) {
  apiServer api;
  busWatch watch(api.server->bus);
  testing::childProcess reader({"/usr/bin/python3", "-c", kReader, std::to_string(api.port()), kToken, "4"});
  EXPECT_TRUE(watch.until([&] { return watch.others() >= 1; }));
  // Wait until the stream's opening events went out: the reader prints its
  // status line and one line per event, four lines before ours.
  EXPECT_TRUE(waitForLines(reader, 4));
  EXPECT_EQ(api.server->uiClients.load(), 1);
  api.server->bus.publish("log", nlohmann::json("hello"));
  auto r = reader.wait();
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  EXPECT_EQ(lines[0], "200 text/event-stream no-cache");
  EXPECT_EQ(lines[1].substr(0, 9), "progress ");
  EXPECT_EQ(lines[2].substr(0, 6), "state ");
  EXPECT_NE(lines[2].find("\"rootDirs\":[]"), std::string::npos);
  EXPECT_NE(lines[2].find("\"instance\":\"" + serverInstance() + "\""), std::string::npos);
  EXPECT_EQ(lines[3].substr(0, 6), "state ");  // the join's own "state"
  EXPECT_EQ(lines[4], "log \"hello\"");
  EXPECT_TRUE(watch.until([&] { return api.server->uiClients.load() == 0; }));
  EXPECT_EQ(api.server->uiClients.load(), 0);
}

TEST(EventStream, AJoinAndALeaveReachTheOtherClient) {
  apiServer api;
  busWatch watch(api.server->bus);
  testing::childProcess first({"/usr/bin/python3", "-c", kReader, std::to_string(api.port()), kToken, "5"});
  EXPECT_TRUE(watch.until([&] { return watch.others() >= 1; }));
  {
    testing::childProcess second({"/usr/bin/python3", "-c", kReader, std::to_string(api.port()), kToken, "3"});
    EXPECT_EQ(second.wait().status, 0);
  }
  auto r = first.wait();
  // progress, state, state (own join), state (second joins), state (second leaves)
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
  EXPECT_EQ(r.out.find("log "), std::string::npos);
}

// Connects to the stream and never reads: its socket buffers fill up.
const char* kStalled = R"PY(
import socket, sys, time
port = int(sys.argv[1]); token = sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
s.sendall(("GET /api/events?t=%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % token).encode())
print("connected", flush=True)
time.sleep(120)
)PY";

TEST(EventStream, AStalledSubscriberNeverDelaysTheOthers) {
  apiServer api;
  busWatch watch(api.server->bus);
  testing::childProcess stalled({"/usr/bin/python3", "-c", kStalled, std::to_string(api.port()), kToken});
  EXPECT_TRUE(watch.until([&] { return watch.others() >= 1; }));
  ASSERT_EQ(watch.others(), 1u);
  // Enough to fill the stalled client's socket and then its queue, many times over.
  const std::string big(16 * 1024, 'x');
  for (int i = 0; i < 400; i++) api.server->bus.publish("log", nlohmann::json(big));
  testing::childProcess live({"/usr/bin/python3", "-c", kReader, std::to_string(api.port()), kToken, "4"});
  EXPECT_TRUE(watch.until([&] { return watch.others() >= 2; }));
  EXPECT_TRUE(waitForLines(live, 4));
  auto start = std::chrono::steady_clock::now();
  api.server->bus.publish("log", nlohmann::json("to the live one"));
  auto r = live.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(r.out.find("log \"to the live one\""), std::string::npos) << r.out;
}

TEST(EventStream, CurlFollowsTheStream) {
  apiServer api;
  auto r = curl(api.dir.path(), {"-N", "--max-time", "1", api.url("/api/events")});
  EXPECT_EQ(r.out.substr(0, 16), "event: progress\n") << r.out;
  EXPECT_NE(r.out.find("event: state\ndata: {\"connected\":false"), std::string::npos) << r.out;
}

// A writer that cannot stream, as an in-process bridge without flush control.
class bufferedWriter final : public ResponseWriter {
 public:
  headerMap& header() override { return h; }
  void writeHeader(int s) override {
    if (!status) status = s;
  }
  Result<> write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return ok();
  }
  headerMap h;
  int status = 0;
  std::string body;
};

TEST(EventStream, AWriterThatCannotStreamIsRefused) {
  apiServer api;
  Request req;
  req.method = "GET";
  req.path = "/api/events";
  req.rawQuery = std::string("t=") + kToken;
  req.target = req.path + "?" + req.rawQuery;
  req.host = "127.0.0.1";
  bufferedWriter w;
  api.server->serveHTTP(req, w);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "this connection does not support streaming\n");
  EXPECT_EQ(api.server->uiClients.load(), 0);
  EXPECT_EQ(api.server->bus.subscribers(), 0u);
}

TEST(EventStream, OneScannerForEveryCaller) {
  apiServer api;
  std::vector<std::shared_ptr<deviceScanner>> got(8);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 8; i++) tasks.emplace_back([&, i] { got[i] = api.server->deviceScan(); });
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // No list was ever built: a new stream gets no "devices" event.
  auto r = curl(api.dir.path(), {"-N", "--max-time", "1", api.url("/api/events")});
  EXPECT_EQ(r.out.find("event: devices"), std::string::npos);
}

}  // namespace
}  // namespace lumen
