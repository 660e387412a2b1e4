// The Server behind the window's interface: settings, the language setter,
// the UI-client counter, and the "lumenbox" scheme answered by the Server's
// own video handlers (and nothing else) through the reply pipe.
#include <gtest/gtest.h>

#include "service/server.h"
#include "tests/frame/scoped_env.h"
#include "tests/ui/qt_support.h"
#include "ui/scheme_handler.h"
#include "ui/server_window.h"

namespace lumen {
namespace {

struct answer {
  int status = 0;
  headerList headers;
  std::string body;
};

// Runs one scheme request through the adapter and reads the pipe to its end.
answer ask(windowService& svc, schemeRequest req) {
  auto pipe = std::make_shared<schemePipe>();
  schemeReplyDevice dev(pipe);
  schemePipeWriter w(pipe);
  svc.serveScheme(req, w);
  w.finish();
  answer a;
  a.status = pipe->status;
  a.headers = pipe->headers;
  while (!dev.atEnd()) a.body += dev.readAll().toStdString();
  return a;
}

class ServerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    env.set("DROVELIN_SETTINGS", dir / "settings.json");
    Settings st;
    st.Dest = "/srv/photos";
    st.Lang = "ja";
    server = std::make_shared<Server>("0123456789abcdef0123456789abcdef", nullptr, Filter{}, st);
    server->router().handle("GET", "/api/original", [](Request& req, ResponseWriter& w) {
      w.header().set("Content-Type", "video/quicktime");
      w.header().set("X-Range-Seen", req.header("Range"));
      w.writeHeader(206);
      ASSERT_TRUE(w.write("id=" + req.query("id")));
      ASSERT_TRUE(w.write(";path=" + req.path));
    });
    server->router().handle("GET", "/api/settings", [](Request&, ResponseWriter& w) { ASSERT_TRUE(w.write("secret")); });
    svc = serverWindowService(server, "http://127.0.0.1:1234/");
  }
  testing::scopedEnv env;
  testing::tempDir dir;
  std::shared_ptr<Server> server;
  std::shared_ptr<windowService> svc;
};

TEST_F(ServerWindow, SettingsLanguageAndClients) {
  EXPECT_EQ(svc->apiBase(), "http://127.0.0.1:1234/");
  EXPECT_EQ(svc->settings().Dest, "/srv/photos");
  ASSERT_TRUE(svc->setLang("en"));
  EXPECT_EQ(server->settingsCopy().Lang, "en");
  svc->addUIClients(1);
  EXPECT_EQ(server->uiClients.load(), 1);
  svc->addUIClients(-1);
  EXPECT_EQ(server->uiClients.load(), 0);
}

TEST_F(ServerWindow, SchemeReachesTheVideoHandlersOnly) {
  auto a = ask(*svc, {"GET", "lumenbox://app/api/original?id=%2FDCIM%2F100APPLE%2FIMG_0001.MOV", {{"Range", "bytes=10-"}}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "id=/DCIM/100APPLE/IMG_0001.MOV;path=/api/original");
  bool sawType = false, sawRange = false;
  for (const auto& [k, v] : a.headers) {
    sawType = sawType || (k == "Content-Type" && v == "video/quicktime");
    sawRange = sawRange || (k == "X-Range-Seen" && v == "bytes=10-");
  }
  EXPECT_TRUE(sawType);
  EXPECT_TRUE(sawRange);
  // Every other API path stays behind the token: the scheme answers 404.
  auto other = ask(*svc, {"GET", "lumenbox://app/api/settings", {}});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace lumen
