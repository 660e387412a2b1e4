// The Linux USB phone probe over sysfs and its 10-second cache.
#include "protocol/usb_probe.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "frame/format.h"

namespace lumen {
namespace {

// sysfs attribute files are one short line; anything longer is not ours.
std::string readAttr(const std::filesystem::path& p) {
  // A missing attribute reads as "", so a folder without idVendor fails the vendor test in
  // isUSBPhoneID.
  std::ifstream in(p);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  if (line.size() > 256) line.resize(256);
  return trimSpace(line);
}

// Guards the two variables below. An unset cacheAt means no answer is held, so an empty cacheList
// can itself be a cached answer.
std::mutex cacheMu;
std::optional<TimePoint> cacheAt;
std::vector<usbPhoneHardware> cacheList;

}  // namespace

bool isUSBPhoneID(std::string_view vendor, std::string_view product, std::string_view productName) {
  if (toLower(trimSpace(vendor)) != "05ac") return false;
  std::string p = toLower(trimSpace(product));
  if (p.size() != 4) return false;
  unsigned v = 0;
  for (char c : p) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // Digits build up from the left: "12a8" gives 0x1, 0x12, 0x12a, 0x12a8, which lies in the
    // range. The letter arithmetic needs the lower-casing above.
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
  }
  if (v < 0x1290 || v > 0x12af) return false;
  return !toLower(trimSpace(productName)).starts_with("ipod");
}

std::vector<usbPhoneHardware> probeUSBPhonesSysfs(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads don't throw: an unreadable root gives an empty list, and a failing
  // step ends the scan with the names found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<usbPhoneHardware> out;
  for (const auto& n : names) {
    fs::path dir = fs::path(root) / n;
    if (!isUSBPhoneID(readAttr(dir / "idVendor"), readAttr(dir / "idProduct"), readAttr(dir / "product"))) continue;
    std::string serial = readAttr(dir / "serial");
    if (serial.empty()) continue;
    out.push_back({serial});
  }
  return out;
}

std::vector<usbPhoneHardware> usbHardwarePhonesCached(Clock& clock) {
  // The lock is held during the probe, so the hook must not call back into this cache: the mutex
  // is not recursive.
  std::lock_guard lk(cacheMu);
  TimePoint now = clock.now();
  if (cacheAt && now - *cacheAt < kUSBProbeCacheTTL) return cacheList;
  auto& h = hooks();
  cacheList = h.usbPhones ? h.usbPhones() : std::vector<usbPhoneHardware>{};
  // The clock is read again so that the probe's own duration does not shorten the cache time:
  // started at 100 s and taking 3 s, its answer serves until 113 s.
  cacheAt = clock.now();
  return cacheList;
}

void resetUSBProbeCache() {
  std::lock_guard lk(cacheMu);
  cacheAt.reset();
  cacheList.clear();
}

std::string normalizeUSBUDID(std::string_view serial) {
  std::string s = trimSpace(serial);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '-') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace lumen
