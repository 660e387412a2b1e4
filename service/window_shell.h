// The window shell as window mode sees it: a hook that the window layer
// installs, given the Server and the API's base address (never the token),
// which runs the window's event loop and returns when it ends. With no shell
// installed, window mode serves the API until Ctrl-C or SIGTERM.
// The folder chooser is the window's too: installed with the shell, it backs
// the folder-picker hook.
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
void setWindowShell(windowShell shell);
windowShell currentWindowShell();

// Shows the system folder chooser at `anchor`: the chosen folder, nothing
// when the user cancelled, or an error when the chooser cannot be shown.
using folderChooser = std::function<Result<std::optional<std::string>>(const Context& ctx, const std::string& anchor)>;
void setFolderChooser(folderChooser chooser);

// The folder-picker hook's service side: the starting folder (the default
// destination when blank), its anchor, the chooser; "pickdir_failed" when
// there is no chooser or it fails.
Result<std::string> pickDir(const Context& ctx, const std::string& start);
// The nearest existing folder at or above `path`; "" when none.
std::string pickDirAnchor(const std::string& path);

}  // namespace lumen
