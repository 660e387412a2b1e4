// The phone's syslog relay stream copied to a writer, each chunk that a
// read returns stamped with the local time of day.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frame/context.h"
#include "frame/error.h"
#include "frame/stream.h"

namespace lumen {

inline constexpr const char* kSyslogRelayService = "com.apple.syslog_relay";
inline constexpr size_t kSyslogReadSize = 4096;

// Receives the bytes to write; an error ends the copy.
using textWriter = std::function<Result<>(std::string_view)>;

// "14:03:27.081": local hours, minutes, seconds and milliseconds.
std::string syslogStamp(std::chrono::system_clock::time_point t);

// Copies `reader` to `writer` until a read fails. Each read's bytes go out
// as the stamp, a space, the bytes, and a line feed when they did not end
// with one. Cancelling ctx closes the reader and ends the copy without error;
// otherwise the read error (errEOF at the end of the stream) is the result.
Result<> copyStampf(const Context& ctx, const textWriter& writer, const std::shared_ptr<Stream>& reader);

// A writer over a file descriptor (whole writes, EINTR retried).
textWriter fdWriter(int fd);

}  // namespace lumen
