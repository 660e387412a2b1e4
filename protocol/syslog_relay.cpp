// Copying the syslog relay stream with time stamps.
#include "protocol/syslog_relay.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "frame/format.h"

namespace lumen {

std::string syslogStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

Result<> copyStampf(const Context& ctx, const textWriter& writer, const std::shared_ptr<Stream>& reader) {
  // The companion: a cancel closes the reader, which ends a blocked read.
  // It holds the stream itself, so a late cancel never touches a freed one.
  auto token = ctx.onCancel([reader] { reader->close(); });
  std::vector<uint8_t> buf(kSyslogReadSize);
  for (;;) {
    auto n = reader->readSome(buf);
    if (!n || *n == 0) {
      if (ctx.done()) return ok();
      return fail(n ? errEOF() : n.error());
    }
    std::string out = syslogStamp(std::chrono::system_clock::now());
    out.push_back(' ');
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.back() != '\n') out.push_back('\n');
    TRY(writer(out));
  }
}

textWriter fdWriter(int fd) {
  return [fd](std::string_view s) -> Result<> {
    while (!s.empty()) {
      ssize_t w = ::write(fd, s.data(), s.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errorf("write: {}", errnoText(errno)));
      }
      s.remove_prefix(static_cast<size_t>(w));
    }
    return ok();
  };
}

}  // namespace lumen
