// The session service's event bus: named events fanned out to subscribers,
// each with a queue of its own that holds the 64 newest events. Publishing
// never waits: a full queue drops its oldest event, so a subscriber that has
// stopped reading never holds up the publisher or the other subscribers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "frame/context.h"

namespace lumen {

// One event: its topic and its payload as JSON text (encoded once, at publish).
struct sseEvent {
  std::string name;
  std::string data;
};

class eventQueue : public std::enable_shared_from_this<eventQueue> {
 public:
  static constexpr size_t kCapacity = 64;

  enum class popped { event, closed, timeout, done };

  // Puts an event in without waiting; when full, drops the oldest first.
  void offer(sseEvent ev);
  // Waits up to `d` for the next event; `done` when the context ended.
  popped pop(const Context& ctx, Duration d, sseEvent& out);
  void close();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<sseEvent> items_;
  bool closed_ = false;
};

using eventQueuePtr = std::shared_ptr<eventQueue>;

class eventBus {
 public:
  eventQueuePtr subscribe();
  // Removes and closes the queue; an unknown queue is ignored.
  void unsubscribe(const eventQueuePtr& q);
  // Delivers to every subscriber; never waits.
  void publish(const std::string& topic, const nlohmann::ordered_json& payload);
  void publish(const std::string& topic, const nlohmann::json& payload);
  void publishText(const std::string& topic, std::string jsonText);
  size_t subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<eventQueuePtr> subs_;
};

// JSON text of a value; invalid UTF-8 is replaced rather than refused, so
// encoding never fails on text from a phone.
std::string encodeJSON(const nlohmann::ordered_json& j);
std::string encodeJSON(const nlohmann::json& j);

}  // namespace lumen
