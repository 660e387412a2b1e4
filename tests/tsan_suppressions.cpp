// Linked into every test binary of the ThreadSanitizer build (and nowhere
// else). libavcodec decodes HEVC on worker threads of its own and hands
// frames back through reference counts in libavutil; both libraries are built
// without ThreadSanitizer, so it cannot see the ordering they provide and
// reports a buffer that one of them allocated and the other freed. Only
// reports with a frame inside those two libraries are left out; the libraries
// never call back into our code, so a race on our own data still shows.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n"
         "race:libavutil.so\n";
}
