// Opening the program's own files only when a regular file is at the name:
// links, FIFOs, folders and devices are refused at once, never blocked on.
#include "frame/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

TEST(OwnFile, OpensOnlyRegularFilesAndNeverBlocks) {
  testing::tempDir tmp;
  const std::string base = tmp.path();
  ASSERT_FALSE(base.empty());
  // The link points at the regular file beside it, so a refusal is due to the link itself and not
  // to its target.
  const std::string reg = base + "/reg", link = base + "/link", fifo = base + "/fifo", dir = base + "/dir";
  std::ofstream(reg) << "data";
  ASSERT_EQ(::symlink(reg.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  struct tc {
    std::string path;
    int flags;
    std::string err;  // empty: opens
  };
  // Nobody holds the other end of the FIFO, and a plain read-only or write-only open would wait
  // for a peer, so a late check would show up as a hang here.
  const tc cases[] = {
      {reg, O_RDONLY, ""},
      {reg, O_WRONLY | O_APPEND, ""},
      {link, O_RDONLY, link + " is a symbolic link, not a regular file"},
      {link, O_WRONLY | O_CREAT, link + " is a symbolic link, not a regular file"},
      {fifo, O_RDONLY, fifo + " is a FIFO, not a regular file"},
      {fifo, O_WRONLY, fifo + " is a FIFO, not a regular file"},
      {fifo, O_RDWR, fifo + " is a FIFO, not a regular file"},
      {dir, O_RDONLY, dir + " is a folder, not a regular file"},
      {"/dev/null", O_WRONLY, "/dev/null is a device, not a regular file"},
      {base + "/missing", O_RDONLY, "open " + base + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = openRegularFile(c.path, c.flags);
    if (c.err.empty()) {
      ASSERT_TRUE(fd) << fd.error().text();
      // The caller must get a descriptor in ordinary blocking mode, whatever was used to keep the
      // open from waiting.
      EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
      ::close(*fd);
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().text(), c.err);
  }
  // O_EXCL makes success mean that the file was created by this call. The umask may trim 0666, so
  // the type is checked and not the mode.
  auto created = openRegularFile(base + "/new", O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_TRUE(created);
  ::close(*created);
  struct stat st{};
  ASSERT_EQ(::stat((base + "/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*readRegularFileLimited(reg, 100), "data");
  // The 4-byte target is well within the limit of 100, so it is the link that is refused, not the
  // size.
  EXPECT_FALSE(readRegularFileLimited(link, 100));
  EXPECT_FALSE(readRegularFileLimited(fifo, 100));
}

}  // namespace
}  // namespace lumen
