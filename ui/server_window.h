// The session service as the window sees it: an adapter from the Server to
// the window's own small interface, and the installation of the window
// shell and the folder chooser into window mode.
#pragma once

#include <memory>
#include <string>

#include "ui/window_service.h"

namespace lumen {

class Server;

std::shared_ptr<windowService> serverWindowService(std::shared_ptr<Server> srv, std::string apiBase);

// Makes window mode open the window (runAppWindow) and answer the folder
// picker with Qt's folder dialog. Called once at start, before any task.
void installWindow();

}  // namespace lumen
