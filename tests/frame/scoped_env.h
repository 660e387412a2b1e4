// Test helpers: environment variables set for one test and restored after,
// and a private temporary folder removed at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lumen::testing {

class scopedEnv {
 public:
  scopedEnv() = default;
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;
  ~scopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class tempDir {
 public:
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumenbox-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A temporary home: HOME, the XDG folders and the settings file all inside
// `dir`, the debug log off, so nothing a test does reaches the real home.
inline void isolateHome(scopedEnv& env, const tempDir& dir) {
  env.set("HOME", dir / "home");
  env.set("XDG_CONFIG_HOME", dir / "config");
  env.set("XDG_CACHE_HOME", dir / "cache");
  env.set("XDG_STATE_HOME", dir / "state");
  env.set("DROVELIN_SETTINGS", dir / "config/LumenBox/settings.json");
  env.set("DROVELIN_DEBUG", "0");
}

}  // namespace lumen::testing
