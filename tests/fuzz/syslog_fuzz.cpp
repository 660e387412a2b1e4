// The syslog relay stream: whatever the phone sends is stamped and passed
// to the writer line by line until the stream ends.
#include "frame/context.h"
#include "fuzz_support.h"
#include "protocol/syslog_relay.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fedSocket sock(fuzz::asView(data, size));
  size_t written = 0;
  textWriter sink = [&written](std::string_view s) -> Result<> {
    written += s.size();
    return ok();
  };
  (void)copyStampf(Context::background(), sink, sock.stream);
  return 0;
}
