// AFC replies: packet headers and lengths, directory listings, file info,
// opens and reads, and a pipelined stat batch, fed through a socket.
#include "fuzz_support.h"
#include "protocol/afc.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0] % 4;
  fuzz::fedSocket sock(fuzz::asView(data, size).substr(1));
  afcClient client(sock.stream);
  switch (mode) {
    case 0:
      (void)client.readDir("/DCIM");
      break;
    case 1:
      (void)client.stat("/DCIM/100APPLE/IMG_0001.JPG");
      break;
    case 2: {
      auto h = client.fileOpen("/DCIM/100APPLE/IMG_0001.JPG");
      if (!h) break;
      (void)client.fileRead(*h, 1 << 16);
      (void)client.fileSeek(*h, 10);
      (void)client.fileRead(*h, 4096);
      break;
    }
    default: {
      std::vector<std::string> paths{"/DCIM/a", "/DCIM/b", "/DCIM/c"};
      (void)client.statMany(paths, 2);
    }
  }
  return 0;
}
