// The program's folders on the computer (XDG locations on Linux).
#pragma once

#include <string>

namespace lumen {

std::string appConfigDir();  // $XDG_CONFIG_HOME/LumenBox, default ~/.config/LumenBox
std::string appCacheDir();   // $XDG_CACHE_HOME/LumenBox, default ~/.cache/LumenBox
std::string appStateDir();   // $XDG_STATE_HOME/LumenBox, default ~/.local/state/LumenBox
std::string dataDir();       // the folder of the settings file
std::string EventsPath();    // dataDir/events.log
std::string homeDir();       // $HOME, else the password database; "" when unknown
std::string picturesDir();   // xdg-user-dir PICTURES, else ~/Pictures

// "desktop", "documents", "downloads", "icloud" or "".
std::string protectedDirKind(const std::string& path);

// Path helpers.
std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& p);
std::string baseName(const std::string& p);
std::string absPath(const std::string& p);  // unchanged when the working folder is unknown
std::string cleanPath(const std::string& p);

}  // namespace lumen
