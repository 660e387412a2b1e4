// Pure helpers of the AFC client: status errors, GetFileInfo parsing, NUL
// separated string lists, integer parsing, stat request frames and the
// cleaning of joined phone paths.
#include <atomic>
#include <charconv>
#include <map>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "protocol/afc.h"

namespace lumen {

Error afcError(uint64_t code, uint64_t op) {
  std::string msg;
  Error wrapped;
  switch (code) {
    case 0:
      return Error();
    case 8:
      msg = fmt::format("no such path on the device (AFC op {:#x})", op);
      break;
    case 9:
      msg = fmt::format("that is a folder, not a file (AFC op {:#x})", op);
      break;
    case 10:
      msg = fmt::format("the device refused access (AFC op {:#x}): iOS does not allow reading this location", op);
      break;
    case 14:
      msg = fmt::format("{} (AFC op {:#x})", errEndOfFile().text(), op);
      wrapped = errEndOfFile();
      break;
    case 15:
      msg = fmt::format("the device does not support this AFC operation ({:#x})", op);
      break;
    default:
      msg = fmt::format("AFC op {:#x} failed with error code {}", op, code);
      break;
  }
  return Error(std::make_shared<afcStatusError>(op, code, std::move(msg), std::move(wrapped)));
}

namespace {

// Calls fn(piece) for each NUL-terminated piece; a final piece without its
// NUL counts too, the empty piece after a final NUL does not.
template <typename Fn>
void forEachNul(std::string_view data, Fn&& fn) {
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string_view::npos) end = data.size();
    fn(data.substr(start, end - start));
    start = end + 1;
  }
}

afcTime nanosTime(std::string_view v) {
  auto n = parseInt64(v);
  if (!n || *n <= 0) return afcTime{};
  return afcTime{std::chrono::nanoseconds(*n)};
}

std::atomic<bool> sampleLogged{false};

void logSample(std::string_view data) {
  if (!debugLogOn() || sampleLogged.exchange(true)) return;
  std::map<std::string, std::string> kv;
  std::string_view key;
  bool haveKey = false;
  forEachNul(data, [&](std::string_view s) {
    if (!haveKey) {
      key = s;
      haveKey = true;
    } else {
      kv[std::string(key)] = std::string(s);
      haveKey = false;
    }
  });
  std::string text = "map[";
  bool first = true;
  for (auto& [k, v] : kv) {
    if (!first) text += ' ';
    first = false;
    text += k + ":" + v;
  }
  text += ']';
  Debugf("AFC GetFileInfo keys (one file sample): {}", text);
}

}  // namespace

std::vector<std::string> splitNulStrings(std::string_view data) {
  std::vector<std::string> out;
  forEachNul(data, [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

Result<int64_t> parseInt64(std::string_view text) {
  std::string t = trimSpace(text);
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec == std::errc::invalid_argument || p == s.data()) return fail(errorf("not an integer: {}", quote(text)));
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (ec == std::errc::result_out_of_range || mag > limit) {
    return fail(errorf("integer out of range: {}", quote(text)));
  }
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

afcEntry parseFileInfo(std::string_view data) {
  afcEntry e;
  std::string_view key;
  bool haveKey = false;
  // Keys in order; a later duplicate overwrites, so the last one wins.
  forEachNul(data, [&](std::string_view s) {
    if (!haveKey) {
      key = s;
      haveKey = true;
      return;
    }
    haveKey = false;
    if (key == "st_ifmt") {
      e.IsDir = s == "S_IFDIR";
      e.IsLink = s == "S_IFLNK";
    } else if (key == "st_size") {
      e.Size = parseInt64(s).value_or(0);
    } else if (key == "st_nlink") {
      e.Nlink = parseInt64(s).value_or(0);
    } else if (key == "st_mtime") {
      e.ModTime = nanosTime(s);
    } else if (key == "st_birthtime") {
      e.BirthTime = nanosTime(s);
    }
  });
  if (!e.IsDir && !sampleLogged.load(std::memory_order_relaxed)) logSample(data);
  return e;
}

std::pair<std::string, std::vector<uint64_t>> buildStatRequests(std::span<const std::string> paths,
                                                                 uint64_t lastPacket) {
  std::pair<std::string, std::vector<uint64_t>> out;
  auto& [frames, nums] = out;
  size_t total = 0;
  for (auto& p : paths) total += afcHeaderSize + p.size() + 1;
  frames.reserve(total);
  nums.reserve(paths.size());
  for (auto& p : paths) {
    const uint64_t pkt = ++lastPacket;
    const uint64_t len = afcHeaderSize + p.size() + 1;
    frames.append("CFA6LPAA");
    putU64le(frames, len);
    putU64le(frames, len);
    putU64le(frames, pkt);
    putU64le(frames, afcOpGetFileInfo);
    frames.append(p);
    frames.push_back('\0');
    nums.push_back(pkt);
  }
  return out;
}

std::string afcJoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = name;
  } else if (name.empty()) {
    joined = dir;
  } else {
    joined = std::string(dir) + "/" + std::string(name);
  }
  if (joined.empty()) return "";
  const bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  std::string_view s = joined;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view comp = s.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(comp);
        dotdots++;
      }
      continue;
    }
    parts.push_back(comp);
  }
  std::string out;
  out.reserve(joined.size() + 1);
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace lumen
