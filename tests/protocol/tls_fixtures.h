// Test fixtures for the TLS and key tests: certificates and keys made by the
// openssl command in a private folder, and an `openssl s_server` peer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/frame/scoped_env.h"

extern char** environ;

namespace lumen::testing {

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a fixed command line (no outside input) quietly; true on success.
inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Keys and certificates in every encoding a pair record may hold.
struct keyFixtures {
  tempDir dir;
  bool ok = false;
  keyFixtures() {
    const std::string d = dir.path();
    ok = sh("cd " + d +
            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out host.p8.pem"
            " && openssl pkey -in host.p8.pem -outform DER -out host.p8.der"
            " && openssl rsa -in host.p8.pem -traditional -out host.p1.pem"
            " && openssl rsa -in host.p8.pem -traditional -outform DER -out host.p1.der"
            " && openssl req -new -x509 -key host.p8.pem -subj /CN=host -days 2 -out host.crt"
            " && openssl x509 -in host.crt -outform DER -out host.der"
            " && openssl ecparam -name prime256v1 -genkey -noout -out ec.sec1.pem"
            " && openssl ec -in ec.sec1.pem -outform DER -out ec.sec1.der"
            " && openssl pkcs8 -topk8 -nocrypt -in ec.sec1.pem -out ec.p8.pem"
            " && openssl req -new -x509 -key ec.sec1.pem -subj /CN=ec -days 2 -out ec.crt"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout dev.key -subj /CN=device -days 2 -out dev.crt"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -subj /CN=other -days 2 -out other.crt"
            " && openssl pkey -in dev.key -pubout -out dev.pub.pem"
            " && openssl pkey -in dev.key -pubout -outform DER -out dev.pub.der"
            " && openssl rsa -in dev.key -RSAPublicKey_out -outform DER -out dev.pub.p1.der"
            " && openssl rsa -in dev.key -RSAPublicKey_out -out dev.pub.p1.pem"
            " && openssl ec -in ec.sec1.pem -pubout -out ec.pub.pem");
  }
  std::string file(const std::string& name) const { return readAll(dir / name); }
  std::string path(const std::string& name) const { return dir / name; }
};

// `openssl s_server` on a free loopback port, stopped on destruction.
class sServer {
 public:
  explicit sServer(std::vector<std::string> extra) {
    port = freePort();
    if (port == 0) return;
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Ready once the port accepts; the probe connection is one the server
    // sees and drops (its handshake fails), which it survives.
    bool up = false;
    for (int i = 0; pid_ > 0 && i < 2000 && !up; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = loopback(port);
      up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (!up) ::usleep(10000);
    }
    if (!up) port = 0;
  }
  ~sServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  sServer(const sServer&) = delete;
  sServer& operator=(const sServer&) = delete;

  uint16_t port = 0;

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  }
  // A port the kernel just handed out and we released again.
  static uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    uint16_t p = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      p = ntohs(sa.sin_port);
    }
    ::close(fd);
    return p;
  }
  pid_t pid_ = -1;
};

}  // namespace lumen::testing
