// The window tests run under LeakSanitizer, which also sees the caches that
// system libraries keep for the life of the process (fontconfig's font
// patterns, the web engine's and GLib's singletons). Those are not leaks of
// ours; this hook names them so that the leak check stays on for our code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libdbus-1.so\n"
         "leak:libQt6WebEngineCore.so\n";
}
