// Test helpers of the session service: a private temporary folder, running
// an outside client (curl, Python) and collecting its output, and a Server
// with its route table served on a loopback port with short time limits.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/settings_store.h"
#include "service/http_server.h"
#include "service/route_table.h"
#include "service/server.h"
#include "tests/frame/scoped_env.h"
#include "tests/support/process.h"

namespace lumen::svctest {

// The tests' one temporary folder, removed with its contents.
using tempDir = lumen::testing::tempDir;

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Runs a Python client script (text) with arguments.
inline testing::processResult runPython(const std::string& script, const std::vector<std::string>& args,
                                        const std::string& dir) {
  static int seq = 0;
  std::string path = dir + "/client-" + std::to_string(seq++) + ".py";
  writeFile(path, script);
  std::vector<std::string> argv = {"/usr/bin/python3", path};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProcess(argv);
}

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A Server with its routes, served on 127.0.0.1 with the given time limits.
// Settings go to a file in the fixture's folder. `setup` fills the Server's
// seams (openers, worker, caches) before it serves: request threads read
// them without a lock, as the program sets them once at start-up.
class apiServer {
 public:
  explicit apiServer(httpTimeouts limits = {}, Settings settings = {},
                     const std::function<void(apiServer&)>& setup = nullptr) {
    ::setenv("DROVELIN_SETTINGS", (dir / "settings.json").c_str(), 1);
    server = std::make_shared<Server>(kToken, nullptr, Filter{}, std::move(settings));
    buildRoutes(*server);
    if (extraRoutes) extraRoutes(server->router());
    if (setup) setup(*this);
    httpServerConfig cfg;
    cfg.timeouts = limits;
    cfg.ioThreads = 2;
    http = std::make_unique<httpServer>(
        httpApp{[s = server](std::string_view m, std::string_view p) { return s->router().bodyLimitFor(m, p); },
                [s = server](Request& req, ResponseWriter& w) { s->serveHTTP(req, w); }},
        cfg);
    auto r = http->listen("127.0.0.1", 0);
    EXPECT_TRUE(r.has_value());
    base = "http://" + http->address();
    serving = std::jthread([this] { served = http->serve(); });
  }
  ~apiServer() {
    http->close();
    if (serving.joinable()) serving.join();
    http.reset();
    ::unsetenv("DROVELIN_SETTINGS");
  }
  // A URL with the token in the query.
  std::string url(const std::string& path) const {
    return base + path + (path.find('?') == std::string::npos ? "?t=" : "&t=") + kToken;
  }
  int port() const { return std::stoi(base.substr(base.rfind(':') + 1)); }

  // Routes added before serving (set before constructing).
  static inline std::function<void(httpRouter&)> extraRoutes;

  tempDir dir;
  std::shared_ptr<Server> server;
  std::unique_ptr<httpServer> http;
  std::string base;
  Result<> served = ok();
  std::jthread serving;
};

// A value a hook sets on a request thread and the test reads once the reply
// is in. The reply comes back through another process (curl), which orders
// nothing a thread checker can see, so the value is kept under a lock.
template <typename T>
class hookSeen {
 public:
  void set(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  T get() const {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// curl with the common switches: silent, and the status code printed last.
inline testing::processResult curl(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProcess(argv);
}

inline int curlStatus(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
  auto r = curl(dir, args);
  try {
    return std::stoi(r.out);
  } catch (...) {
    return -1;
  }
}

}  // namespace lumen::svctest
