// The running-instance record: claim with an exclusive create, liveness by
// signal 0 plus a short TCP probe of the recorded API address, updates by a
// rename, and a release that never removes another owner's record.
#include "frame/numbers.h"
#include "frame/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "frame/context.h"
#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/number_json.h"
#include "frame/format.h"
#include "frame/statefile.h"
#include "frame/stream.h"

namespace lumen {
namespace {


// A record is three short fields; anything longer is not ours.
constexpr size_t kInstanceLimit = 64 << 10;
// Handed to dialTCP by listeningAt, so it limits how long a claim can be held up by a recorded
// address that does not reply.
constexpr Duration kListenProbe = std::chrono::milliseconds(500);

Error pathError(const char* op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, errnoText(err));
}

// write may take only part of the data: of 100 bytes with 60 accepted, the last 40 go in the next
// pass. After an error the file may hold half a record, so the callers unlink it.
Result<> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(newError("write: " + errnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// close can report a write error that was delayed until then, so both callers treat a failed close
// like a failed write.
Result<> closeFd(int fd) {
  if (::close(fd) != 0) return fail(newError("close: " + errnoText(errno)));
  return ok();
}

// parsed and portKnown are separate because listeningAt answers differently: an unparsed address
// counts as answering, a parsed one without a known port does not.
struct hostPort {
  bool parsed = false;  // the address parsed and names a host
  std::string host;
  uint16_t port = 0;
  bool portKnown = false;
};

// Scheme, authority and the rest of an address such as "http://127.0.0.1:5/?t=x".
hostPort splitAddress(const std::string& text) {
  hostPort hp;
  size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return hp;
  std::string scheme = toLower(text.substr(0, sep));
  std::string auth = text.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // User information goes first, so that a colon inside it is not taken for the one before the
  // port.
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  std::string portText;
  // A bracketed IPv6 host has colons of its own: "[::1]:8080" has its bracket at 4, giving host
  // "::1" and port text "8080".
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) return hp;
    hp.host = auth.substr(1, close - 1);
    std::string rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return hp;
      portText = rest.substr(1);
    }
  } else if (size_t colon = auth.rfind(':'); colon != std::string::npos) {
    hp.host = auth.substr(0, colon);
    portText = auth.substr(colon + 1);
  } else {
    hp.host = auth;
  }
  if (hp.host.empty()) return hp;
  if (!portText.empty()) {
    // parseInteger would accept a sign, so "+80" is refused here; "70000" passes this check but
    // does not fit uint16_t and is refused below.
    if (portText.find_first_not_of("0123456789") != std::string::npos) return hp;
    auto p = parseInteger<uint16_t>(portText);
    if (!p) return hp;
    hp.port = *p;
    hp.portKnown = true;
  } else if (scheme == "http") {
    hp.port = 80;
    hp.portKnown = true;
  } else if (scheme == "https") {
    hp.port = 443;
    hp.portKnown = true;
  }
  // Set last, so each early return above reports an unparsed address even when host is already
  // filled in. An unknown scheme without a port gets here with portKnown still false.
  hp.parsed = true;
  return hp;
}

// The address without its query or fragment: scheme, host, port and "/".
std::string addressWithoutToken(const std::string& text) {
  size_t sep = text.find("://");
  if (sep == std::string::npos) return text.substr(0, text.find_first_of("?#"));
  size_t end = text.find_first_of("/?#", sep + 3);
  return text.substr(0, end == std::string::npos ? text.size() : end) + "/";
}

}  // namespace

bool processAlive(int pid) {
  // kill gives 0 and negative pids a group meaning, so they would test something other than one
  // process.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  // EPERM means the process exists but this user may not signal it.
  return errno == EPERM;
}

bool listeningAt(const std::string& url) {
  hostPort hp = splitAddress(trimSpace(url));
  if (!hp.parsed) return true;
  if (!hp.portKnown) return false;
  auto conn = dialTCP(hp.host, hp.port, Context::background(), kListenProbe);
  if (!conn) return false;
  (*conn)->close();
  return true;
}

bool instanceInfo::runningNow() const {
  if (!processAlive(PID)) return false;
  // The owner's first record has no address until setUIURL runs, so until then its pid alone
  // decides. Afterwards the probe catches a pid that was reused by an unrelated program.
  return trimSpace(UIURL).empty() || listeningAt(UIURL);
}

