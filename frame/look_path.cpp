// lookPath (see look_path.h).
#include "frame/look_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace lumen {

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  // The bound includes the end so that a trailing empty entry counts: "/bin:" has size 5, and the
  // second pass starts at 5 and searches ".".
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st{};
    // Folders can pass the X_OK test too, hence the regular-file check; stat follows links.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    i = j + 1;
  }
  return "";
}

}  // namespace lumen
