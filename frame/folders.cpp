// Program folders from the XDG base-directory variables, and path helpers.
#include "frame/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "frame/format.h"
#include "frame/settings_store.h"

namespace lumen {
namespace {

// Works out where the program keeps its configuration, cache, state and event log, and supplies
// the path helpers that join and clean those locations. The XDG folders are read afresh from the
// environment on each call, with the home folder as the fallback. An empty string means a location
// is unknown; it is passed on rather than joined onto, because joinPath with an empty first part
// would return a relative path. The helpers work on text alone, except absPath, which asks for the
// working folder.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An XDG base folder: the variable when it holds an absolute path, else
// $HOME joined with the fallback.
std::string xdgBase(const char* var, const char* fallback) {
  std::string v = envOr(var);
  // A relative value such as "cache" is ignored, as the XDG specification requires, and falls
  // through to the home folder.
  if (!v.empty() && v[0] == '/') return v;
  std::string home = homeDir();
  if (home.empty()) return "";
  return joinPath(home, fallback);
}

}  // namespace

std::string homeDir() {
  // An empty HOME counts as unset, so the password database is asked next.
  std::string h = envOr("HOME");
  if (!h.empty()) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string appConfigDir() {
  std::string b = xdgBase("XDG_CONFIG_HOME", ".config");
  return b.empty() ? b : joinPath(b, "LumenBox");
}

std::string appCacheDir() {
  std::string b = xdgBase("XDG_CACHE_HOME", ".cache");
  return b.empty() ? b : joinPath(b, "LumenBox");
}

std::string appStateDir() {
  std::string b = xdgBase("XDG_STATE_HOME", ".local/state");
  return b.empty() ? b : joinPath(b, "LumenBox");
}

std::string dataDir() {
  std::string p = settingsFilePath();
  // dirName would turn an empty path into ".", so an unknown location is returned as it is.
  return p.empty() ? p : dirName(p);
}

std::string EventsPath() {
  std::string d = dataDir();
  return d.empty() ? d : joinPath(d, "events.log");
}

std::string picturesDir() {
  // xdg-user-dir is run directly (no shell) and its answer used only when it
  // names an absolute folder other than the home folder itself.
  int pipefd[2];
  if (::pipe(pipefd) == 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
      ::close(pipefd[1]);
      int devnull = ::open("/dev/null", 0);
      if (devnull >= 0) ::dup2(devnull, 2);
      ::execlp("xdg-user-dir", "xdg-user-dir", "PICTURES", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while (pid > 0 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0 && out.size() < 4096) out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The answer ends in a newline, which would otherwise become part of the folder name. The
      // exit status is checked too, since a failed exec ends the child with 127.
      std::string p = trimSpace(out);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !p.empty() && p[0] == '/' &&
          cleanPath(p) != cleanPath(homeDir()))
        return p;
    }
  }
  std::string home = homeDir();
  return home.empty() ? home : joinPath(home, "Pictures");
}

std::string protectedDirKind(const std::string& given) {
  std::string p = trimSpace(given);
  if (p.empty()) return "";
  p = absPath(p);
  // absPath hands back a relative path when the working folder is unknown, and that cannot be
  // compared with the home folder.
  if (p.empty() || p[0] != '/') return "";
  std::string home = homeDir();
  if (home.empty()) return "";
  p = toLower(cleanPath(p));
  home = toLower(cleanPath(home));
  static const std::pair<const char*, const char*> kinds[] = {
      {"desktop", "desktop"}, {"documents", "documents"}, {"downloads", "downloads"},
      {"library/mobile documents", "icloud"}};
  for (auto& [sub, kind] : kinds) {
    std::string dir = joinPath(home, sub);
    // The added slash keeps "desktop-old" from matching "desktop", while "desktop/a" still does.
    if (p == dir || p.starts_with(dir + "/")) return kind;
  }
  return "";
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + (b.front() == '/' ? b.substr(1) : b);
  return a + (b.front() == '/' ? b : "/" + b);
}

std::string dirName(const std::string& p) {
  auto i = p.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

std::string baseName(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto i = s.find_last_of('/');
  return i == std::string::npos ? s : s.substr(i + 1);
}

// Resolves the path as text, without following symbolic links: "/a/./b/../c" drops "b" at the ".."
// and gives "/a/c".
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A relative path keeps its leading ".." parts, as in "../../a"; above the root there is
      // nothing, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string absPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  return cleanPath(joinPath(cwd, p));
}

}  // namespace lumen
