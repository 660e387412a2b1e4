// freeBytesOnDisk over statvfs.
#include "frame/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "frame/folders.h"
#include "frame/format.h"

namespace lumen {

// Asks the file system for its free space, climbing to the parent folder after each failure until
// a call succeeds or no parent is left.
Result<int64_t> freeBytesOnDisk(const std::string& path) {
  std::string p = path;
  for (;;) {
    struct statvfs st{};
    if (::statvfs(p.c_str(), &st) == 0) {
      if (st.f_frsize == 0) return fail(errorf("filesystem block size is {}; cannot compute free space", 0));
      // The product is formed in 128 bits and capped, so it cannot wrap.
      unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_frsize) * st.f_bavail;
      constexpr auto maxBytes = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
      return static_cast<int64_t>(bytes > maxBytes ? maxBytes : bytes);
    }
    Error err = errorf("statfs {}: {}", p, errnoText(errno));
    std::string parent = dirName(p);
    // "/" is its own parent, which ends the climb.
    if (parent == p || parent.empty() || parent == ".") return fail(err);
    p = parent;
  }
}

}  // namespace lumen
