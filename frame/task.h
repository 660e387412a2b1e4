// Background tasks: a std::jthread whose body runs under RecoverPanic, so a
// fault in a task is logged and reported instead of ending the process.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace lumen {

std::jthread spawnTask(std::string label, std::function<void(std::stop_token)> body,
                       std::function<void()> onPanic = nullptr);
std::jthread spawnTask(std::string label, std::function<void()> body, std::function<void()> onPanic = nullptr);

}  // namespace lumen
