// Tasks run their body under RecoverPanic.
#include "frame/task.h"

#include "frame/debuglog.h"

namespace lumen {

// Runs a body on its own thread inside RecoverPanic, with the label and both callbacks moved into
// the thread so nothing refers to the caller's variables.
std::jthread spawnTask(std::string label, std::function<void(std::stop_token)> body, std::function<void()> onPanic) {
  return std::jthread([label = std::move(label), body = std::move(body), onPanic = std::move(onPanic)](
                          std::stop_token st) { RecoverPanic(label, [&] { body(st); }, onPanic); });
}

// This body gets no stop token, so destroying the jthread waits until it returns.
std::jthread spawnTask(std::string label, std::function<void()> body, std::function<void()> onPanic) {
  return std::jthread([label = std::move(label), body = std::move(body), onPanic = std::move(onPanic)] {
    RecoverPanic(label, body, onPanic);
  });
}

}  // namespace lumen
