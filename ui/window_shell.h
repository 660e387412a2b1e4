// The window shell: joins window mode's session service to Qt. It registers
// the "lumenbox" scheme before the application object exists, builds the
// window state, binds the video bridge into the web channel, counts the
// window as a UI client, opens the window (800×480, also the minimum) once
// the event loop runs, and runs that loop on the main thread until the
// window closes or a quit is asked for.
#pragma once

#include <memory>
#include <string>

#include "frame/context.h"
#include "frame/error.h"
#include "ui/window_service.h"

class QWebChannel;
class QWebEngineProfile;

namespace lumen {

class uiApp;

// Blocks until the event loop ends. `quit` ending (from any task) ends the
// loop. Uses the running QApplication when there is one (tests), otherwise
// makes its own.
Result<> runAppWindow(std::shared_ptr<windowService> srv, const std::string& uiAddress,
                      const Context& quit = Context::background());

// Asks the running event loop to end; any thread, any time.
void requestAppQuit();

// The window mode's single-instance lock: true when this process holds it.
// A second launch while it is held asks the holder to bring its window to
// the front, prints nothing itself and returns false.
bool takeSingleGUILock();
// The folder that holds the lock's files (tests point it elsewhere).
void setGUILockDir(const std::string& dir);
// Releases the lock (tests; the process holds it until it exits).
void releaseSingleGUILock();

// The address without its token: scheme, host, port and "/".
std::string addressWithoutToken(const std::string& address);

// The web channel the viewer's pages use, with the video bridge bound as
// "bridge"; none before runAppWindow built it.
QWebChannel* appWebChannel();

// The web engine profile for the viewer's web views, with the "lumenbox"
// scheme answered by the session service. The web engine starts on the
// first call, so the window alone stays small. Main thread, while
// runAppWindow runs.
QWebEngineProfile* appWebProfile();

}  // namespace lumen
