// The discovery seam, the kick queue and the idle stand-in scanner.
#include "service/discovery_link.h"

namespace lumen {

// Three offers in a row return true, false, false and leave a single kick, so one take consumes
// the whole burst.
bool kickQueue::offer() {
  std::lock_guard l(mu_);
  if (kicked_) return false;
  kicked_ = true;
  cv_.notify_all();
  return true;
}

bool kickQueue::take(const Context& ctx, Duration d) {
  auto token = ctx.onCancel([this] {
    // Taking the mutex keeps the wake-up from slipping in between the waiter's check of the
    // context and its wait.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock l(mu_);
  // The kick is tested first, so one already waiting is taken even when `d` is zero or the context
  // has ended.
  while (!kicked_) {
    if (ctx.done() || std::chrono::steady_clock::now() >= until) return false;
    // Sleeps at most one second at a time, so a context that ends without a notification is still
    // noticed soon.
    cv_.wait_until(l, std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  }
  kicked_ = false;
  return true;
}

bool kickQueue::drain() {
  std::lock_guard l(mu_);
  bool was = kicked_;
  kicked_ = false;
  return was;
}

namespace {

class idleScan final : public deviceScanPort {
 public:
  Result<> warmUp(const Context&) override { return fail(newError("no device scanner in this build")); }
  void watch(const Context& ctx, kickQueue& kicks, std::function<bool()>) override {
    // Kicks are taken so the queue keeps working; there is nothing to scan.
    while (!ctx.done()) kicks.take(ctx, std::chrono::seconds(30));
  }
  std::optional<std::string> cachedJSON() override { return std::nullopt; }
};

std::mutex linkMu;
// Built on first use with every function empty; callers have to allow for that until a link is
// set.
discoveryLink& linkRef() {
  static discoveryLink l;
  return l;
}

}  // namespace

std::shared_ptr<deviceScanPort> idleScanner() { return std::make_shared<idleScan>(); }

void setDiscoveryLink(discoveryLink link) {
  std::lock_guard l(linkMu);
  linkRef() = std::move(link);
}

const discoveryLink& currentDiscoveryLink() {
  std::lock_guard l(linkMu);
  // The lock covers only fetching the reference, which is then read without it. That is why the
  // link has to be installed before its readers start.
  return linkRef();
}

}  // namespace lumen
