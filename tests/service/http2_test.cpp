// HTTP/2 over cleartext on the API's port, through curl's prior-knowledge
// mode and Python's h2: the same answers as HTTP/1.1, streaming, body
// limits, a stream whose client stops reading beside a live one, and a
// shutdown with open streams.
#include <gtest/gtest.h>

#include "service/serve_content.h"
#include "bus_watch.h"
#include "service_fixture.h"

namespace lumen {
namespace {

using namespace svctest;
using namespace std::chrono_literals;

// Prior knowledge makes curl speak HTTP/2 from the first byte, with no upgrade from HTTP/1.1. The
// list is taken by value, so putting the option in front leaves the caller's arguments alone.
testing::processResult curl2(const apiServer& api, std::vector<std::string> args) {
  args.insert(args.begin(), "--http2-prior-knowledge");
  return curl(api.dir.path(), args);
}

TEST(Http2, SameAnswersAsHttp1) {
  // The hook is static, so it is filled before the server is built and emptied right after;
  // otherwise the route would carry over to servers built later.
  apiServer::extraRoutes = [](httpRouter& r) {
    r.handle("GET", "/api/test-bytes", [](Request& req, ResponseWriter& w) {
      // The body is 1000 'z' and then "end", 1003 bytes. Asking for everything from byte 1000
      // yields the last three, hence 1000-1002/1003 in the range row.
      bytesSource src(std::string(1000, 'z') + "end");
      serveContent(w, req, "x.bin", {}, src);
    });
  };
  apiServer api;
  apiServer::extraRoutes = nullptr;
  struct row {
    std::string name;
    std::vector<std::string> args;
    std::string status;
    std::string has;
  };
  // With -i the headers are printed before the body, so the text in `has` may come from either.
  // Header names are matched in lower case, as HTTP/2 sends them.
  for (const row& r : std::vector<row>{
           {"settings", {api.url("/api/settings")}, "HTTP/2 200", "\"defaultDest\""},
           {"head", {"-I", api.url("/api/settings")}, "HTTP/2 200", "content-length: "},
           {"no token", {api.base + "/api/settings"}, "HTTP/2 401", "unauthorized"},
           {"foreign host", {"-H", "Host: example.com", api.url("/api/settings")}, "HTTP/2 403", "forbidden host"},
           {"unknown path", {api.url("/api/none")}, "HTTP/2 404", "404 page not found"},
           {"wrong method", {"-X", "DELETE", api.url("/api/settings")}, "HTTP/2 405", "allow: GET, HEAD, POST"},
           {"post", {"--data-binary", "{\"overwrite\":true}", api.url("/api/settings")}, "HTTP/2 200",
            "\"overwrite\":true"},
           {"empty body", {"-X", "POST", api.url("/api/settings")}, "HTTP/2 400", "empty request body"},
           {"range", {"-r", "1000-", api.url("/api/test-bytes")}, "HTTP/2 206", "content-range: bytes 1000-1002/1003"},
           {"notice", {api.base + "/"}, "HTTP/2 200", "serves /api/ only"},
       }) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"-i"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto got = curl2(api, args);
    EXPECT_EQ(got.out.substr(0, r.status.size()), r.status) << got.out.substr(0, 300);
    EXPECT_NE(got.out.find(r.has), std::string::npos) << got.out.substr(0, 500);
  }
  std::string big = api.dir / "big.json";
  // The JSON is well formed, 5 MiB plus 11 bytes of wrapping, so its syntax gives no reason to
  // refuse it. It goes through a file because so long a text does not fit in one command-line
  // argument.
  writeFile(big, "{\"dest\":\"" + std::string(5 * 1024 * 1024, 'a') + "\"}");
  auto got = curl2(api, {"-w", "%{http_code}", "--data-binary", "@" + big, api.url("/api/settings")});
  EXPECT_NE(got.out.find("\"code\":\"bad_request\""), std::string::npos) << got.out.substr(0, 300);
  // -w prints the status after the body, so the output ends with it.
  EXPECT_TRUE(got.out.ends_with("400"));
}

TEST(Http2, EventStreamFollowsWithCurl) {
  apiServer api;
  // The stream has no end of its own, so curl is cut off after one second. That makes curl report
  // a failure, which is why only its output is checked.
  auto got = curl2(api, {"-N", "--max-time", "1", api.url("/api/events")});
  EXPECT_EQ(got.out.substr(0, 16), "event: progress\n") << got.out;
  EXPECT_NE(got.out.find("event: state\n"), std::string::npos);
}

// Two streams on one connection: the first asks for a large body and its
// window is never opened again; the second must still be answered.
const char* kTwoStreams = R"PY(
import socket, sys
import h2.connection, h2.config, h2.events, h2.settings
port = int(sys.argv[1]); token = sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(10)
c = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
c.initiate_connection()
c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
s.sendall(c.data_to_send())
def req(path):
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, [(":method", "GET"), (":path", path + "?t=" + token), (":scheme", "http"),
                         (":authority", "localhost")], end_stream=True)
    s.sendall(c.data_to_send())
    return sid
