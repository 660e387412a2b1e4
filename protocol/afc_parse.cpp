// Pure helpers of the AFC client: status errors, GetFileInfo parsing, NUL
// separated string lists, integer parsing, stat request frames and the
// cleaning of joined phone paths.
#include <atomic>
#include <map>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/numbers.h"
#include "protocol/afc.h"

namespace lumen {

// Code 0 gives an empty Error, which tests false, so a caller can pass a status through here
// without checking for success first.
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
      // Code 14 alone carries the end-of-file error inside the status error; for the other codes
      // the wrapped error stays empty.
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
    // Steps over the NUL, so "a\0\0b" gives "a", "" and "b": an empty value still counts as a
    // piece and the key/value pairs stay aligned. After an unterminated last piece start is size +
    // 1, which also ends the loop.
    start = end + 1;
  }
}

afcTime nanosTime(std::string_view v) {
  auto n = parseInt64(v);
  // Text that is no integer, zero and negative values all end up as the default afcTime.
  if (!n || *n <= 0) return afcTime{};
  return afcTime{std::chrono::nanoseconds(*n)};
}

std::atomic<bool> sampleLogged{false};

void logSample(std::string_view data) {
  // The debug test comes first, so the single sample is not used up while logging is off. The
  // exchange lets one caller through even when several threads get here together.
  if (!debugLogOn() || sampleLogged.exchange(true)) return;
  // The map sorts the keys for the log line; a duplicate key keeps its last value, and a last key
  // without a value is left out.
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
  const std::string t = trimSpace(text);
  // The sign and the digits that lead the text; what follows them is ignored.
  const size_t first = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
  // For "-42 kB" end stops at 3 and "-42" is parsed; for "-" alone end stays equal to first, which
  // is the error below.
  size_t end = first;
  while (end < t.size() && t[end] >= '0' && t[end] <= '9') end++;
  if (end == first) return fail(errorf("not an integer: {}", quote(text)));
  auto v = parseInteger<int64_t>(std::string_view(t).substr(0, end));
  if (!v) return fail(errorf("integer out of range: {}", quote(text)));
  return *v;
}

afcEntry parseFileInfo(std::string_view data) {
  afcEntry e;
  std::string_view key;
  bool haveKey = false;
  // Keys in order; a later duplicate overwrites, so the last one wins.
  forEachNul(data, [&](std::string_view s) {
    // Pieces alternate between key and value. An unknown key still uses up its value, and a last
    // key without one changes nothing.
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
      // A number that does not parse becomes 0 instead of failing the whole entry.
      e.Size = parseInt64(s).value_or(0);
    } else if (key == "st_nlink") {
      e.Nlink = parseInt64(s).value_or(0);
    } else if (key == "st_mtime") {
      e.ModTime = nanosTime(s);
    } else if (key == "st_birthtime") {
      e.BirthTime = nanosTime(s);
    }
  });
  // This relaxed load only spares the call once a sample is out; the exchange in logSample
  // decides.
  if (!e.IsDir && !sampleLogged.load(std::memory_order_relaxed)) logSample(data);
  return e;
}

// Returns the frames back to back in one buffer, with their packet numbers in the order of the
// paths. lastPacket is a copy: with 7 and two paths the numbers are 8 and 9, and the caller's own
// counter does not move.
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
    // Both length fields get the same value because the path and its NUL belong to the request's
    // parameters and no payload follows.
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
  // An empty part adds no slash: "" and "a" give "a", not the absolute "/a".
  if (dir.empty()) {
    joined = name;
  } else if (name.empty()) {
    joined = dir;
  } else {
    joined = std::string(dir) + "/" + std::string(name);
  }
  if (joined.empty()) return "";
  return cleanPath(joined);
}

}  // namespace lumen
