// The desktop openers with a stub xdg-open on PATH that records its
// arguments: absolute paths as single arguments, the folder opened when no
// file manager can be asked over the session bus, addresses that could read
// as options refused, and the error when no opener can be started.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "media/system_open.h"
#include "tests/frame/scoped_env.h"
#include "tests/support/wait.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;
using namespace lumen::testing;

class SystemOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$RECORD.tmp\" && mv \"$RECORD.tmp\" \"$RECORD\"\n";
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    env.set("PATH", dir / "bin" + ":/usr/bin:/bin");
    env.set("RECORD", dir / "args");
    env.unset("DBUS_SESSION_BUS_ADDRESS");
  }
  // The arguments of the stub's run: their count first, then each one.
  std::vector<std::string> recorded() {
    // The stub renames its record into the folder, which wakes the wait.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(dir / "args"); }, std::chrono::seconds(20), dir.path()));
    std::ifstream in(dir / "args");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    fs::remove(dir / "args");
    return out;
  }

  tempDir dir;
  scopedEnv env;
};

TEST_F(SystemOpen, FilesAndFoldersGoAsOneAbsoluteArgument) {
  fs::create_directories(dir / "with blanks");
  const std::string file = dir / "with blanks/-IMG 1.jpg";
  std::ofstream(file) << "x";
  ASSERT_TRUE(openOSFile(file));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", file}));

  // A relative name that looks like an option is made absolute.
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  ASSERT_TRUE(openOSFile("-n"));
  fs::current_path(cwd);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", dir / "-n"}));

  ASSERT_TRUE(openOSDir(dir / "with blanks"));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", dir / "with blanks"}));
}

TEST_F(SystemOpen, RevealWithoutAFileManagerOpensTheFolder) {
  const std::string file = dir / "a b.mov";
  std::ofstream(file) << "x";
  ASSERT_TRUE(openOSReveal(file));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", dir.path()}));
}

TEST_F(SystemOpen, AddressesAndMissingOpener) {
  ASSERT_TRUE(openOSURL("https://example.org/a b"));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", "https://example.org/a b"}));
  auto opt = openOSURL("--help");
  ASSERT_FALSE(opt);
  EXPECT_TRUE(opt.error().text().starts_with("cannot launch the system default app: ")) << opt.error().text();

  env.set("PATH", dir / "nothing-here");
  auto r = openOSFile(dir / "x.jpg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("cannot launch the system default app: ")) << r.error().text();
  auto d = openOSDir(dir.path());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("cannot open the folder with the system file manager: "));
  auto rv = openOSReveal(dir / "x.jpg");
  ASSERT_FALSE(rv);
  EXPECT_TRUE(rv.error().text().starts_with("cannot reveal the file in the system file manager: "));
}

}  // namespace
}  // namespace lumen
