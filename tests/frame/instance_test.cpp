// The running-instance record: claiming over stale and live owners, the
// record's exact form, the address update, a release that spares another
// owner's record, and the notice that never shows the API token.
#include "frame/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "frame/debuglog.h"
#include "frame/statefile.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::isolateHome;
using testing::scopedEnv;
using testing::tempDir;

// A loopback TCP listener (connections wait in its backlog), or, once
// closed, a port where nothing listens.
class loopbackPort {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind and
  // getsockname reads it back. Nothing here accepts: once listen has run, the kernel completes
  // connections by itself, which is enough for a probe.
  loopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~loopbackPort() { close(); }
  // May be called twice: a test closes the port early to get a silent address, and the destructor
  // then calls it again. The -1 mark turns the second call into a no-op.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?t=0123456789abcdef0123456789abcdef"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A child process that lives until the test ends.
class liveChild {
 public:
  liveChild() {
    pid_ = ::fork();
    // The child must not return from here, or it would run the rest of the test program as a
    // second copy. If pause() is ever interrupted, _exit ends it without running the parent's exit
    // handlers.
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // SIGKILL cannot be caught or ignored, so the wait after it ends, and collecting the child
  // leaves no zombie behind.
  ~liveChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The pid of a child that has ended and been reaped.
int deadPid() {
  // The wait is what makes the pid dead: an ended child that nobody has collected is a zombie, and
  // a signal probe still finds it.
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

std::string readText(const std::string& path) {
  // A missing file, an empty one and one above 1 MiB all come back as "", so a test that must tell
  // them apart checks for existence itself.
  auto t = readFileLimited(path, 1 << 20);
  return t ? *t : "";
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Spelled out by hand and not made with encodeInstanceRecord, so the loader is tested against
// fixed text. The start has a fraction and a +01:00 offset, which the notice test relies on.
std::string recordFor(int pid, const std::string& url) {
  return "{\n  \"pid\": " + std::to_string(pid) + ",\n  \"uiUrl\": \"" + url +
         "\",\n  \"startedAt\": \"2026-11-18T09:05:03.25+01:00\"\n}\n";
}

class InstanceRecord : public ::testing::Test {
 protected:
  // isolateHome switches debug logging off through the environment; the explicit start then sends
  // the log into the temporary folder, where logText() finds it.
  void SetUp() override {
    isolateHome(env, dir);
    path = dir / "config/LumenBox/instance.json";
    StopDebugLog();
    ASSERT_TRUE(StartDebugLog(dir / "debug.log"));
  }
  void TearDown() override { StopDebugLog(); }
  std::string logText() {
    // The log is stopped before it is read, so a test that needs more lines after this call has to
    // start it again.
    StopDebugLog();
    return readText(dir / "debug.log");
  }

  // Members are destroyed in reverse order: the folder goes first, while the variables still point
  // into it, and the real environment comes back last.
  scopedEnv env;
  tempDir dir;
  std::string path;
};

TEST_F(InstanceRecord, PathSitsBesideTheSettingsFile) { EXPECT_EQ(instanceFilePath(), path); }

TEST_F(InstanceRecord, ClaimDecidesBetweenTakingOverAndReusing) {
  liveChild other;
  loopbackPort listening;
  // Both ports are open at the same time, so the kernel cannot hand out the same number twice.
  // Closing the second one afterwards leaves an address where nothing answers.
  loopbackPort closed;
  std::string closedURL = closed.url();
  closed.close();
  const int dead = deadPid();
  const int self = static_cast<int>(::getpid());

  struct claimCase {
    const char* name;
    std::optional<std::string> before;  // file content before the claim; none: no file
    bool reuse;                         // another live owner is found
    const char* logLine;                // a line the claim must log, or ""
  };
  // An owner is left in place when its process runs and its address is either still blank or
  // accepts a connection. The other rows end in a takeover, including the one with our own pid,
  // which an earlier process must have left behind.
  const claimCase cases[] = {
      {"no record", std::nullopt, false, ""},
      {"owner gone", recordFor(dead, ""), false,
       "taking over a stale instance file (pid "},
      {"own pid reused after a crash", recordFor(self, ""), false, "taking over a stale instance file"},
      {"not JSON", std::string("{garbage"), false, "cannot read the instance file; treating it as stale"},
      {"alive, no address yet", recordFor(other.pid(), ""), true, ""},
      {"alive and its API answers", recordFor(other.pid(), listening.url()), true, ""},
      {"alive but its API is silent", recordFor(other.pid(), closedURL), false, "taking over a stale instance file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.before) writeText(path, *c.before);
    // The log is closed before its file is deleted and then started afresh, so a line found below
    // was written by this row's claim.
    StopDebugLog();
    fs::remove(dir / "debug.log");
    ASSERT_TRUE(StartDebugLog(dir / "debug.log"));

    instanceLock l = claimInstance();
    EXPECT_EQ(l.path, path);
    EXPECT_EQ(l.self.PID, self);
    if (c.reuse) {
      EXPECT_FALSE(l.owned);
      ASSERT_TRUE(l.existing.has_value());
      EXPECT_EQ(l.existing->PID, other.pid());
      EXPECT_EQ(readText(path), *c.before) << "a live owner's record is left alone";
    } else {
      EXPECT_TRUE(l.owned);
      EXPECT_FALSE(l.existing.has_value());
      auto rec = loadInstance(path);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->PID, self);
      EXPECT_EQ(rec->UIURL, "");
      EXPECT_EQ(rec->StartedAt, l.self.StartedAt) << "the start instant survives the file to the nanosecond";
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask drops the file-type bits. The record can later hold an address with the API token
      // in it, so group and others get no access.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    std::string log = logText();
    // An empty logLine means that nothing is checked, not that the log has to be silent.
    if (*c.logLine) {
      EXPECT_THAT(log, HasSubstr(c.logLine));
    }
    // The dead pid is known only at run time and so cannot stand in the table; the full line with
    // its reason is checked here.
    if (std::string(c.name) == "owner gone") {
      EXPECT_THAT(log, HasSubstr("(pid " + std::to_string(dead) + "): the process is gone"));
    }
    // Only an owning lock has a record to remove; in the reuse rows the file belongs to the other
    // process.
    if (l.owned) l.release();
  }
}

TEST_F(InstanceRecord, RecordFormIsFixed) {
  instanceInfo info;
  info.PID = 7;
  // The offset is in seconds and the instant is in UTC: 03:05:06.12 shifted by 3600 is written as
  // 04:05:06.12+01:00. The 120 ms appear as .12, without trailing zeros.
  info.offset = 3600;
  info.StartedAt = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3) +
                   std::chrono::minutes(5) + std::chrono::seconds(6) + std::chrono::milliseconds(120);
  EXPECT_EQ(encodeInstanceRecord(info),
            "{\n  \"pid\": 7,\n  \"uiUrl\": \"\",\n  \"startedAt\": \"2026-01-02T04:05:06.12+01:00\"\n}\n");
  // With no offset the zone becomes Z, and with the 120 ms taken off the fraction disappears
  // together with its dot.
  info.offset = 0;
  info.StartedAt -= std::chrono::milliseconds(120);
  info.UIURL = "http://127.0.0.1:1/?t=x";
  EXPECT_EQ(encodeInstanceRecord(info),
            "{\n  \"pid\": 7,\n  \"uiUrl\": \"http://127.0.0.1:1/?t=x\",\n  \"startedAt\": \"2026-01-02T03:05:06Z\"\n}\n");
}

TEST_F(InstanceRecord, LoadRejectsWhatCannotNameAnOwner) {
  struct loadCase {
    const char* name;
    std::optional<std::string> text;
    bool found;
  };
  // A pid has to be a JSON number above zero that fits an int. 4294967301 is 2^32 + 5, so cutting
  // it to 32 bits would wrongly name process 5.
  const loadCase cases[] = {
      {"missing", std::nullopt, false},
      {"not JSON", "nope", false},
      {"pid zero", recordFor(0, ""), false},
      {"negative pid", recordFor(-4, ""), false},
      {"bad time", "{\"pid\": 5, \"startedAt\": \"yesterday\"}", false},
      {"pid past int", "{\"pid\": 1e300}", false},
      {"pid wraps to a small one", "{\"pid\": 4294967301}", false},
      {"pid not a number", "{\"pid\": \"5\"}", false},
      {"not an object", "[5]", false},
      {"good", recordFor(5, "http://h:1/"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.text) writeText(path, *c.text);
    EXPECT_EQ(loadInstance(path).has_value(), c.found);
  }
  EXPECT_FALSE(loadInstance("").has_value());
}

TEST_F(InstanceRecord, AddressUpdateRewritesOnlyAnOwnedRecord) {
  instanceLock l = claimInstance();
  ASSERT_TRUE(l.owned);
  const std::string url = "http://127.0.0.1:4321/?t=0123456789abcdef0123456789abcdef";
  // A leftover temporary file with wide permissions must not widen the record.
  writeText(path + ".tmp", "old");
  ::chmod((path + ".tmp").c_str(), 0644);
  l.setUIURL(url);
  auto rec = loadInstance(path);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->UIURL, url);
  // The start must survive a rewrite, because it is part of how a release recognises its own
  // record: the same pid with another start counts as someone else's.
  EXPECT_EQ(rec->StartedAt, l.self.StartedAt);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This lock has the right path but was never claimed, so its missing ownership is all that keeps
  // it from overwriting the record. Its copy in memory still takes the new address.
  instanceLock notOwner;
  notOwner.path = path;
  notOwner.setUIURL("http://elsewhere/");
  EXPECT_EQ(notOwner.self.UIURL, "http://elsewhere/");
  EXPECT_EQ(loadInstance(path)->UIURL, url) << "an unowned lock never writes";
  l.release();
}

TEST_F(InstanceRecord, ReleaseSparesAnotherOwnersRecord) {
  instanceLock l = claimInstance();
  ASSERT_TRUE(l.owned);
  l.release();
  EXPECT_FALSE(fs::exists(path));

  instanceLock l2 = claimInstance();
  ASSERT_TRUE(l2.owned);
  // Stands for a later process that was given the same pid. A release that compared pids alone
  // would delete this record.
  const std::string replaced = recordFor(static_cast<int>(::getpid()), "");  // same pid, another start
  writeText(path, replaced);
  l2.release();
  EXPECT_EQ(readText(path), replaced);
}

TEST_F(InstanceRecord, NoticeShowsTheStartAsRecordedAndNeverTheToken) {
  writeText(path, recordFor(42, "http://127.0.0.1:5555/?t=0123456789abcdef0123456789abcdef"));
  auto rec = loadInstance(path);
  ASSERT_TRUE(rec.has_value());
  std::ostringstream out;
  // The recorded 09:05:03.25+01:00 is shown as 09:05:03: the clock time of its own offset, not
  // converted to the zone of the machine, and without the fraction.
  reuseRunningInstance(*rec, out);
  EXPECT_EQ(out.str(),
            "LumenBox is already running (pid 42, started 2026-11-18 09:05:03).\n"
            "Switch to its window. If you cannot find it, quit that instance first and start again.\n"
            "Local API: http://127.0.0.1:5555/\n");
  // The token is this run of 16 digits twice over, so looking for one run also catches a token
  // that is cut in half.
  EXPECT_THAT(out.str(), Not(HasSubstr("0123456789abcdef")));

  // An address of blanks counts as none, so the whole line is left out.
  rec->UIURL = "  ";
  std::ostringstream quiet;
  reuseRunningInstance(*rec, quiet);
  EXPECT_THAT(quiet.str(), Not(HasSubstr("Local API")));
}

TEST(InstanceLiveness, ProcessAndAddressProbes) {
  // To kill(), 0 means the caller's own process group and -1 every process it may signal, so
  // neither can name a single owner.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_TRUE(processAlive(static_cast<int>(::getpid())));
  EXPECT_FALSE(processAlive(deadPid()));

  loopbackPort listening;
  loopbackPort closed;
  std::string closedURL = closed.url();
  closed.close();
  struct addrCase {
    std::string url;
    bool answers;
  };
  // Only an address that can be read and gives no answer counts as silent. Doubtful ones count as
  // answering, so a garbled address alone does not make a live owner look stale. Blanks around an
  // address are ignored.
  const addrCase cases[] = {
      {"not an address", true},      // does not parse: counts as answering
      {"http:///?t=x", true},        // no host: counts as answering
      {"http://127.0.0.1:99999/", true},  // bad port: does not parse
      {listening.url(), true},
      {"  " + listening.url() + " ", true},
      {closedURL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(listeningAt(c.url), c.answers);
  }
}

}  // namespace
}  // namespace lumen
