// A misbehaving phone through the API. One that refuses to list one of its
// roll folders: the flat listing (plain and streamed) and an import of the
// whole phone go on with the other rolls and name the refused folder; one
// that refuses every roll fails the listing and ends the import with
// no_media. One that lists a file as empty and then never ends it: that file
// fails alone. Read by outside clients (curl and a Python event-stream
// reader); the copies are compared byte for byte with the phone's files.
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "browse_fixture.h"
#include "bus_watch.h"
#include "service/import_runner.h"
#include "service/listing.h"

namespace lumen {
namespace {

using namespace svctest;

const std::vector<std::pair<std::string, std::string>> kPhoneFiles = {
    {"DCIM/100APPLE/IMG_0001.JPG", std::string(1500, 'a')},
    {"DCIM/100APPLE/IMG_0002.MOV", std::string(2600, 'b')},
    {"DCIM/101APPLE/IMG_0101.JPG", std::string(3700, 'c')},
    {"DCIM/102APPLE/IMG_0201.PNG", std::string(4800, 'd')},
};

// The phone answers a listing of `path` with AFC status `code`.
std::string refusal(const std::string& path, int code = 4) {
  return fmt::format(R"([{{"service": "afc", "kind": "status", "request": "ReadDirectory", "path": "{}",
                          "code": {}}}])",
                     path, code);
}

std::set<std::string> fileIds(const nlohmann::json& payload) {
  std::set<std::string> ids;
  for (const auto& f : payload["files"]) ids.insert(f.value("id", ""));
  return ids;
}

const std::set<std::string> kReadableIds = {"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.MOV",
                                            "/DCIM/102APPLE/IMG_0201.PNG"};

// Starts an import through the API and waits (on the event bus) for its end;
// the final record as GET /api/import answers it.
nlohmann::json importAndWait(browsePhone& p, const std::string& body) {
  busWatch watch(p.server().bus);
  auto r = curl(p.api->dir.path(), {"-X", "POST", "-d", body, "-w", "\n%{http_code}", p.api->url("/api/import")});
  EXPECT_NE(r.out.find("\n200"), std::string::npos) << r.out;
  EXPECT_TRUE(watch.until(
      [&] {
        auto s = importRunnerOf(p.server()).snapshot();
        return !s.Running && s.Result.has_value();
      },
      std::chrono::seconds(60)));
  return p.getJSON("/api/import");
}

std::map<std::string, std::string> copiedFiles(const std::string& dest) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dest)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
    if (e.is_regular_file() && e.path().filename() != ".drovelin.json") {
      out[e.path().filename().string()] = readFile(e.path().string());
    }
  }
  return out;
}

