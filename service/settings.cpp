// The settings setters the window calls in-process, and the folder picker
// and its anchor.
#include <sys/stat.h>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "service/server.h"
#include "service/window_shell.h"

namespace lumen {

// Each setter edits the live settings through updateSettings, which stores them only when the
// callback returns true. A new destination also refreshes the journal between the change and the
// store, outside the write lock, because refreshBacked locks the same mutex itself. The folder
// picker changes no settings: it finds an existing folder to start from, passes it to the chooser
// and returns the choice.
Result<std::string> Server::setDest(const std::string& path) {
  std::string p = trimSpace(path);
  if (p.empty()) return fail(newError("empty destination path"));
  std::string abs = absPath(p);
  updateSettings(
      [&](Settings& s) {
        s.Dest = abs;
        return true;
      },
      [this] { refreshBacked(true); });
  return abs;
}

void Server::setPrefs(const std::string& layout, bool overwrite) {
  updateSettings([&](Settings& s) {
    s.Layout = layout;
    s.Overwrite = overwrite;
    return true;
  });
}

void Server::setLang(const std::string& lang) {
  updateSettings([&](Settings& s) {
    s.Lang = lang;
    return true;
  });
}

void Server::setView(const std::string& view) {
  updateSettings([&](Settings& s) {
    s.View = view;
    return true;
  });
}

void Server::setSort(const std::string& col, bool desc) {
  updateSettings([&](Settings& s) {
    // Choosing the same sort again returns false and spares a write of the file.
    if (s.SortCol == col && s.SortDesc == desc) return false;
    s.SortCol = col;
    s.SortDesc = desc;
    return true;
  });
}

namespace {

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error pickDirFailed() {
  return withCode("pickdir_failed", newError("cannot open the system folder picker; type the path instead"));
}

}  // namespace

// Climbs to the nearest existing folder: for /a/b/c with only /a present it tries /a/b/c, then
// /a/b, and returns /a.
std::string pickDirAnchor(const std::string& path) {
  std::string p = trimSpace(path);
  if (p.empty()) return {};
  p = cleanPath(p);
  for (;;) {
    if (isDir(p)) return p;
    std::string parent = dirName(p);
    // A path that is its own parent is the top; without this check the loop would never end.
    if (parent == p) return {};
    p = parent;
  }
}

Result<std::string> pickDir(const Context& ctx, const std::string& start, const folderChooser& chooser) {
  if (!chooser) return fail(pickDirFailed());
  std::string from = trimSpace(start).empty() ? defaultDest() : start;
  auto picked = chooser(ctx, pickDirAnchor(from));
  if (!picked) {
    Debugf("the native folder picker is unavailable: {}", picked.error());
    return fail(pickDirFailed());
  }
  // A chooser that ran but gave no folder yields an empty string, not an error.
  return picked->value_or(std::string());
}

}  // namespace lumen
