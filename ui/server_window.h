// The session service as the window sees it: an adapter from the Server to
// the window's own small interface, and the window's parts that the
// start-up hands to window mode (the shell and the folder chooser).
#pragma once

#include <memory>
#include <string>

#include "service/window_shell.h"
#include "ui/window_service.h"

namespace lumen {

class Server;

std::shared_ptr<windowService> serverWindowService(std::shared_ptr<Server> srv, std::string apiBase);

// The window on Qt for window mode: the shell opens the window
// (runAppWindow); the chooser answers the folder picker with Qt's folder
// dialog.
windowParts qtWindowParts();

}  // namespace lumen
