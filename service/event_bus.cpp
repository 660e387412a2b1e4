// Event queues and the fan-out of the bus.
#include "service/event_bus.h"

#include <nlohmann/json.hpp>

namespace lumen {

void eventQueue::offer(sseEvent ev) {
  std::lock_guard l(mu_);
  if (closed_) return;
  // With 64 events queued, the 65th pushes out the first and the size stays 64. A slow reader
  // loses the oldest events and keeps the latest.
  if (items_.size() >= kCapacity) items_.pop_front();
  items_.push_back(std::move(ev));
  cv_.notify_one();
}

eventQueue::popped eventQueue::pop(const Context& ctx, Duration d, sseEvent& out) {
  // The callback may still run on the cancelling thread after this call
  // returned, so it holds the queue.
  auto token = ctx.onCancel([self = shared_from_this()] {
    std::lock_guard l(self->mu_);
    self->cv_.notify_all();
  });
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock l(mu_);
  for (;;) {
    // Queued events are checked before the closed flag and the context, so what was queued before
    // a close can still be read. `out` is written only when the result is `event`.
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return popped::event;
    }
    if (closed_) return popped::closed;
    if (ctx.done()) return popped::done;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return popped::timeout;
    auto slice = until;
    // A context deadline earlier than `until` shortens the wait, and the one-second cap below
    // bounds how late any other end is noticed.
    if (auto dl = ctx.deadline(); dl && *dl < slice) slice = *dl;
    cv_.wait_until(l, std::min(slice, now + std::chrono::seconds(1)));
  }
}

void eventQueue::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t eventQueue::size() const {
  std::lock_guard l(mu_);
  return items_.size();
}

eventQueuePtr eventBus::subscribe() {
  // Must be owned by a shared_ptr, because pop calls shared_from_this. The new queue receives only
  // events published after it joined.
  auto q = std::make_shared<eventQueue>();
  std::lock_guard l(mu_);
  subs_.insert(q);
  return q;
}

void eventBus::unsubscribe(const eventQueuePtr& q) {
  std::lock_guard l(mu_);
  // Closing wakes a reader blocked in pop. A second call for the same queue finds nothing to erase
  // and does nothing.
  if (subs_.erase(q)) q->close();
}

void eventBus::publishText(const std::string& topic, std::string jsonText) {
  std::lock_guard l(mu_);
  // Locks are taken in the order bus, then queue. Each offer holds its queue's lock only briefly,
  // so keeping the bus locked over the loop is cheap.
  for (const auto& q : subs_) q->offer(sseEvent{topic, jsonText});
}

void eventBus::publish(const std::string& topic, const nlohmann::ordered_json& payload) {
  publishText(topic, encodeJSON(payload));
}

void eventBus::publish(const std::string& topic, const nlohmann::json& payload) {
  publishText(topic, encodeJSON(payload));
}

size_t eventBus::subscribers() const {
  std::lock_guard l(mu_);
  return subs_.size();
}

std::string encodeJSON(const nlohmann::ordered_json& j) {
  // An indent of -1 keeps the text on one line and line breaks inside strings are escaped, which
  // lets the events route send it as a single data line.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string encodeJSON(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace lumen
