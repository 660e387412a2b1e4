// The debug log: off writes nothing; on writes the head and stamped lines.
#include "frame/debuglog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/statefile.h"

namespace lumen {
namespace {

TEST(DebugLog, OffWritesNothingThenOnWritesLines) {
  StopDebugLog();
  Debugf("nothing {}", 1);
  auto dir = std::filesystem::temp_directory_path() / ("lbdebug-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "d.log").string();
  ASSERT_TRUE(StartDebugLog(path));
  Debugf("AFC: read {} bytes", 42);
  StopDebugLog();
  auto text = readFileLimited(path, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("================ Drovelin debug log ================"), std::string::npos);
  EXPECT_NE(text->find("version 1.1.0, g++ "), std::string::npos);
  EXPECT_NE(text->find("debuglog_test.cpp:"), std::string::npos);
  EXPECT_NE(text->find("AFC: read 42 bytes\n"), std::string::npos);
  EXPECT_EQ(text->find("nothing"), std::string::npos);
  EXPECT_EQ(DebugPath(), path);
  std::filesystem::remove_all(dir);
}

TEST(DebugLog, UnwritablePathFailsAndStaysOff) {
  StopDebugLog();
  auto r = StartDebugLog("/nonexistent-dir/x/d.log");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot write the debug log /nonexistent-dir/x/d.log: open /nonexistent-dir/x/d.log: no such file or directory");
  EXPECT_FALSE(debugLogOn());
}

TEST(DebugLog, CreatedPrivateAndNeverThroughALinkOrIntoAFIFO) {
  StopDebugLog();
  auto dir = std::filesystem::temp_directory_path() / ("lbdebug-own-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fresh = (dir / "fresh.log").string();
  ASSERT_TRUE(StartDebugLog(fresh));
  StopDebugLog();
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string victim = (dir / "victim").string(), link = (dir / "link.log").string(),
                    fifo = (dir / "fifo.log").string();
  {
    std::ofstream(victim) << "keep";
  }
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct tc {
    std::string path, what;
  };
  for (const tc& c : {tc{link, "a symbolic link"}, tc{fifo, "a FIFO"}}) {
    auto r = StartDebugLog(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot write the debug log " + c.path + ": " + c.path + " is " + c.what +
                                    ", not a regular file");
    EXPECT_FALSE(debugLogOn());
  }
  EXPECT_EQ(*readFileLimited(victim, 100), "keep");
  std::filesystem::remove_all(dir);
}

TEST(RecoverPanic, CatchesAndCallsHook) {
  bool called = false;
  bool ok = RecoverPanic("task", [] { throw std::runtime_error("bad"); }, [&] { called = true; });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace lumen
