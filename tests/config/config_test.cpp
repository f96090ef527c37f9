/*
 * Checks how the settings store reads, defaults, clamps and saves its one JSON file. Tests plant a
 * file in a temporary folder, build a Settings over that folder, ask loadStatus how the load went,
 * then call setters and compare the getters with the exact text on disk. The stored number and the
 * number a getter returns can differ: a stored 0 often stands for "not set" and reads as the
 * default. A successful save rewrites the whole file, while a failed one still leaves the new
 * value in memory.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testutil/tempdir.h"

namespace tolvo::config {
namespace {

using testutil::ReadAll;
using testutil::WriteAll;

// The fixture is built anew for each test, so no settings file or ".bad" copy carries over from
// one test to another.
class ConfigTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_ / kSettingsFileName; }
  // A store over the test's folder after writing content as its settings file.
  std::unique_ptr<Settings> load(const std::string& content) {
    // The file is written before the store is built. Tests of broken files do not use this helper,
    // since it expects the load to succeed.
    WriteAll(file(), content);
    auto s = std::make_unique<Settings>(dir_.path());
    EXPECT_TRUE(s->loadStatus());
    return s;
  }
  testutil::TempDir dir_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  Settings s(dir_.path());
  ASSERT_TRUE(s.loadStatus());
  EXPECT_EQ(s.GetBasePath(), "");
  EXPECT_EQ(s.GetSearchMinScore(), 0.23);
  EXPECT_EQ(s.GetGlobalFacesPageLimit(), 100);
  EXPECT_EQ(s.GetGlobalFacesMinCount(), 3);
  EXPECT_FALSE(s.GetWarmModelsOnStartup());
  EXPECT_EQ(s.GetFirstBackupAt(), "");
  // Loading must not create the file; the first save does that.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ConfigTest, BaseFolderOnlyFileIsExactlyThreeMembers) {
  Settings s(dir_.path());
  ASSERT_TRUE(s.loadStatus());
  ASSERT_TRUE(s.SetBasePath("C:\\Users\\ann\\Pictures\\Tolvo"));
  // One backslash in the path is two in the JSON and four in this literal. Thread count and score
  // are written even when they were never set, other unset members are left out, and there is no
  // line end after the brace.
  EXPECT_EQ(ReadAll(file()),
            "{\n"
            "  \"basePath\": \"C:\\\\Users\\\\ann\\\\Pictures\\\\Tolvo\",\n"
            "  \"thumbnailParallelism\": 0,\n"
            "  \"searchMinScore\": 0\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may write, others may
  // read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Sets each member to something other than its default, so that members left out when unset also
// appear and their order can be compared as one text.
TEST_F(ConfigTest, EveryKeyWrittenInOrder) {
  Settings s(dir_.path());
  ASSERT_TRUE(s.loadStatus());
  ASSERT_TRUE(s.SetBasePath("/b"));
  ASSERT_TRUE(s.SetThumbnailParallelism(3));
  ASSERT_TRUE(s.SetSearchMinScore(0.5));
  ASSERT_TRUE(s.RecordFirstBackup(base::FromUnixSeconds(1740821400)));
  ASSERT_TRUE(s.SetSigLIP2PackDir("/s"));
  ASSERT_TRUE(s.SetActiveAISearchFamily("siglip2"));
  ASSERT_TRUE(s.SetFacePackDir("/f"));
  ASSERT_TRUE(s.SetActiveFaceFamily("buffalo_l"));
  ASSERT_TRUE(s.SetWarmModelsOnStartup(true));
  ASSERT_TRUE(s.SetGlobalFacesPageLimit(50));
  ASSERT_TRUE(s.SetGlobalFacesMinCount(7));
  EXPECT_EQ(ReadAll(file()),
            "{\n  \"basePath\": \"/b\",\n  \"thumbnailParallelism\": 3,\n  \"searchMinScore\": 0.5,\n"
            "  \"firstBackupAt\": \"2025-03-01T09:30:00Z\",\n  \"siglip2PackDir\": \"/s\",\n"
            "  \"activeAISearchFamily\": \"siglip2\",\n  \"facePackDir\": \"/f\",\n"
            "  \"activeFaceFamily\": \"buffalo_l\",\n  \"warmModelsOnStartup\": true,\n"
            "  \"globalFacesPageLimit\": 50,\n  \"globalFacesMinCount\": 7\n}");

  // A fresh start reads back what was written.
  Settings again(dir_.path());
  ASSERT_TRUE(again.loadStatus());
  EXPECT_EQ(again.GetBasePath(), "/b");
  EXPECT_EQ(again.GetThumbnailParallelism(), 3);
  EXPECT_EQ(again.GetSearchMinScore(), 0.5);
  EXPECT_EQ(again.GetFirstBackupAt(), "2025-03-01T09:30:00Z");
  EXPECT_EQ(again.GetActiveFaceFamily(), "buffalo_l");
  EXPECT_TRUE(again.GetWarmModelsOnStartup());
  EXPECT_EQ(again.GetGlobalFacesPageLimit(), 50);
  EXPECT_EQ(again.GetGlobalFacesMinCount(), 7);

  // False is the unset value of this member, so saving it removes the key from the file instead of
  // writing false.
  ASSERT_TRUE(again.SetWarmModelsOnStartup(false));
  EXPECT_EQ(ReadAll(file()).find("warmModelsOnStartup"), std::string::npos);
}

// These files are planted by hand, so they can hold numbers the setters would have clamped; the
// getters must cope with them.
TEST_F(ConfigTest, StoredValuesReadThroughTheDefaultRules) {
  struct Case {
    const char* json;
    int threads;  // -1: the automatic value
    double score;
    int pageLimit;
    int minCount;
  };
  // Out-of-range values are not all treated alike. A score of 1.5 falls back to 0.23, while a page
  // limit of 5000 is pulled down to 1000 and one of -5 becomes the default 100. A thread count of
  // 50 is read as it stands, although the setter would store 10. An unknown key does not spoil the
  // load.
  const Case cases[] = {
      {R"({"thumbnailParallelism": 50})", 50, 0.23, 100, 3},
      {R"({"thumbnailParallelism": -4})", -1, 0.23, 100, 3},
      {R"({"searchMinScore": 1.5})", -1, 0.23, 100, 3},
      {R"({"searchMinScore": 1})", -1, 1.0, 100, 3},
      {R"({"searchMinScore": -0.2})", -1, 0.23, 100, 3},
      {R"({"searchMinScore": 0.4, "globalFacesPageLimit": 5000, "globalFacesMinCount": 250000})", -1, 0.4, 1000,
       100000},
      {R"({"globalFacesPageLimit": -5, "globalFacesMinCount": 0})", -1, 0.23, 100, 3},
      {R"({"unknownKey": [1, 2], "globalFacesMinCount": 9})", -1, 0.23, 100, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = load(c.json);
    // The automatic count depends on the machine, so it is worked out when the test runs.
    int wantThreads = c.threads < 0 ? DefaultThumbnailParallelism(platform::CPUCount()) : c.threads;
    EXPECT_EQ(s->GetThumbnailParallelism(), wantThreads);
    EXPECT_EQ(s->GetSearchMinScore(), c.score);
    EXPECT_EQ(s->GetGlobalFacesPageLimit(), c.pageLimit);
    EXPECT_EQ(s->GetGlobalFacesMinCount(), c.minCount);
  }
}

TEST_F(ConfigTest, DriveAddressesDefaultToGoogleAndSurviveRewrites) {
  Settings none(dir_.path());
  EXPECT_EQ(none.GetDriveAPIURL(), "https://www.googleapis.com/drive/v3");
  EXPECT_EQ(none.GetDriveUploadURL(), "https://www.googleapis.com/upload/drive/v3");

  auto s = load(R"({"driveApiUrl": "http://127.0.0.1:9/drive/v3", "driveUploadUrl": "http://127.0.0.1:9/up"})");
  EXPECT_EQ(s->GetDriveAPIURL(), "http://127.0.0.1:9/drive/v3");
  EXPECT_EQ(s->GetDriveUploadURL(), "http://127.0.0.1:9/up");
  // Changing an unrelated member rewrites the whole file, so addresses put there by hand are lost
  // unless the store carries them through the save.
  ASSERT_TRUE(s->SetBasePath("/b"));
  EXPECT_EQ(ReadAll(file()),
            "{\n  \"basePath\": \"/b\",\n  \"thumbnailParallelism\": 0,\n  \"searchMinScore\": 0,\n"
            "  \"driveApiUrl\": \"http://127.0.0.1:9/drive/v3\",\n  \"driveUploadUrl\": \"http://127.0.0.1:9/up\"\n}");
}

TEST_F(ConfigTest, AutomaticWorkerCountIsHalfTheProcessorsWithinOneToTen) {
  // Halving rounds down before the limits apply: 15 gives 7, 1 gives 0 and is raised to 1, 32
  // gives 16 and is lowered to 10.
  const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {3, 1}, {8, 4}, {15, 7}, {20, 10}, {32, 10}};
  for (auto [cpus, want] : cases) EXPECT_EQ(DefaultThumbnailParallelism(cpus), want) << cpus;
}

TEST_F(ConfigTest, SettersClampWhatTheyStore) {
  Settings s(dir_.path());
  ASSERT_TRUE(s.loadStatus());
  struct Case {
    std::function<base::Status(Settings&)> set;
    const char* want;  // the member as written
  };
  // The cases share one store, and their order matters. The score patterns end in a line end so
  // that "0" cannot match the start of "0.23", which holds just while the score is the last
  // member. Once a page limit is set, a comma follows the score, so the score cases must come
  // first.
  const Case cases[] = {
      {[](Settings& store) { return store.SetThumbnailParallelism(50); }, "\"thumbnailParallelism\": 10"},
      {[](Settings& store) { return store.SetThumbnailParallelism(0); }, "\"thumbnailParallelism\": 1"},
      {[](Settings& store) { return store.SetSearchMinScore(-1); }, "\"searchMinScore\": 0\n"},
      {[](Settings& store) { return store.SetSearchMinScore(2); }, "\"searchMinScore\": 1\n"},
      {[](Settings& store) { return store.SetSearchMinScore(0.23); }, "\"searchMinScore\": 0.23\n"},
      {[](Settings& store) { return store.SetGlobalFacesPageLimit(0); }, "\"globalFacesPageLimit\": 100"},
      {[](Settings& store) { return store.SetGlobalFacesPageLimit(1001); }, "\"globalFacesPageLimit\": 1000"},
      {[](Settings& store) { return store.SetGlobalFacesMinCount(250000); }, "\"globalFacesMinCount\": 100000"},
      {[](Settings& store) { return store.SetGlobalFacesMinCount(-3); }, "\"globalFacesMinCount\": 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(c.set(s));
    EXPECT_NE(ReadAll(file()).find(c.want), std::string::npos) << ReadAll(file());
  }
  // The setter clamps -1 to 0, and the getter takes a stored 0 as not set, so the default comes
  // back instead of 0.
  ASSERT_TRUE(s.SetSearchMinScore(-1));
  EXPECT_EQ(s.GetSearchMinScore(), 0.23);
}

TEST_F(ConfigTest, LegacyModelFolderIsFoldedAndRenamedOnSave) {
  auto s = load(R"({"basePath": "/lib", "customModelDir": "/models/siglip"})");
  EXPECT_EQ(s->GetSigLIP2PackDir(), "/models/siglip");
  // Any save will do for the rename: this one changes the thread count, and the folder moves to
  // its new key while the old key disappears.
  ASSERT_TRUE(s->SetThumbnailParallelism(2));
  std::string text = ReadAll(file());
  EXPECT_NE(text.find("\"siglip2PackDir\": \"/models/siglip\""), std::string::npos);
  EXPECT_EQ(text.find("customModelDir"), std::string::npos);

  // With both keys present, the new one wins.
  EXPECT_EQ(load(R"({"customModelDir": "/old", "siglip2PackDir": "/new"})")->GetSigLIP2PackDir(), "/new");
}

TEST_F(ConfigTest, FirstBackupIsRecordedOnce) {
  Settings s(dir_.path());
  ASSERT_TRUE(s.loadStatus());
  ASSERT_TRUE(s.RecordFirstBackup(base::FromUnixSeconds(1740821400)));
  EXPECT_EQ(s.GetFirstBackupAt(), "2025-03-01T09:30:00Z");
  // With the file gone, any save would bring it back, so its absence afterwards proves that the
  // second call wrote nothing while still reporting success.
  std::filesystem::remove(file());
  ASSERT_TRUE(s.RecordFirstBackup(base::FromUnixSeconds(1800000000)));
  EXPECT_EQ(s.GetFirstBackupAt(), "2025-03-01T09:30:00Z");
  EXPECT_FALSE(std::filesystem::exists(file())) << "a second record must not save";
}

TEST_F(ConfigTest, BrokenFileLeavesDefaultsAndIsReplacedByTheNextSave) {
  // One member of the wrong type rejects the whole file: "/kept-not" is a good value beside a bad
  // one and must not be kept. A fraction is no thread count, 1 is no boolean, and an array is no
  // settings object.
  const char* broken[] = {
      "not json at all",
      R"({"basePath": "/kept-not", "thumbnailParallelism": "four"})",
      R"({"basePath": "/kept-not", "thumbnailParallelism": 1.5})",
      R"({"basePath": "/kept-not", "warmModelsOnStartup": 1})",
      R"({"basePath": 7})",
      R"([1, 2])",
  };
  for (const char* content : broken) {
    SCOPED_TRACE(content);
    WriteAll(file(), content);
    Settings s(dir_.path());
    EXPECT_FALSE(s.loadStatus());
    EXPECT_EQ(s.GetBasePath(), "");
    ASSERT_TRUE(s.SetGlobalFacesMinCount(5));
    // The new file is built from the defaults and the one value just set; nothing of the broken
    // text seeps in.
    EXPECT_EQ(ReadAll(file()),
              "{\n  \"basePath\": \"\",\n  \"thumbnailParallelism\": 0,\n  \"searchMinScore\": 0,\n"
              "  \"globalFacesMinCount\": 5\n}");
  }
}

TEST_F(ConfigTest, ABrokenFileIsKeptAsBadBeforeTheFirstSaveReplacesIt) {
  const std::string bad = file() + ".bad";
  // Each start with a broken file keeps that file, the newest, as the one copy.
  for (const char* content : {"{\"basePath\": \"/home/me/Pict", "{\"basePath\": 7}"}) {
    SCOPED_TRACE(content);
    WriteAll(file(), content);
    Settings s(dir_.path());
    EXPECT_FALSE(s.loadStatus());
    EXPECT_EQ(ReadAll(file()), content) << "nothing is written before a setter";
    // Recording the first backup saves like any setter, so it too must move the broken file aside
    // first.
    ASSERT_TRUE(s.RecordFirstBackup(std::chrono::system_clock::now()));
    EXPECT_EQ(ReadAll(bad), content);
    ASSERT_TRUE(s.SetBasePath("/new"));
    // A second move would put the store's own good file over the copy and lose the broken text.
    EXPECT_EQ(ReadAll(bad), content) << "only the first save moves the file aside";
    EXPECT_TRUE(Settings(dir_.path()).loadStatus());
  }
  // A file that loads leaves the copy as it was.
  auto s = load(R"({"basePath": "/fine"})");
  ASSERT_TRUE(s->SetBasePath("/fine2"));
  // The copy still holds the second broken text from the loop, so saving over a file that loaded
  // neither touches nor deletes it.
  EXPECT_EQ(ReadAll(bad), "{\"basePath\": 7}");
}

TEST_F(ConfigTest, ABrokenFileThatCannotBeMovedAsideIsNotOverwritten) {
  WriteAll(file(), "not json");
  // A folder with content where the copy goes: the rename fails.
  WriteAll(file() + ".bad/keep", "x");
  Settings s(dir_.path());
  // If the broken text cannot be kept, the save is given up before the file is touched. The value
  // still changes in memory, so the setter's error is the caller's one sign that it will be gone
  // after a restart.
  EXPECT_FALSE(s.SetBasePath("/new"));
  EXPECT_EQ(s.GetBasePath(), "/new");
  EXPECT_EQ(ReadAll(file()), "not json");
}

TEST_F(ConfigTest, FailedSaveIsReturnedAndTheValueStaysInMemory) {
  // A regular file where the configuration folder should be: no save can succeed.
  WriteAll(dir_ / "blocker", "x");
  Settings s(dir_ / "blocker/Tolvo");
  EXPECT_FALSE(s.loadStatus()) << "reading under a regular file is an error, not a missing file";
  EXPECT_FALSE(s.SetBasePath("/somewhere"));
  EXPECT_EQ(s.GetBasePath(), "/somewhere");
}

TEST_F(ConfigTest, StoreWithoutAFileGivesDefaults) {
  Settings s;
  // Having no file to read is not an error; the error comes when a setter has nowhere to save.
  EXPECT_TRUE(s.loadStatus());
  EXPECT_EQ(s.GetGlobalFacesPageLimit(), 100);
  EXPECT_EQ(s.GetSearchMinScore(), 0.23);
  // The automatic count varies with the machine, so just its lower limit is checked.
  EXPECT_GE(s.GetThumbnailParallelism(), 1);
  auto saved = s.SetBasePath("/x");
  ASSERT_FALSE(saved) << "no settings file to write";
  EXPECT_EQ(saved.error().message(), "config: settings path not set");
}

}  // namespace
}  // namespace tolvo::config
