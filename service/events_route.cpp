// GET /api/events: the event bus relayed to an outside client as
// server-sent events. The stream counts as one UI client while it is open.
#include <fmt/format.h>

#include "service/api_frame.h"
#include "service/route_table.h"
#include "service/server.h"

#include <nlohmann/json.hpp>

namespace lumen {
namespace {

constexpr auto kKeepAlive = std::chrono::seconds(20);

// Runs a step when the scope ends.
template <typename F>
struct atEnd {
  // Called from the destructor, so it runs on every way out of the scope, including the early
  // returns of a failed write.
  F f;
  ~atEnd() { f(); }
};
template <typename F>
atEnd(F) -> atEnd<F>;

Result<> writeSSE(ResponseWriter& w, const std::string& topic, const std::string& jsonText) {
  // The blank line ends the event. One data line is enough only because the JSON text contains no
  // raw line breaks.
  return w.write(fmt::format("event: {}\ndata: {}\n\n", topic, jsonText));
}

Result<> flushed(ResponseWriter& flusher, Result<> wrote) {
  // After a failed write there is nothing worth flushing, so the first error is passed on.
  if (!wrote) return wrote;
  return flusher.flush();
}

void handleEvents(Server& s, Request& req, ResponseWriter& w) {
  ResponseWriter* flusher = flusherOf(w);
  // Checked before any header is written, while a plain error status can still be sent.
  if (!flusher) return httpError(w, "this connection does not support streaming", 500);
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  w.writeHeader(200);
  if (!flusher->flush()) return;

  // Subscribed before the first snapshots are written, so a change in between waits in the queue
  // and isn't lost. The client may see the same state twice, which is harmless as each event
  // carries a full snapshot.
  auto queue = s.bus.subscribe();
  atEnd unsubscribe{[&] { s.bus.unsubscribe(queue); }};
  s.uiClients.fetch_add(1);
  s.bus.publish("state", s.stateSnapshot());
  // Declared after `unsubscribe`, so it runs first: the count drops and the new state goes out,
  // then the queue is removed.
  atEnd leave{[&] {
    s.uiClients.fetch_sub(1);
    s.bus.publish("state", s.stateSnapshot());
  }};

  if (!writeSSE(w, "progress", encodeJSON(s.imports.progress()))) return;
  if (!writeSSE(w, "state", encodeJSON(s.stateSnapshot()))) return;
  // Sent only once a device list was built, so a client can tell "not scanned yet" from an empty
  // list.
  if (auto [devices, known] = s.deviceScan()->Cached(); known) {
    if (!writeSSE(w, "devices", encodeJSON(nlohmann::ordered_json(devices)))) return;
  }
  if (!flusher->flush()) return;

  for (;;) {
    sseEvent ev;
    switch (queue->pop(req.ctx, kKeepAlive, ev)) {
      case eventQueue::popped::done:
      case eventQueue::popped::closed:
        return;
      case eventQueue::popped::timeout:
        // A line starting with a colon is a comment that event-stream clients ignore. Writing it
        // also reveals a closed connection during quiet periods, because the failed write ends the
        // loop.
        if (!flushed(*flusher, w.write(": keepalive\n\n"))) return;
        break;
      case eventQueue::popped::event:
        if (!flushed(*flusher, writeSSE(w, ev.name, ev.data))) return;
        break;
    }
  }
}

}  // namespace

void registerEventRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/events", [&s](Request& req, ResponseWriter& w) { handleEvents(s, req, w); });
}

}  // namespace lumen
