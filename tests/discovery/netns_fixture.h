// Two network namespaces joined by a veth pair, for tests that send
// multicast: the phones (the simulator and its Bonjour announcements) live in
// the phone namespace at 10.77.N.2 and up, the code under test runs in the
// host namespace at 10.77.N.1. The test's thread enters the host namespace
// and every task and child process it starts afterwards inherits it; nothing
// touches the machine's own interfaces. Where namespaces cannot be made
// (no root, no `ip`), `ok()` is false and `why()` says so, for GTEST_SKIP.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace lumen::testing {

class netnsPair {
 public:
  // `phoneAddrs` addresses 10.77.N.2, .3, ... go on the phone side.
  explicit netnsPair(int phoneAddrs = 12) {
    static std::atomic<int> counter{0};
    int n = counter++;
    int pid = static_cast<int>(::getpid());
    subnet_ = 100 + (pid + n) % 100;
    host_ = fmt::format("lbxh{}-{}", pid, n);
    phone_ = fmt::format("lbxp{}-{}", pid, n);
    std::string vh = fmt::format("vh{}x{}", pid % 100000, n), vp = fmt::format("vp{}x{}", pid % 100000, n);
    orig_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (orig_ < 0) {
      why_ = "cannot open this process's network namespace";
      return;
    }
    std::string cmds = fmt::format(
        "ip netns add {h} && ip netns add {p} && "
        "ip link add {vh} netns {h} type veth peer name {vp} netns {p} && "
        "ip -n {h} addr add 10.77.{s}.1/24 dev {vh} && "
        "ip -n {h} link set lo up && ip -n {h} link set {vh} up && ip -n {p} link set lo up && "
        "ip -n {p} link set {vp} up && ip -n {h} route add 224.0.0.0/4 dev {vh} && "
        "ip -n {p} route add 224.0.0.0/4 dev {vp}",
        fmt::arg("h", host_), fmt::arg("p", phone_), fmt::arg("vh", vh), fmt::arg("vp", vp), fmt::arg("s", subnet_));
    for (int i = 0; i < phoneAddrs; i++) {
      cmds += fmt::format(" && ip -n {} addr add 10.77.{}.{}/24 dev {}", phone_, subnet_, i + 2, vp);
    }
    cmds += " 2>/dev/null";
    if (::geteuid() != 0) {
      why_ = "network namespaces need root; skipping the multicast case";
      return;
    }
    if (std::system(cmds.c_str()) != 0) {
      why_ = "cannot make network namespaces with a veth pair (ip netns); skipping the multicast case";
      cleanup();
      return;
    }
    made_ = true;
  }
  ~netnsPair() {
    if (orig_ >= 0) {
      ::setns(orig_, CLONE_NEWNET);
      ::close(orig_);
    }
    cleanup();
  }
  netnsPair(const netnsPair&) = delete;
  netnsPair& operator=(const netnsPair&) = delete;

  bool ok() const { return made_; }
  const std::string& why() const { return why_; }
  // The i-th phone address (0 -> 10.77.N.2) and the host's address.
  std::string phoneAddr(int i) const { return fmt::format("10.77.{}.{}", subnet_, i + 2); }
  std::string hostAddr() const { return fmt::format("10.77.{}.1", subnet_); }
  const std::string& phoneNs() const { return phone_; }
  const std::string& hostNs() const { return host_; }

  // Moves the calling thread into a namespace; false when it could not.
  bool enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }
  bool enterHost() { return enter(host_); }
  // Runs `fn` with the calling thread in the phone namespace (processes it
  // starts stay there), then comes back to the host namespace.
  bool inPhone(const std::function<void()>& fn) {
    if (!enter(phone_)) return false;
    fn();
    return enterHost();
  }

 private:
  void cleanup() {
    std::string cmd = fmt::format("ip netns del {} 2>/dev/null; ip netns del {} 2>/dev/null", host_, phone_);
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  std::string host_, phone_, why_;
  int subnet_ = 0;
  int orig_ = -1;
  bool made_ = false;
};

}  // namespace lumen::testing
