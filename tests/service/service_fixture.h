// Test helpers of the session service: a private temporary folder, running
// an outside client (curl, Python) and collecting its output, and a Server
// with its route table served on a loopback port with short time limits.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace lumen::svctest {

// A folder under the system's temporary folder, removed with its contents.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumenbox-svc-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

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

struct procResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A child process with its output going to files in `dir`.
class childProc {
 public:
  childProc(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env = {}) {
    static int seq = 0;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(seq++);
    outPath_ = dir + "/out-" + tag;
    errPath_ = dir + "/err-" + tag;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    for (const auto& e : env) envs.push_back(e);
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~childProc() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits for the end; the exit status, or 128+signal.
  procResult wait() {
    procResult r;
    int st = 0;
    if (pid_ > 0 && !reaped_) {
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    r.status = status_;
    r.out = readFile(outPath_);
    r.err = readFile(errPath_);
    return r;
  }
  std::string outSoFar() const { return readFile(outPath_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string outPath_, errPath_;
};

inline procResult run(const std::vector<std::string>& argv, const std::string& dir,
                      const std::vector<std::string>& env = {}) {
  childProc p(argv, dir, env);
  return p.wait();
}

// Runs a Python client script (text) with arguments.
inline procResult runPython(const std::string& script, const std::vector<std::string>& args, const std::string& dir) {
  static int seq = 0;
  std::string path = dir + "/client-" + std::to_string(seq++) + ".py";
  writeFile(path, script);
  std::vector<std::string> argv = {"/usr/bin/python3", path};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, dir);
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
  static inline std::function<void(Router&)> extraRoutes;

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
inline procResult curl(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, dir);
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
