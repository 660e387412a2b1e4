// The event log: reopened for every line (events are rare) under one lock
// that also covers rotation, so appends and rotation never race.
#include "frame/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "frame/folders.h"
#include "frame/format.h"
#include "frame/statefile.h"
#include "frame/version.h"

namespace lumen {
namespace {
std::atomic<bool> eventsOn{false};
std::mutex eventMu;
}  // namespace

void setEventLogOn(bool on) { eventsOn.store(on); }

std::string eventDeviceID(const std::string& id) {
  std::string t = trimSpace(id);
  return t.size() <= 6 ? t : t.substr(t.size() - 6);
}

void Eventf(const std::string& name, const std::string& details) {
  if (!eventsOn.load()) return;
  std::string path = EventsPath();
  if (path.empty()) return;

  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {} {}", stamp, kVersion, name);
  if (!details.empty()) line += " " + details;
  line += '\n';

  std::lock_guard lk(eventMu);
  if (!makeDirs(dirName(path), 0755)) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size + static_cast<long long>(line.size()) > kEventLogLimit) {
    std::string old = joinPath(dirName(path), "events.1.log");
    ::unlink(old.c_str());  // a failure here is harmless: rename replaces it
    ::rename(path.c_str(), old.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace lumen
