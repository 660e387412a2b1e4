// The API frame through curl: the host and token tables, methods, HEAD,
// body limits, the error reply, the request log and the in-process scheme.
#include <gtest/gtest.h>

#include "frame/debuglog.h"
#include "service/api_frame.h"
#include "service_fixture.h"

namespace lumen {
namespace {

using namespace svctest;

// Drives a running apiServer through an outside curl process and checks the status codes, headers,
// error bodies and debug log that result. Apart from the plain table for stripToken, each test
// builds its own server. api.url adds the access token to an address and api.base leaves it out,
// so the choice between them decides whether a request is authorised. Routes that a test needs for
// itself go into the static apiServer::extraRoutes, which has to be set before the server is
// constructed. The scheme test also bypasses HTTP and hands a Request and a keptWriter straight to
// handleVideoScheme.
TEST(ApiFrame, HostTable) {
  apiServer api;
  struct row {
    std::string host;
    int want;
  };
  for (const row& r : std::vector<row>{{"localhost:1234", 200},
                                       {"127.0.0.1", 200},
                                       {"[::1]:1234", 200},
                                       {"localhost", 200},
                                       {"LOCALHOST", 403},
                                       {"127.0.0.2", 403},
                                       {"127.0.0.1.nip.io", 403},
                                       {"attacker.example:80", 403},
                                       {"localhost.", 403}}) {
    SCOPED_TRACE(r.host);
    // The address carries the right token, so a 403 here can only be about the Host value.
    EXPECT_EQ(curlStatus(api.dir.path(), {"-H", "Host: " + r.host, api.url("/api/settings")}), r.want);
  }
  auto body = curl(api.dir.path(), {"-H", "Host: evil.example", api.url("/api/settings")});
  EXPECT_EQ(body.out, "forbidden host\n");
}

TEST(ApiFrame, TokenTable) {
  apiServer api;
  const std::string wrong = "ffffffffffffffffffffffffffffffff";
  struct row {
    std::string name;
    std::vector<std::string> args;
    int want;
  };
  const std::string plain = api.base + "/api/settings";
  // One right token is enough, in the query or in the header, and a wrong one in the other place
  // does not spoil it. The comparison covers the full length and the case: the first 31 characters
  // alone, or the whole token with one more character, both get 401.
  for (const row& r : std::vector<row>{
           {"query", {api.url("/api/settings")}, 200},
           {"header", {"-H", std::string("X-Auth-Token: ") + kToken, plain}, 200},
           {"header right, query wrong", {"-H", std::string("X-Auth-Token: ") + kToken, plain + "?t=" + wrong}, 200},
           {"query right, header wrong", {"-H", "X-Auth-Token: " + wrong, api.url("/api/settings")}, 200},
           {"neither", {plain}, 401},
           {"wrong query", {plain + "?t=" + wrong}, 401},
           {"prefix", {plain + "?t=" + std::string(kToken).substr(0, 31)}, 401},
           {"longer", {plain + "?t=" + std::string(kToken) + "0"}, 401},
           {"upper case", {plain + "?t=0123456789ABCDEF0123456789ABCDEF"}, 401},
       }) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(curlStatus(api.dir.path(), r.args), r.want);
  }
  EXPECT_EQ(curl(api.dir.path(), {plain}).out, "unauthorized\n");
}

TEST(ApiFrame, MethodsAndPaths) {
  apiServer api;
  struct row {
    std::string method;
    std::string path;
    bool token;
    int want;
  };
  // The token is asked for under /api/ only, so the first two rows do without it. A wrong method
  // is not answered the same way everywhere: PUT on the GET route /api/settings gives 405, but GET
  // on the POST route /api/ui-settled gives 404, and POST to an unknown path gives 405 rather than
  // 404.
  for (const row& r : std::vector<row>{{"GET", "/", false, 200},
                                       {"GET", "/nothing-here", false, 404},
                                       {"GET", "/api/nothing-here", true, 404},
                                       {"POST", "/nothing-here", false, 405},
                                       {"PUT", "/api/settings", true, 405},
                                       {"DELETE", "/api/settings", true, 405},
                                       {"POST", "/api/events", true, 405},
                                       {"GET", "/api/ui-settled", true, 404},
                                       {"POST", "/api/ui-settled", true, 204},
                                       {"POST", "/api/ui-settled", false, 401}}) {
    SCOPED_TRACE(r.method + " " + r.path);
    std::string u = r.token ? api.url(r.path) : api.base + r.path;
    EXPECT_EQ(curlStatus(api.dir.path(), {"-X", r.method, u}), r.want);
  }
  // With -i curl prints the reply headers ahead of the body, so both can be searched in one
  // string.
  auto notice = curl(api.dir.path(), {"-i", api.base + "/"});
  EXPECT_NE(notice.out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(notice.out.find("The LumenBox UI is the desktop window; this address serves /api/ only.\n"),
            std::string::npos);
  EXPECT_EQ(curl(api.dir.path(), {api.base + "/missing"}).out, "404 page not found\n");
}

TEST(ApiFrame, HeadAnswersLikeGetWithoutBody) {
  apiServer api;
  auto get = curl(api.dir.path(), {api.url("/api/settings")});
  // With -I curl sends HEAD and prints only the headers it receives.
  auto head = curl(api.dir.path(), {"-I", api.url("/api/settings")});
  EXPECT_NE(head.out.find("HTTP/1.1 200 OK"), std::string::npos);
  // The GET ran without -i, so the size of its output is exactly the body length that HEAD has to
  // announce.
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(get.out.size())), std::string::npos) << head.out;
  // The settings are a JSON object, so a brace in the output would mean that a body was sent.
  EXPECT_EQ(head.out.find("{"), std::string::npos);
}

