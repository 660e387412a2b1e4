// The pair-record store and lookup in temporary folders: parsing, judging
// files, saving with mode 0600, identifiers checked before they become
// paths, the permission text, and the multiplexer's copy kept as a cache.
#include "protocol/pair_record.h"

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "frame/errcode.h"
#include "tests/frame/scoped_env.h"
#include "tests/protocol/tls_fixtures.h"

namespace lumen {
namespace {

using testing::keyFixtures;

keyFixtures& fx() {
  static keyFixtures f;
  return f;
}

pairRecord goodRecord() {
  pairRecord r;
  r.HostID = "8F2C1E6A-0000-4000-8000-000000000001";
  r.SystemBUID = "B0000000-0000-4000-8000-000000000002";
  r.HostCertificate = fx().file("host.crt");
  r.HostPrivateKey = fx().file("host.p8.pem");
  r.DeviceCertificate = fx().file("dev.crt");
  r.RootCertificate = fx().file("other.crt");
  return r;
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct storeEnv {
  testing::scopedEnv env;
  testing::tempDir dir;
  storeEnv() {
    testing::isolateHome(env, dir);
    setSystemPairRecordDir(dir / "system");
  }
  ~storeEnv() { setSystemPairRecordDir(""); }
};

TEST(CheckDeviceID, OnlyPlainIdentifiersBecomePaths) {
  for (const char* good : {"00008110-001A2B3C4D5E6F70", "abcdef0123456789abcdef0123456789abcdef01", "A"}) {
    EXPECT_TRUE(checkDeviceIDForPath(good)) << good;
  }
  for (std::string bad : {std::string(""), std::string("../x"), std::string("a/b"), std::string("a.plist"),
                          std::string("a b"), std::string(65, 'a'), std::string("x\0y", 3)}) {
    EXPECT_FALSE(checkDeviceIDForPath(bad)) << bad;
  }
  storeEnv e;
  EXPECT_TRUE(pairRecordPaths("../../etc/passwd").empty());
  auto saved = savePairRecord("../escape", goodRecord());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(std::filesystem::exists(e.dir / "config/LumenBox/escape.plist"));
  auto loaded = loadPairRecordForID("../escape", [](const std::string&) -> Result<usbmuxPairRecordReply> {
    ADD_FAILURE() << "an unusable identifier must not reach the multiplexer";
    return usbmuxPairRecordReply{};
  });
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().text().find("not a usable device identifier"), std::string::npos);
}

TEST(PairRecordFromPlist, Table) {
  ASSERT_TRUE(fx().ok);
  auto xml = [](std::string body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  };
  std::string cert = fx().file("host.crt"), key = fx().file("host.p1.pem");
  auto strings = pairRecordFromPlist(xml("<key>HostID</key><string>H</string><key>HostCertificate</key><string>" + cert +
                                         "</string><key>HostPrivateKey</key><string>" + key + "</string>"));
  ASSERT_TRUE(strings) << strings.error().text();
  EXPECT_EQ(strings->HostCertificate, cert);
  EXPECT_EQ(strings->HostPrivateKey, key);
  EXPECT_TRUE(hostCertificate(*strings));
  auto intID = pairRecordFromPlist(xml("<key>HostID</key><integer>5</integer><key>HostCertificate</key><string>c</string>"
                                       "<key>HostPrivateKey</key><string>k</string>"));
  ASSERT_TRUE(intID);
  EXPECT_EQ(intID->HostID, "");
  EXPECT_EQ(pairRecordFromPlist(xml("")).error().text(), "the pair record is empty");
  EXPECT_EQ(pairRecordFromPlist(xml("<key>HostCertificate</key><string>c</string>")).error().text(),
            "the pair record is missing the host certificate or private key");
  EXPECT_FALSE(pairRecordFromPlist("not a plist"));
}

TEST(PairRecordStore, SaveReadBackAndReplace) {
  ASSERT_TRUE(fx().ok);
  storeEnv e;
  pairRecord r = goodRecord();
  auto path = savePairRecord("00008110-001A2B3C4D5E6F70", r);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, e.dir / "config/LumenBox/lockdown/00008110-001A2B3C4D5E6F70.plist");
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(modeOf(e.dir / "config/LumenBox/lockdown"), 0700u);
  std::string bytes = testing::readAll(*path);
  EXPECT_EQ(bytes.find("WiFiMACAddress"), std::string::npos);
  EXPECT_EQ(bytes.find("EscrowBag"), std::string::npos);
  EXPECT_EQ(bytes.find("sourceHash"), std::string::npos);
  auto f = readPairRecordFile(*path);
  ASSERT_TRUE(f.rec) << f.why;
  EXPECT_EQ(f.rec->HostID, r.HostID);
  EXPECT_EQ(f.rec->WiFiMACAddress, "");
  EXPECT_EQ(f.rec->sourceHash, pairRecordFingerprint(bytes));
  r.HostID = "SECOND";
  r.WiFiMACAddress = "0a:1b:2c:3d:4e:5f";
  ASSERT_TRUE(savePairRecord("00008110-001A2B3C4D5E6F70", r));
  auto again = readPairRecordFile(*path);
  ASSERT_TRUE(again.rec);
  EXPECT_EQ(again.rec->HostID, "SECOND");
  EXPECT_EQ(again.rec->WiFiMACAddress, "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(e.dir / "config/LumenBox/lockdown"),
                          std::filesystem::directory_iterator{}),
            1);
}

