// freeBytesOnDisk of existing folders, missing ones and a small tmpfs.
#include "frame/free_space.h"

#include <filesystem>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

TEST(FreeBytesOnDisk, MissingFolderReportsItsNearestAncestor) {
  testing::tempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  auto here = freeBytesOnDisk(dir);
  auto deep = freeBytesOnDisk(dir + "/not/yet/made");
  ASSERT_TRUE(here) << here.error().text();
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_GT(*here, 0);
  // Both ask the same file system; only other writers can move the figure.
  EXPECT_NEAR(static_cast<double>(*here), static_cast<double>(*deep), 64.0 * 1024 * 1024);
}

TEST(FreeBytesOnDisk, SmallTmpfsReportsItsSize) {
  testing::tempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  auto got = freeBytesOnDisk(dir + "/sub");
  ::umount(dir.c_str());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_GT(*got, 0);
  EXPECT_LE(*got, 2 * 1024 * 1024);
}

}  // namespace
}  // namespace lumen