TEST(ApiFrame, BodyLimitsAndErrorReply) {
  apiServer api;
  std::string big = api.dir / "big.json";
  // The wrapping adds 11 bytes to the 4 MiB string, which makes 4194315 bytes, just over the limit
  // of 4194304.
  writeFile(big, "{\"dest\":\"" + std::string(4 * 1024 * 1024, 'a') + "\"}");
  std::string exact = api.dir / "exact.json";
  // Exactly at the limit: still read.
  std::string pad(4 * 1024 * 1024 - std::string("{\"lang\":\"\"}").size(), ' ');
  // The object takes 11 bytes and the padding 4194293, together 4194304. Blanks after the value
  // are valid JSON, so only the size is being tried.
  writeFile(exact, "{\"lang\":\"\"}" + pad);
  std::string deep = api.dir / "deep.json";
  // Balanced brackets, 200000 bytes in all, are far below the size limit, so the refusal has to
  // come from the parser, which must return an error instead of running out of stack.
  writeFile(deep, std::string(100000, '[') + std::string(100000, ']'));
  struct row {
    std::string name;
    std::vector<std::string> args;
    int want;
    std::string has;
  };
  // The chunked row sends no Content-Length, so the limit has to hold while the body is being read
  // and not just against the announced size. An announced length of 0 and a POST with no length at
  // all are told apart by their messages, though both give 400.
  for (const row& r : std::vector<row>{
           {"over 4 MiB", {"--data-binary", "@" + big}, 400, "\"code\":\"bad_request\""},
           {"over 4 MiB, chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big}, 400,
            "\"code\":\"bad_request\""},
           {"at the limit", {"--data-binary", "@" + exact}, 200, "\"dest\""},
           {"empty body", {"-H", "Content-Length: 0", "-X", "POST"}, 400, "cannot parse the request body: EOF"},
           {"no body", {"-X", "POST"}, 400, "{\"error\":\"empty request body\",\"code\":\"bad_request\"}"},
           {"not JSON", {"--data-binary", "{nope"}, 400, "cannot parse the request body"},
           {"deep nesting", {"--data-binary", "@" + deep}, 400, "cannot parse the request body"},
           {"wrong type", {"--data-binary", "{\"overwrite\":\"yes\"}"}, 400, "bad_request"},
           {"not an object", {"--data-binary", "[1,2]"}, 400, "bad_request"},
       }) {
    SCOPED_TRACE(r.name);
    // curl writes the status on a line of its own after the body. The last newline in the output
    // therefore separates the two, even when the body itself ends in one.
    std::vector<std::string> args = {"-w", "\n%{http_code}"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back(api.url("/api/settings"));
    auto got = curl(api.dir.path(), args);
    auto nl = got.out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << got.out;
    EXPECT_EQ(std::stoi(got.out.substr(nl + 1)), r.want) << got.out.substr(0, 300);
    EXPECT_NE(got.out.find(r.has), std::string::npos) << got.out.substr(0, 300);
  }
  // A server that refused a large body is still serving.
  EXPECT_EQ(curlStatus(api.dir.path(), {api.url("/api/settings")}), 200);
}

TEST(ApiFrame, RequestLogNeverCarriesTheToken) {
  apiServer api;
  std::string log = api.dir / "debug.log";
  ASSERT_TRUE(StartDebugLog(log).has_value());
  httpRouter& r = api.server->router();
  (void)r;
  // The token sits between two other parameters, which must both survive in the log.
  EXPECT_EQ(curlStatus(api.dir.path(), {api.base + "/api/settings?a=1&t=" + kToken + "&b=two"}), 200);
  EXPECT_EQ(curlStatus(api.dir.path(), {api.base + "/api/settings?t=" + kToken}), 200);
  // %74 is an encoded t, so the server takes this as the token parameter and the log has to
  // recognise it as well.
  EXPECT_EQ(curlStatus(api.dir.path(), {api.base + "/api/settings?%74=" + kToken}), 200);
  // Dropping the first character and adding one at the end keeps the length but makes the token
  // wrong, which brings the rejection line into the log.
  EXPECT_EQ(curlStatus(api.dir.path(), {api.base + "/api/settings?t=" + std::string(kToken).substr(1) + "0"}), 401);
  EXPECT_EQ(curlStatus(api.dir.path(), {"-X", "POST", api.url("/api/ui-settled")}), 204);
  StopDebugLog();
  std::string text = readFile(log);
  // Looking for the first 20 characters also catches a token that was logged cut short.
  EXPECT_EQ(text.find(std::string(kToken).substr(0, 20)), std::string::npos) << text;
  // The request line keeps the remaining parameters in their order, while the reply lines below
  // show the path without a query.
  EXPECT_NE(text.find("HTTP → GET /api/settings?a=1&b=two"), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP ← GET /api/settings 200 ("), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP ← GET /api/settings 401 ("), std::string::npos) << text;
  EXPECT_NE(text.find("reject: token mismatch (GET /api/settings)"), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP ← POST /api/ui-settled 204 ("), std::string::npos) << text;
}

TEST(ApiFrame, StripTokenTable) {
  struct row {
    std::string in, want;
  };
  // Names are compared after decoding and as a whole, so %74 is removed and tt stays. Repeated
  // tokens all go, and the question mark goes too when nothing is left behind it.
  for (const row& r : std::vector<row>{{"/a?t=x", "/a"},
                                       {"/a?b=1&t=x&c=2", "/a?b=1&c=2"},
                                       {"/a?t=x&t=y", "/a"},
                                       {"/a?%74=x", "/a"},
                                       {"/a?tt=x", "/a?tt=x"},
                                       {"/a", "/a"}}) {
    EXPECT_EQ(stripToken(r.in), r.want) << r.in;
  }
}

TEST(ApiFrame, UnsetStatusIsLoggedAs200) {
  apiServer::extraRoutes = [](httpRouter& r) {
    // The handler writes a body without ever setting a status, so the 200 has to be filled in both
    // for the client and for the log.
    r.handle("GET", "/api/test-body-only", [](Request&, ResponseWriter& w) { (void)w.write("hello"); });
  };
  apiServer api;
  // The hook is static, so it is cleared once the routes are registered; otherwise servers built
  // by later tests would get this route too.
  apiServer::extraRoutes = nullptr;
  std::string log = api.dir / "debug.log";
  ASSERT_TRUE(StartDebugLog(log).has_value());
  auto got = curl(api.dir.path(), {"-i", api.url("/api/test-body-only")});
  StopDebugLog();
  EXPECT_NE(got.out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(readFile(log).find("HTTP ← GET /api/test-body-only 200 ("), std::string::npos);
}

// A writer that keeps what a handler sent, as the window's scheme bridge would.
class keptWriter final : public ResponseWriter {
 public:
  headerMap& header() override { return h; }
  // The first status wins, and later calls change nothing.
  void writeHeader(int s) override {
    if (!status) status = s;
  }
  // A write before any status counts as 200, so a handler that only writes still leaves a usable
  // status.
  Result<> write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return ok();
  }
  headerMap h;
  int status = 0;
  std::string body;
};

TEST(ApiFrame, SchemeAnswersOnlyTheVideoRoutes) {
  apiServer::extraRoutes = [](httpRouter& r) {
    r.handle("GET", "/api/original", [](Request& req, ResponseWriter& w) { (void)w.write("original " + req.query("id")); });
    // This route is registered, so its 404 below shows that the scheme turns it away and not that
    // the router lacks it.
    r.handle("GET", "/api/devices", [](Request&, ResponseWriter& w) { (void)w.write("devices"); });
  };
  apiServer api;
  apiServer::extraRoutes = nullptr;
  struct row {
    std::string path;
    int want;
    std::string body;
  };
  // These requests carry neither a Host header nor a token, and the video routes answer all the
  // same. Everything else gets the plain 404 text, even a registered route such as /api/settings.
  for (const row& r : std::vector<row>{{"/api/original", 200, "original a/b.mov"},
                                       // The real remux route: the id was never listed.
                                       {"/api/video-remux", 404,
                                        "{\"error\":\"item no longer available; reopen the folder and retry\","
                                        "\"code\":\"item_gone\"}\n"},
                                       {"/api/devices", 404, "404 page not found\n"},
                                       {"/api/settings", 404, "404 page not found\n"},
                                       {"/", 404, "404 page not found\n"}}) {
    Request req;
    req.method = "GET";
    req.path = r.path;
    // The id is encoded here and reaches the handler decoded, as a/b.mov.
    req.rawQuery = "id=a%2Fb.mov";
    req.target = r.path + "?" + req.rawQuery;
    keptWriter w;
    api.server->handleVideoScheme(req, w);
    EXPECT_EQ(w.status, r.want) << r.path;
    EXPECT_EQ(w.body, r.body) << r.path;
  }
  // The diagnostic text says that a scheme request has arrived, followed by its path.
  EXPECT_NE(latestVideoHTTPDiag().find("scheme 请求到达 /"), std::string::npos);
  // Over HTTP the same route still needs the token.
  EXPECT_EQ(curlStatus(api.dir.path(), {api.base + "/api/original?id=x"}), 401);
  // The diagnostic now names a wrong token as the reason; the one after it says that the host is
  // not this machine.
  EXPECT_NE(latestVideoHTTPDiag().find("token 不对"), std::string::npos);
  // The token is right this time, so the refusal comes from the Host value alone.
  EXPECT_EQ(curlStatus(api.dir.path(), {"-H", "Host: example.com", api.url("/api/original?id=x")}), 403);
  EXPECT_NE(latestVideoHTTPDiag().find("host 非本机 (\"example.com\")"), std::string::npos);
}

TEST(ApiFrame, HeaderValuesNeverCarryLineBreaks) {
  apiServer::extraRoutes = [](httpRouter& r) {
    r.handle("GET", "/api/test-header", [](Request& req, ResponseWriter& w) {
      w.header().set("X-Device-Name", req.query("name"));
      w.header().set("Content-Disposition", "inline; filename=\"" + req.query("name") + "\"");
      (void)w.write("ok");
    });
  };
  apiServer api;
  apiServer::extraRoutes = nullptr;
  // The name decodes to Bob, CR, LF, a Set-Cookie text and a final LF. Written out unchanged, it
  // would begin a header line of its own.
  auto got = curl(api.dir.path(), {"-i", api.url("/api/test-header?name=Bob%0D%0ASet-Cookie:%20x=1%0A")});
  EXPECT_EQ(got.out.find("\r\nSet-Cookie"), std::string::npos) << got.out;
  // Each CR and each LF turns into one blank, hence two blanks after Bob and one at the end of the
  // value.
  EXPECT_NE(got.out.find("X-Device-Name: Bob  Set-Cookie: x=1 \r\n"), std::string::npos) << got.out;
  EXPECT_EQ(headerSafe("a\rb\nc"), "a b c");
}

}  // namespace
}  // namespace lumen
