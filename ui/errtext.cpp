// Error sentences and device keys. An error's sentence follows from what the
// error is (its identity through the chain, then its code), never from its
// wording.
#include "ui/errtext.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "frame/context.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "protocol/lockdown.h"
#include "protocol/pairing.h"
#include "protocol/usbmux.h"
#include "ui/catalog.h"

namespace lumen {

namespace {

// The sentence of a code that has one of its own, or "".
std::string_view codeSentence(const std::string& code) {
  // Codes are matched whole against this fixed list. The sentences are returned untranslated, as
  // views of string literals that outlive the call; errText passes them through tr.
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"disk_full", "目标磁盘空间不足，请腾出空间或换一个目录"},
      {"wifi_cable", "要先用数据线连接 iPhone 才能改这个设置"},
      {"session_down", "设备连接已断开，请解锁手机、检查数据线后再试"},
      {"bad_dest_path", "目标目录不可用，请重新选择"},
      {"device_locked", "未响应，请解锁手机"},
      {"wifi_pick_one", "有多台 iPhone 插着数据线，请先指定要操作哪一台"},
      {"device_screen_locked", "手机已锁屏，请解锁到主屏幕后重试"},
      {"wifi_sync_unreachable", "连不上这台 iPhone，请解锁手机、检查连接后重试"},
  };
  for (const auto& [c, s] : table) {
    if (c == code) return s;
  }
  return {};
}

// The pairing mode of a pairing code; false when the code is none.
bool pairingMode(const std::string& code, std::string_view& mode) {
  // pairing_required maps to the empty mode, which is a valid answer, so success is reported by
  // the bool, and mode stays untouched on a miss.
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"no_device", "noDevice"},          {"pairing_denied", "denied"},
      {"pairing_rejected", "rejected"},   {"pairing_required", ""},
      {"pairing_unknown_host", "unknownHost"}, {"pairing_denied_by_user", "deniedByUser"},
  };
  for (const auto& [c, m] : table) {
    if (c == code) {
      mode = m;
      return true;
    }
  }
  return false;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, so the lambda takes unsigned
  // char; where char is signed, bytes above 127 would otherwise arrive negative.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

}  // namespace

std::string pairingTitle(std::string_view mode) {
  if (mode == "denied") return std::string(tr("手机拒绝了这次配对请求"));
  if (mode == "noDevice") return std::string(tr("没有找到可用的 iPhone"));
  if (mode == "rejected") return std::string(tr("手机不认这台电脑的配对记录"));
  if (mode == "unknownHost") return std::string(tr("手机里没有这台电脑的信任记录"));
  if (mode == "deniedByUser") return std::string(tr("你在手机上点了「不信任」"));
  return std::string(tr("iPhone 还没有信任这台电脑"));
}

// The first match wins, so the order of the checks decides which sentence an error fitting several
// of them gets. Known identities come first, then the code from classifyError, and the error's own
// text is the last resort.
std::string errText(const Error& err) {
  if (!err) return std::string(tr("设备没有给"));
  if (is(err, errSessionDown())) return std::string(tr("设备连接已断开，请解锁手机、检查数据线后再试"));
  if (is(err, errCanceled())) return std::string(tr("读取被取消"));
  if (is(err, errDeadlineExceeded())) return std::string(tr("设备长时间没响应，请重试"));
  if (is(err, errWifiNoAnswer())) return std::string(tr("这台 iPhone 的无线地址没有应答，多半是熄屏睡着了"));

  if (is(err, errDeviceGone())) return std::string(tr("这台设备已经断开，请重新插拔数据线或重新连接后重试"));
  if (lockdownSilent(err) || is(err, errLockdownQueryFailed())) return std::string(tr("未响应，请解锁手机"));
  if (is(err, errPairingTimedOut())) return pairingTitle("");
  if (is(err, errPairingRefused())) return pairingTitle("denied");

  const std::string code = classifyError(err).code;
  // An empty view means the code has no sentence here, and the pairing table is tried next.
  if (auto s = codeSentence(code); !s.empty()) return std::string(tr(s));
  if (std::string_view mode; pairingMode(code, mode)) return pairingTitle(mode);
  return std::string(tr(err.text()));
}

// A serial or MAC that is blank after trimming counts as absent, and the next source is tried.
// With no serial and a PairMAC of " aa:bb ", the key is "m:AA:BB"; the capitals give differently
// cased spellings of one MAC the same key.
std::string guideDeviceKey(const DeviceInfo& d) {
  if (auto s = trimSpace(d.SerialNumber); !s.empty()) return "s:" + s;
  for (const std::string* mac : {&d.PairMAC, &d.WifiMAC}) {
    if (auto m = trimSpace(*mac); !m.empty()) return "m:" + upper(m);
  }
  return "p:" + d.PnPID;
}

std::string routeDeviceKey(const DeviceInfo& d) {
  // Either sign marks a network row. A phone with serial X1 gets "usb:s:X1" for one row and
  // "wifi:s:X1" for the other.
  const bool wifi = d.Wifi || d.PnPID.starts_with("wifi:");
  return std::string(wifi ? "wifi:" : "usb:") + guideDeviceKey(d);
}

}  // namespace lumen