std::string encodeInstanceRecord(const instanceInfo& info) {
  nlohmann::ordered_json j;
  j["pid"] = info.PID;
  j["uiUrl"] = info.UIURL;
  j["startedAt"] = rfc3339Nano(info.StartedAt, info.offset);
  // The replace handler substitutes invalid UTF-8 in the address; the default handler would throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<> writeInstanceRecord(int fd, const instanceInfo& info) { return writeAll(fd, encodeInstanceRecord(info)); }

std::string instanceFilePath() {
  std::string d = dataDir();
  return d.empty() ? d : joinPath(d, "instance.json");
}

std::optional<instanceInfo> loadInstance(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto raw = readFileLimited(path, kInstanceLimit);
  if (!raw) return std::nullopt;
  auto stale = [](const std::string& why) -> std::optional<instanceInfo> {
    Debugf("cannot read the instance file; treating it as stale: {}", why);
    return std::nullopt;
  };
  // With exceptions turned off, bad text comes back as a discarded value, checked next.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded()) return stale("invalid JSON");
  if (!j.is_object()) return stale("the record must be a JSON object");
  instanceInfo info;
  // An absent or null key keeps its default, so a record without a pid ends with PID 0 and is
  // refused at the end.
  if (auto it = j.find("pid"); it != j.end() && !it->is_null()) {
    auto pid = jsonInteger<int>(*it, "pid");
    if (!pid) return stale(pid.error().text());
    info.PID = *pid;
  }
  if (auto it = j.find("uiUrl"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return stale("JSON key \"uiUrl\": want a string");
    info.UIURL = it->get<std::string>();
  }
  if (auto it = j.find("startedAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return stale("JSON key \"startedAt\": want a string");
    const std::string text = it->get<std::string>();
    auto t = parseRFC3339(text);
    if (!t || !t->inRange) return stale(fmt::format("parsing time {} as RFC 3339: bad format", quote(text)));
    info.StartedAt = t->at;
    info.offset = t->offset;
  }
  if (info.PID <= 0) return std::nullopt;
  return info;
}

// Creates the file, or judges the one already there: a live owner is returned in existing, a stale
// record is removed and the create tried again.
instanceLock claimInstance() {
  instanceLock l;
  l.self.PID = static_cast<int>(::getpid());
  l.self.StartedAt = std::chrono::system_clock::now();
  l.self.offset = localOffsetAt(l.self.StartedAt);
  l.path = instanceFilePath();
  if (l.path.empty()) {
    Debugf("no instance file path (cannot read the config dir); running without the single-instance guard");
    return l;
  }
  if (auto r = makeDirs(dirName(l.path), 0755); !r) {
    Debugf("cannot create the config directory for the instance file: {}", r.error());
    return l;
  }
  // The second pass is for the create after a stale file is removed. If another process creates
  // the file in between, that record is judged in its turn.
  for (int attempt = 0; attempt < 2; attempt++) {
    // O_EXCL makes the create fail with EEXIST if the name exists, so of two processes starting
    // together only one gets the descriptor.
    int fd = ::open(l.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      auto w = writeInstanceRecord(fd, l.self);
      auto c = closeFd(fd);
      if (!w || !c) {
        Debugf("cannot write the instance file: {} / {}", w ? Error() : w.error(), c ? Error() : c.error());
        ::unlink(l.path.c_str());
        return l;
      }
      l.owned = true;
      return l;
    }
    if (errno != EEXIST) {
      Debugf("cannot create the instance file: {}", pathError("open", l.path, errno));
      return l;
    }
    auto rec = loadInstance(l.path);
    // A record with this process's own pid cannot name another owner, and processAlive would find
    // this very process, so it is taken as stale.
    if (rec && rec->PID != l.self.PID && rec->runningNow()) {
      l.existing = rec;
      return l;
    }
    Debugf("taking over a stale instance file (pid {}): the process is gone", rec ? rec->PID : 0);
    // ENOENT means the file has already gone, which serves the retry just as well.
    if (::unlink(l.path.c_str()) != 0 && errno != ENOENT) {
      Debugf("cannot remove the stale instance file: {}", pathError("remove", l.path, errno));
      return l;
    }
  }
  Debugf("could not take the instance file over; running without the guard");
  return l;
}

void instanceLock::setUIURL(const std::string& url) {
  self.UIURL = url;
  if (!owned || path.empty()) return;
  // The temporary file is in the same folder, so rename replaces the record in one step and a
  // reader sees either the old or the new one whole.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Debugf("cannot write the instance file: {}", pathError("open", tmp, errno));
    return;
  }
  // A temporary file left by an older run may carry wider permissions; the
  // record holds the API token, so it is narrowed before anything is written.
  Result<> w = ok();
  if (::fchmod(fd, 0600) != 0) {
    w = fail(newError("chmod: " + errnoText(errno)));
  } else {
    w = writeInstanceRecord(fd, self);
  }
  auto c = closeFd(fd);
  if (!w || !c) {
    Debugf("cannot write the instance file: {}", w ? c.error() : w.error());
    ::unlink(tmp.c_str());
    return;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because the unlink below may change errno before it is logged.
    int err = errno;
    ::unlink(tmp.c_str());
    Debugf("cannot update the instance file: {}", errorf("rename {} {}: {}", tmp, path, errnoText(err)));
  }
}

void instanceLock::release() {
  if (!owned || path.empty()) return;
  // Cleared first, so a second release does nothing and a later setUIURL no longer writes the
  // file.
  owned = false;
  auto rec = loadInstance(path);
  // The start time is compared too, since a pid can be reused; a record that differs in either
  // belongs to someone else and stays.
  if (!rec || rec->PID != self.PID || rec->StartedAt != self.StartedAt) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Debugf("cannot remove the instance file: {}", pathError("remove", path, errno));
  }
}


void reuseRunningInstance(const instanceInfo& other, std::ostream& out) {
  // Uses the offset from the record, so the time reads as the owner's local time.
  std::tm tm = fieldsAt(other.StartedAt, other.offset);
  out << fmt::format("LumenBox is already running (pid {}, started {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}).\n",
                     other.PID, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out << "Switch to its window. If you cannot find it, quit that instance first and start again.\n";
  if (!trimSpace(other.UIURL).empty()) out << "Local API: " << addressWithoutToken(trimSpace(other.UIURL)) << "\n";
  out.flush();
}

}  // namespace lumen