big = req("/api/test-big")
small = None
done = {}
got_big = 0
while True:
    data = s.recv(65536)
    if not data:
        break
    for ev in c.receive_data(data):
        if isinstance(ev, h2.events.DataReceived):
            if ev.stream_id == big:
                # The connection's window is reopened, the stream's never: it stalls.
                got_big += len(ev.data)
                c.increment_flow_control_window(ev.flow_controlled_length)
            else:
                c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                done[ev.stream_id] = done.get(ev.stream_id, b"") + ev.data
        if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == big and small is None:
            small = req("/api/settings")
        if isinstance(ev, h2.events.StreamEnded) and ev.stream_id == small:
            print("small", len(done[small]) > 0, "big", got_big < 4 * 1024 * 1024)
            sys.exit(0)
    s.sendall(c.data_to_send())
)PY";

TEST(Http2, AStalledStreamDoesNotHoldUpAnother) {
  apiServer::extraRoutes = [](httpRouter& r) {
    r.handle("GET", "/api/test-big", [](Request&, ResponseWriter& w) {
      // 64 chunks of 64 KiB make 4 MiB, while the client's stream window lets 65535 bytes through.
      // Even one chunk is a byte too large for it.
      std::string chunk(64 * 1024, 'b');
      for (int i = 0; i < 64; i++) {
        if (!w.write(chunk)) return;
      }
    });
  };
  apiServer api;
  apiServer::extraRoutes = nullptr;
  auto r = runPython(kTwoStreams, {std::to_string(api.port()), kToken}, api.dir.path());
  // The script asks for the settings once the big answer's headers have come, so both streams are
  // open together. The first True says the small answer had a body, the second that less than 4
  // MiB of the big one had arrived.
  EXPECT_EQ(r.out, "small True big True\n") << r.err;
}

TEST(Http2, ShutdownWithOpenStreamsEndsPromptly) {
  auto api = std::make_unique<apiServer>();
  auto watch = std::make_unique<busWatch>(api->server->bus);
  std::vector<std::unique_ptr<testing::childProcess>> streams;
  for (int i = 0; i < 3; i++) {
    streams.push_back(std::make_unique<testing::childProcess>(
        std::vector<std::string>{"curl", "-s", "-N", "--http2-prior-knowledge", api->url("/api/events")}));
  }
  EXPECT_TRUE(watch->until([&] { return watch->others() >= 3; }));
  ASSERT_EQ(watch->others(), 3u);
  // A counted subscriber need not have printed anything yet. Closing before this wait could leave
  // a client with no "state" event to find in its output afterwards.
  for (auto& s : streams) EXPECT_TRUE(s->waitForOutput("event: state", 10s));
  auto start = std::chrono::steady_clock::now();
  // These curls have no time limit, so their streams stay open until the server ends them. The
  // clock covers the close and the end of the serving thread.
  api->http->close();
  api->serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (auto& s : streams) EXPECT_NE(s->wait().out.find("event: state"), std::string::npos);
  // The stream handlers end on their own tasks once their contexts ended.
  EXPECT_TRUE(watch->until([&] { return api->server->uiClients.load() == 0; }));
  EXPECT_EQ(api->server->uiClients.load(), 0);
  // The watch unsubscribes from the server's bus in its destructor, so it must go before the
  // server does.
  watch.reset();
  api.reset();
}

}  // namespace
}  // namespace lumen