TEST(PairRecordStore, JudgingFiles) {
  ASSERT_TRUE(fx().ok);
  storeEnv e;
  pairRecord noID = goodRecord();
  noID.HostID.clear();
  writeFile(e.dir / "a.plist", pairRecordToPlist(noID));
  EXPECT_EQ(readPairRecordFile(e.dir / "a.plist").why, "incomplete");
  pairRecord mixed = goodRecord();
  mixed.HostPrivateKey = fx().file("other.key");
  writeFile(e.dir / "b.plist", pairRecordToPlist(mixed));
  EXPECT_EQ(readPairRecordFile(e.dir / "b.plist").why, "the host certificate and private key are not a pair");
  writeFile(e.dir / "c.plist", "garbage");
  EXPECT_EQ(readPairRecordFile(e.dir / "c.plist").why, "cannot parse the contents");
  EXPECT_EQ(readPairRecordFile(e.dir / "missing.plist").why, "file does not exist");

  // A record the user may not read. Root reads every file, so there the
  // check runs in a child that has given up root for "nobody".
  writeFile(e.dir / "d.plist", pairRecordToPlist(goodRecord()), 0000);
  const std::string unreadable = e.dir / "d.plist";
  if (::geteuid() != 0) {
    EXPECT_EQ(readPairRecordFile(unreadable).why, "permission denied");
    return;
  }
  for (auto& entry : std::filesystem::recursive_directory_iterator(e.dir.path())) {
    if (entry.is_directory()) std::filesystem::permissions(entry.path(), std::filesystem::perms(0755));
  }
  std::filesystem::permissions(e.dir.path(), std::filesystem::perms(0755));
  // A plain fork: the child ends with _Exit and the test itself removes its folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        std::string why = readPairRecordFile(unreadable).why;
        std::fputs(why.c_str(), stderr);
        std::_Exit(why == "permission denied" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PairRecordFingerprint, StableAndEmptyForNothing) {
  EXPECT_EQ(pairRecordFingerprint(""), "");
  EXPECT_EQ(pairRecordFingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PairRecordLookup, OwnFolderWinsWithoutAskingTheMultiplexer) {
  ASSERT_TRUE(fx().ok);
  storeEnv e;
  ASSERT_TRUE(savePairRecord("UDID-1", goodRecord()));
  auto r = loadPairRecordForID("UDID-1", [](const std::string&) -> Result<usbmuxPairRecordReply> {
    ADD_FAILURE() << "the multiplexer must not be asked";
    return usbmuxPairRecordReply{};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->HostID, goodRecord().HostID);
}

TEST(PairRecordLookup, MissingEverywhereWrapsNoPairRecordWithTheNote) {
  storeEnv e;
  auto r = loadPairRecordForID("UDID-2", [](const std::string&) -> Result<usbmuxPairRecordReply> {
    return fail(errorf("cannot connect to usbmuxd (unix /nope): no such file"));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errNoPairRecord()));
  EXPECT_EQ(classifyError(r.error()).code, "pairing_required");
  std::string t = r.error().text();
  EXPECT_NE(t.find("\n  · tried:\n  · " + (e.dir / "system/UDID-2.plist") + " (file does not exist)\n  · " +
                   (e.dir / "config/LumenBox/lockdown/UDID-2.plist") + " (file does not exist)"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("\n  · usbmuxd was asked too and answered with an error: cannot connect to usbmuxd"),
            std::string::npos)
      << t;
}

// The lookup's text when a record exists but cannot be read; "" when it is
// the text wanted, else what came instead.
std::string permissionLookupProblem() {
  auto r = loadPairRecordForID("UDID-3", [](const std::string&) -> Result<usbmuxPairRecordReply> {
    return usbmuxPairRecordReply{};
  });
  if (r) return "the record was read";
  std::string t = r.error().text();
  bool good = t.rfind("cannot read the pair record: every location we look is blocked by the system", 0) == 0 &&
              t.find("(permission denied)") != std::string::npos &&
              t.find("(file does not exist)") != std::string::npos &&
              t.find("usbmuxd was asked too (it serves the system copy of the record) and has no record for this "
                     "device either") != std::string::npos;
  return good ? "" : t;
}

TEST(PairRecordLookup, PermissionDeniedGivesThePermissionText) {
  ASSERT_TRUE(fx().ok);
  storeEnv e;
  writeFile(e.dir / "system/UDID-3.plist", pairRecordToPlist(goodRecord()), 0000);
  if (::geteuid() != 0) {
    std::string problem = permissionLookupProblem();
    EXPECT_EQ(problem, "");
    return;
  }
  // Root reads every file: the lookup runs in a child that has given up root
  // for the unprivileged "nobody", over folders it may enter.
  for (auto& entry : std::filesystem::recursive_directory_iterator(e.dir.path())) {
    if (entry.is_directory()) std::filesystem::permissions(entry.path(), std::filesystem::perms(0755));
  }
  std::filesystem::permissions(e.dir.path(), std::filesystem::perms(0755));
  // A plain fork: the child ends with _Exit and the test itself removes its folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        std::string problem = permissionLookupProblem();
        if (!problem.empty()) {
          std::fputs(problem.c_str(), stderr);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PairRecordLookup, MultiplexerCopyIsReturnedAndCached) {
  ASSERT_TRUE(fx().ok);
  storeEnv e;
  std::string bytes = pairRecordToPlist(goodRecord());
  int asked = 0;
  auto reader = [&](const std::string& id) -> Result<usbmuxPairRecordReply> {
    asked++;
    EXPECT_EQ(id, "UDID-4");
    return usbmuxPairRecordReply{bytes, true};
  };
  auto r = loadPairRecordForID("UDID-4", reader);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->sourceHash, pairRecordFingerprint(bytes));
  std::string cached = e.dir / "config/LumenBox/lockdown/UDID-4.plist";
  EXPECT_EQ(testing::readAll(cached), bytes);
  EXPECT_EQ(modeOf(cached), 0600u);
  ASSERT_TRUE(loadPairRecordForID("UDID-4", reader));
  EXPECT_EQ(asked, 1);
}

TEST(PairRecordLookup, UnusableMultiplexerCopyAddsItsNote) {
  ASSERT_TRUE(fx().ok);
  storeEnv e;
  pairRecord mixed = goodRecord();
  mixed.HostPrivateKey = fx().file("other.key");
  struct row {
    std::string bytes;
    std::string note;
  } rows[] = {
      {"junk", "usbmuxd returned a record but it cannot be parsed: "},
      {pairRecordToPlist(mixed), "usbmuxd returned a record whose host certificate and private key are not a pair: "},
  };
  for (const auto& r : rows) {
    auto got = loadPairRecordForID("UDID-5", [&](const std::string&) -> Result<usbmuxPairRecordReply> {
      return usbmuxPairRecordReply{r.bytes, true};
    });
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("\n  · " + r.note), std::string::npos) << got.error().text();
    EXPECT_FALSE(std::filesystem::exists(e.dir / "config/LumenBox/lockdown/UDID-5.plist"));
  }
}

// The failed call's errno decides, through any wrapping; words in a message
// that only look like a refusal do not.
TEST(IsPermissionDenied, ByTheCallsErrno) {
  EXPECT_TRUE(isPermissionDenied(wrap(sysErrorf(EACCES, "open x"), "reading the record")));
  EXPECT_TRUE(isPermissionDenied(sysErrorf(EPERM, "open x")));
  EXPECT_FALSE(isPermissionDenied(sysErrorf(ENOENT, "open x")));
  EXPECT_FALSE(isPermissionDenied(newError("open x: permission denied")));
  EXPECT_FALSE(isPermissionDenied(Error()));
}

}  // namespace
}  // namespace lumen
