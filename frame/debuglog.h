// The debug log: a detailed line trace, on by default, for diagnosing
// connection failures. Debugf formats outside the lock and writes whole lines;
// with the log off it returns before formatting anything.
#pragma once

#include <atomic>
#include <functional>
#include <source_location>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "frame/error.h"

namespace lumen {

namespace detail {
extern std::atomic<bool> debugOn;
void debugWrite(const std::source_location& loc, const std::string& msg);
}  // namespace detail

// A format string that also captures its caller's position.
template <typename... Args>
struct logFormat {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <typename S>
  consteval logFormat(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

// Appends one line to the debug log; never fails.
template <typename... Args>
void Debugf(logFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!detail::debugOn.load(std::memory_order_relaxed)) return;
  detail::debugWrite(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

// Opens the debug log at `path` (the default when blank) and writes its head.
Result<> StartDebugLog(const std::string& path);
void StopDebugLog();
// The path opened in this run, or "".
std::string DebugPath();
bool debugLogOn();

// The default debug-log path: "drovelin-debug.log" beside the executable when
// that is writable, else in the per-user state folder.
std::string defaultDebugLogPath();

// Runs `fn` guarded: an exception escaping it is logged as
// "PANIC in <label>: ..." with a stack, then `onPanic` is called.
// Returns false when it caught one.
bool RecoverPanic(const std::string& label, const std::function<void()>& fn,
                  const std::function<void()>& onPanic = nullptr);

}  // namespace lumen
