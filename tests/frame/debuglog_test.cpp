// The debug log: off writes nothing; on writes the head and stamped lines.
#include "frame/debuglog.h"

#include <gtest/gtest.h>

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

TEST(RecoverPanic, CatchesAndCallsHook) {
  bool called = false;
  bool ok = RecoverPanic("task", [] { throw std::runtime_error("bad"); }, [&] { called = true; });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace lumen
