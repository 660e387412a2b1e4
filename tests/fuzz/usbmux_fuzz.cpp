// The multiplexer's replies: framing (header, lengths, tags), the device
// list, the Connect result and the result-number reader, fed through a socket.
#include "fuzz_support.h"
#include "protocol/usbmux.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto bytes = fuzz::asView(data, size);
  // The first byte picks the exchange, so one corpus reaches all of them.
  uint8_t mode = data[0] % 3;
  fuzz::fedSocket sock(bytes.substr(1));
  auto raw = std::make_unique<SocketStream>(dup(sock.stream->fd()));
  sock.stream->close();
  usbmuxConn conn(std::move(raw));
  switch (mode) {
    case 0: {
      auto devs = conn.listDevices();
      (void)devs;
      break;
    }
    case 1: {
      auto tunnel = conn.connect(1, 62078);
      (void)tunnel;
      break;
    }
    default:
      for (int i = 0; i < 8; i++) {
        auto m = conn.recv();
        if (!m) break;
        (void)usbmuxResultNumber(m->type, m->payload);
      }
  }
  return 0;
}