TEST(RefusedRoll, FlatListingLeavesOutTheRefusedRollAndLogsIt) {
  struct row {
    int code;
    std::string phoneSays;
  } rows[] = {
      {4, "AFC op 0x3 failed with error code 4"},
      {10, "the device refused access (AFC op 0x3): iOS does not allow reading this location"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    browsePhone p(kPhoneFiles, true, 1, refusal("/DCIM/101APPLE", r.code));
    ASSERT_TRUE(p.w);
    int status = 0;
    auto j = p.getJSON("/api/browse", &status);
    ASSERT_EQ(status, 200) << j.dump();
    EXPECT_EQ(fileIds(j), kReadableIds) << j.dump();
    EXPECT_EQ(j["bytes"], 1500 + 2600 + 4800);
    EXPECT_NE(p.log().find("AFC listdir: skipping a roll the device will not list: reading the folder "
                           "/DCIM/101APPLE: " +
                           r.phoneSays),
              std::string::npos)
        << p.log();
  }
}

TEST(RefusedRoll, StreamedListingEndsWithDoneAndTheReadableRolls) {
  browsePhone p(kPhoneFiles, true, 1, refusal("/DCIM/101APPLE"));
  ASSERT_TRUE(p.w);
  auto r = runPython(kSSEReader, {p.api->url("/api/browse/stream?path=/DCIM")}, p.api->dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto evs = parseSSELines(r.out);
  ASSERT_FALSE(evs.empty());
  std::set<std::string> ids;
  for (const auto& ev : evs) {
    EXPECT_NE(ev.name, "failed") << ev.data.dump();
    if (ev.name == "entries") {
      auto got = fileIds(ev.data);
      ids.insert(got.begin(), got.end());
    }
  }
  EXPECT_EQ(evs.back().name, "done");
  EXPECT_EQ(ids, kReadableIds);
  // The ids the stream sent are the ones the media endpoints know.
  EXPECT_TRUE(lookupFile(p.server(), "/DCIM/102APPLE/IMG_0201.PNG"));
  EXPECT_FALSE(lookupFile(p.server(), "/DCIM/101APPLE/IMG_0101.JPG"));
}

TEST(RefusedRoll, APhoneThatRefusesEveryRollFailsTheListing) {
  browsePhone p(kPhoneFiles, true, 1, refusal("/DCIM/1*"));
  ASSERT_TRUE(p.w);
  int status = 0;
  auto j = p.getJSON("/api/browse", &status);
  EXPECT_EQ(status, 502) << j.dump();
  EXPECT_NE(j.value("error", "").find("AFC op 0x3 failed with error code 4"), std::string::npos) << j.dump();
}

TEST(RefusedRoll, ImportCopiesTheOtherRollsAndNamesTheRefusedFolder) {
  browsePhone p(kPhoneFiles, true, 1, refusal("/DCIM/101APPLE"));
  ASSERT_TRUE(p.w);
  std::string dest = p.api->dir / "Photos";
  auto done = importAndWait(p, fmt::format(R"({{"all": true, "dest": "{}", "layout": "flat"}})", dest));
  const std::string line = "reading the folder /DCIM/101APPLE: AFC op 0x3 failed with error code 4";
  auto result = done["result"];
  EXPECT_EQ(result.value("copied", -1), 3) << done.dump();
  EXPECT_EQ(result.value("failed", -1), 0);
  EXPECT_FALSE(result.value("cancelled", true));
  EXPECT_FALSE(result.contains("code"));
  // The result is not a clean one: it names the folder that was left out,
  // and so does the progress record's list of failures.
  EXPECT_EQ(result["errors"], nlohmann::json::array({line})) << done.dump();
  EXPECT_EQ(done["errors"], nlohmann::json::array({line})) << done.dump();
  EXPECT_NE(p.log().find("import: the device will not list \"/DCIM/101APPLE\""), std::string::npos) << p.log();

  auto copied = copiedFiles(dest);
  ASSERT_EQ(copied.size(), 3u);
  for (const auto& [path, data] : kPhoneFiles) {
    std::string name = path.substr(path.rfind('/') + 1);
    if (path.starts_with("DCIM/101APPLE/")) {
      EXPECT_FALSE(copied.contains(name));
    } else {
      EXPECT_EQ(copied[name], data) << name;
    }
  }
}

TEST(RefusedRoll, ImportOfAPhoneThatRefusesEveryRollEndsWithNoMedia) {
  browsePhone p(kPhoneFiles, true, 1, refusal("/DCIM/1*"));
  ASSERT_TRUE(p.w);
  std::string dest = p.api->dir / "Photos";
  auto done = importAndWait(p, fmt::format(R"({{"all": true, "dest": "{}"}})", dest));
  auto result = done["result"];
  EXPECT_EQ(result.value("code", ""), "no_media") << done.dump();
  EXPECT_EQ(result.value("failed", -1), 1);
  ASSERT_TRUE(result["errors"].is_array());
  // Each refused folder, then what ended the job.
  std::set<std::string> lines;
  for (const auto& l : result["errors"]) lines.insert(l.get<std::string>());
  EXPECT_EQ(lines, (std::set<std::string>{
                       "reading the folder /DCIM/100APPLE: AFC op 0x3 failed with error code 4",
                       "reading the folder /DCIM/101APPLE: AFC op 0x3 failed with error code 4",
                       "reading the folder /DCIM/102APPLE: AFC op 0x3 failed with error code 4",
                       "no photos or videos could be listed: 3 folder(s) on the device could not be read",
                   }))
      << done.dump();
  EXPECT_EQ(result["errors"].back(), "no photos or videos could be listed: 3 folder(s) on the device could not be read");
  EXPECT_TRUE(copiedFiles(dest).empty());
}

// A file listed as empty is read only up to the size the phone gives for
// it: one that never ends fails alone, with nothing written for it.
TEST(ImportFaults, AFileListedAsEmptyThatNeverEndsFailsAlone) {
  browsePhone p({{"DCIM/100APPLE/IMG_0001.JPG", std::string(1500, 'a')}, {"DCIM/100APPLE/IMG_0002.JPG", ""}}, true,
                1, R"([{"service": "afc", "kind": "endless_read", "path": "IMG_0002.JPG"}])");
  ASSERT_TRUE(p.w);
  int status = 0;
  auto listed = p.getJSON("/api/browse", &status);
  ASSERT_EQ(status, 200) << listed.dump();
  ASSERT_EQ(fileIds(listed).size(), 2u) << listed.dump();
  std::string dest = p.api->dir / "Photos";
  auto done = importAndWait(
      p, fmt::format(R"({{"ids": ["/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.JPG"], "dest": "{}",
                          "layout": "flat"}})",
                     dest));
  auto result = done["result"];
  EXPECT_EQ(result.value("copied", -1), 1) << done.dump();
  EXPECT_EQ(result.value("failed", -1), 1);
  ASSERT_EQ(result["errors"].size(), 1u) << done.dump();
  std::string line = result["errors"][0].get<std::string>();
  EXPECT_TRUE(line.starts_with("IMG_0002.JPG：")) << line;
  EXPECT_NE(line.find("the device sent more than the 0 bytes it reported for this file"), std::string::npos) << line;
  auto copied = copiedFiles(dest);
  EXPECT_EQ(copied["IMG_0001.JPG"], std::string(1500, 'a'));
  EXPECT_FALSE(copied.contains("IMG_0002.JPG"));
  // No byte past the reported size reached the disk.
  EXPECT_TRUE(copied.contains("IMG_0002.JPG.part") ? copied["IMG_0002.JPG.part"].empty() : true);
}

}  // namespace
}  // namespace lumen
