// Test fixtures for the TLS and key tests: certificates and keys made by the
// openssl command in a private folder, and an `openssl s_server` peer.
#pragma once

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/frame/scoped_env.h"
#include "tests/support/process.h"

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

// `openssl s_server` on a loopback port of the kernel's choosing, stopped on
// destruction. The server reports the port once it listens ("ACCEPT
// 127.0.0.1:<port>"); that report is what the fixture waits for. It reads
// standard input for data to send, and without -quiet it would stop at the
// end of that input, so its input is a pipe held open while it runs.
class sServer {
 public:
  explicit sServer(std::vector<std::string> extra) {
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    processOptions opts;
    opts.holdInputOpen = true;
    server_ = std::make_unique<childProcess>(std::move(args), std::move(opts));
    constexpr std::string_view tag = "ACCEPT 127.0.0.1:";
    auto reported = [&](const std::string& out) {
      auto at = out.find(tag);
      return at != std::string::npos && out.find('\n', at) != std::string::npos;
    };
    if (!server_->started() || !server_->waitForOutputWhere(reported, std::chrono::seconds(20))) return;
    const std::string out = server_->out();
    const size_t from = out.find(tag) + tag.size();
    const std::string digits = out.substr(from, out.find('\n', from) - from);
    uint16_t p = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), p).ec == std::errc()) port = p;
  }
  sServer(const sServer&) = delete;
  sServer& operator=(const sServer&) = delete;

  uint16_t port = 0;

 private:
  std::unique_ptr<childProcess> server_;  // killed and collected on destruction
};

}  // namespace lumen::testing
