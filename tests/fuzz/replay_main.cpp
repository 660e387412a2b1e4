// Replays saved inputs through a fuzz target's entry point in the ordinary
// (GCC, sanitized) test build: every file named on the command line, or
// every file inside a named folder. A crash or sanitizer report fails the
// test, so each input the fuzzers once broke on stays fixed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static int replay(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 1;
}

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; i++) {
    fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) count += replay(e.path());
    } else if (fs::is_regular_file(p, ec)) {
      count += replay(p);
    }
  }
  std::printf("replayed %d inputs\n", count);
  return 0;
}
