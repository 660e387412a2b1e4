// Handing a file, a folder or an address to the desktop: the default
// application through xdg-open, and a file shown selected in the file
// manager through the session bus's org.freedesktop.FileManager1.ShowItems
// (falling back to opening its folder). Each starts a child without a shell
// and without waiting for the application; the caller hears only whether
// the child could be started.
#pragma once

#include <string>

#include "frame/error.h"

namespace lumen {

// "cannot launch the system default app: <cause>"
Result<> openOSFile(const std::string& path);
Result<> openOSURL(const std::string& address);
// "cannot reveal the file in the system file manager: <cause>"
Result<> openOSReveal(const std::string& path);
// "cannot open the folder with the system file manager: <cause>"
Result<> openOSDir(const std::string& dir);

}  // namespace lumen
