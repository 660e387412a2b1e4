// The window as window mode sees it: the shell, given the Server and the
// API's base address (never the token), runs the window's event loop and
// returns when it ends; the folder chooser backs the folder-picker hook.
// The start-up hands both to window mode (the window layer sits above this
// one); with no shell, window mode serves the API until Ctrl-C or SIGTERM.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frame/context.h"
#include "frame/error.h"

namespace lumen {

class Server;

using windowShell = std::function<void(std::shared_ptr<Server>, const std::string& apiBase)>;

// Shows the system folder chooser at `anchor`: the chosen folder, nothing
// when the user cancelled, or an error when the chooser cannot be shown.
using folderChooser = std::function<Result<std::optional<std::string>>(const Context& ctx, const std::string& anchor)>;

// What window mode needs of the window layer; either may be empty.
struct windowParts {
  windowShell shell;
  folderChooser chooser;
};

// The folder-picker hook's service side: the starting folder (the default
// destination when blank), its anchor, the chooser; "pickdir_failed" when
// there is no chooser or it fails.
Result<std::string> pickDir(const Context& ctx, const std::string& start, const folderChooser& chooser);
// The nearest existing folder at or above `path`; "" when none.
std::string pickDirAnchor(const std::string& path);

}  // namespace lumen
