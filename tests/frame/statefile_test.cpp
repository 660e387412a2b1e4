// The atomic state-file writer, folder creation and bounded reads.
#include "frame/statefile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;
using testing::tempDir;

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to compare them with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Keeps the set-id and sticky bits along with the permissions, so a stray one shows up. A failed
  // stat leaves the zeroed struct and gives 0.
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, WritesWithTheModeSetAtCreation) {
  tempDir dir;
  // Even a permissive umask cannot widen a private file.
  mode_t old = ::umask(0);
  // Both results are checked after the umask is back in place: a failing ASSERT returns at once
  // and would leave the umask at 0 for the tests that follow.
  auto r = writeFileAtomic(dir / "key.pem", "secret", 0600);
  auto r2 = writeFileAtomic(dir / "settings.json", "{}\n", 0644);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r2);
  EXPECT_EQ(modeOf(dir / "key.pem"), 0600u);
  EXPECT_EQ(modeOf(dir / "settings.json"), 0644u);
  EXPECT_EQ(*readFileLimited(dir / "key.pem", 100), "secret");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"key.pem", "settings.json"}));
}

TEST(WriteFileAtomic, ReplacesTheWholeFile) {
  tempDir dir;
  // The old text is longer than the new one, so writing over it in place without cutting it would
  // leave a tail.
  std::ofstream(dir / "f") << "a much longer old content";
  ASSERT_TRUE(writeFileAtomic(dir / "f", "new"));
  EXPECT_EQ(*readFileLimited(dir / "f", 100), "new");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomic, FailedRenameLeavesNoTemporaryFile) {
  tempDir dir;
  fs::create_directories(dir / "target/inside");  // a non-empty folder cannot be replaced
  auto r = writeFileAtomic(dir / "target", "x");
  ASSERT_FALSE(r);
  // The prefix shows that the failure came at the last step, when the temporary file already
  // existed; the listing then shows that it was removed.
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("rename "));
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomic, MissingFolderFails) {
  tempDir dir;
  // The writer does not create parent folders; a caller that needs them uses makeDirs first.
  auto r = writeFileAtomic(dir / "no/such/f", "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("no such file or directory"));
}

TEST(WriteFileAtomic, FailedWriteKeepsTheOldFileAndNoTemporary) {
  tempDir dir;
  std::ofstream(dir / "state.json") << "old";
  // In a child process, a file-size limit makes the write itself fail.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB against a limit of 1024 bytes. SIGXFSZ is ignored so that the write reports an error
    // and the child lives to pass it on as exit code 3; by default the signal would end it.
    rlimit rl{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto r = writeFileAtomic(dir / "state.json", std::string(64 * 1024, 'n'));
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(*readFileLimited(dir / "state.json", 100), "old");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, PiecesMakeOneFileAndAFailedPieceKeepsTheOld) {
  tempDir dir;
  ASSERT_TRUE(writeFileAtomicPieces(dir / "f", [](const pieceWriter& write) -> Result<> {
    // Three pieces of 40000 bytes give 120000 in all, in the order written. TRY leaves the
    // callback at the first failed write.
    for (char c : std::string("abc")) TRY(write(std::string(40000, c)));
    return ok();
  }));
  EXPECT_EQ(*readFileLimited(dir / "f", 1 << 20), std::string(40000, 'a') + std::string(40000, 'b') +
                                                       std::string(40000, 'c'));
  // Whatever was written before the failure is dropped with the temporary file.
  auto r = writeFileAtomicPieces(dir / "f", [](const pieceWriter& write) -> Result<> {
    TRY(write("new first piece"));
    return fail(newError("the second piece could not be made"));
  });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("the second piece could not be made"));
  // The old 120000 bytes are still there, although the failed run had already handed over its
  // first piece.
  EXPECT_EQ(readFileLimited(dir / "f", 1 << 20)->size(), 120000u);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeFile) {
  tempDir dir;
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; k++) {
        // Each thread writes one letter throughout, so a file mixed from two writers would show a
        // second letter or a wrong length.
        ASSERT_TRUE(writeFileAtomic(dir / "f", std::string(4096, static_cast<char>('a' + i))));
      }
    });
  }
  writers.clear();
  std::string text = *readFileLimited(dir / "f", 1 << 20);
  ASSERT_EQ(text.size(), 4096u);
  EXPECT_EQ(text, std::string(4096, text[0]));
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomic, RefusesToFollowALinkAtTheTemporaryName) {
  tempDir dir;
  // Whatever sits at a temporary name, the writer never writes through it.
  std::ofstream(dir / "victim") << "keep";
  // Occupies the names from f.tmp-<pid>-0 to f.tmp-<pid>-999 with links to the victim. The result
  // of the write is ignored, since what counts is that the victim keeps its text.
  for (int i = 0; i < 1000; i++) {
    fs::create_symlink(dir / "victim", fmt::format("{}.tmp-{}-{}", dir / "f", ::getpid(), i));
  }
  (void)writeFileAtomic(dir / "f", "data");
  EXPECT_EQ(*readFileLimited(dir / "victim", 100), "keep");
}

TEST(MakeDirs, CreatesParentsWithTheMode) {
  tempDir dir;
  // With the umask at 0 the mode arrives unchanged, so the checks can ask for exactly 0700, on the
  // topmost new folder as well as on the last.
  mode_t old = ::umask(0);
  auto r = makeDirs(dir / "a/b/c", 0700);
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b/c"), 0700u);
  EXPECT_TRUE(makeDirs(dir / "a/b/c"));  // existing: fine
}

TEST(MakeDirs, AFileInTheWayFails) {
  tempDir dir;
  std::ofstream(dir / "file") << "x";
  auto r = makeDirs(dir / "file/sub");
  ASSERT_FALSE(r);
  // The message names the part that is in the way, not the full path that was asked for.
  EXPECT_EQ(r.error().text(), "mkdir " + (dir / "file") + ": not a directory");
}

TEST(ReadFileLimited, BoundedBeforeReadingItAll) {
  tempDir dir;
  std::ofstream(dir / "f") << std::string(100, 'x');
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99, and the result is
  // an error, not the first 99 bytes.
  EXPECT_TRUE(readFileLimited(dir / "f", 100));
  auto r = readFileLimited(dir / "f", 99);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("file larger than 99 bytes"));
  EXPECT_FALSE(readFileLimited(dir / "missing", 10));
}

}  // namespace
}  // namespace lumen
