// The debug log: off writes nothing; on writes the head and stamped lines.
#include "frame/debuglog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/statefile.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

// Drives the process-wide debug log through StartDebugLog, Debugf and StopDebugLog, then reads the
// written file back with readFileLimited. The on state outlives a single test, so each log test
// first calls StopDebugLog to begin from a known off state. The last test covers RecoverPanic,
// which turns a thrown exception into a false result and a call to the hook.
TEST(DebugLog, OffWritesNothingThenOnWritesLines) {
  StopDebugLog();
  Debugf("nothing {}", 1);
  testing::tempDir tmp;
  const std::filesystem::path dir = tmp.path();
  std::string path = (dir / "d.log").string();
  ASSERT_TRUE(StartDebugLog(path));
  Debugf("AFC: read {} bytes", 42);
  StopDebugLog();
  auto text = readFileLimited(path, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("================ Drovelin debug log ================"), std::string::npos);
  EXPECT_NE(text->find("version 1.1.0, g++ "), std::string::npos);
  // The stamp names the source file that called Debugf, not the logger's own file.
  EXPECT_NE(text->find("debuglog_test.cpp:"), std::string::npos);
  EXPECT_NE(text->find("AFC: read 42 bytes\n"), std::string::npos);
  // A line sent while the log is off is dropped, not kept back and written at the next start.
  EXPECT_EQ(text->find("nothing"), std::string::npos);
  // Stopping keeps the path, so a caller can still name the file afterwards.
  EXPECT_EQ(DebugPath(), path);
}

TEST(DebugLog, UnwritablePathFailsAndStaysOff) {
  StopDebugLog();
  auto r = StartDebugLog("/nonexistent-dir/x/d.log");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot write the debug log /nonexistent-dir/x/d.log: open /nonexistent-dir/x/d.log: no such file or directory");
  EXPECT_FALSE(debugLogOn());
}

TEST(DebugLog, AChosenPathIsCreatedPrivateFollowsLinksAndNeverHangsOnAFIFO) {
  StopDebugLog();
  testing::tempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const std::string fresh = (dir / "fresh.log").string();
  ASSERT_TRUE(StartDebugLog(fresh));
  StopDebugLog();
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask leaves only the permission bits. A file created as 0666 under a umask of 022 would
  // come out as 0644 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link the user points -log at is the user's choice ("/dev/stderr").
  const std::string target = (dir / "target").string(), link = (dir / "link.log").string();
  // The target does not exist yet, so the open must both follow the link and create the file
  // behind it.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(StartDebugLog(link));
  StopDebugLog();
  EXPECT_NE(readFileLimited(target, 1 << 16)->find("Drovelin debug log"), std::string::npos);

  // A FIFO nobody reads fails at once.
  const std::string fifo = (dir / "fifo.log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A write-only, non-blocking open of a FIFO without a reader fails with ENXIO, the error text
  // expected below. A blocking open would wait for a reader and hang the test.
  auto r = StartDebugLog(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot write the debug log " + fifo + ": open " + fifo + ": no such device or address");
  EXPECT_FALSE(debugLogOn());
}

TEST(RecoverPanic, CatchesAndCallsHook) {
  bool called = false;
  bool ok = RecoverPanic("task", [] { throw std::runtime_error("bad"); }, [&] { called = true; });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace lumen
