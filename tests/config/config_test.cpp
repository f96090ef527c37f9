#include "config/config.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testutil/tempdir.h"

namespace tolvo::config {
namespace {

using testutil::ReadAll;
using testutil::WriteAll;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_only::Reset(); }
  void TearDown() override { testing_only::Reset(); }
  std::string file() const { return dir_ / kSettingsFileName; }
  void load(const std::string& content) {
    WriteAll(file(), content);
    ASSERT_TRUE(Init(dir_.path()));
  }
  testutil::TempDir dir_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  ASSERT_TRUE(Init(dir_.path()));
  EXPECT_EQ(GetBasePath(), "");
  EXPECT_EQ(GetSearchMinScore(), 0.23);
  EXPECT_EQ(GetGlobalFacesPageLimit(), 100);
  EXPECT_EQ(GetGlobalFacesMinCount(), 3);
  EXPECT_FALSE(GetWarmModelsOnStartup());
  EXPECT_EQ(GetFirstBackupAt(), "");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ConfigTest, BaseFolderOnlyFileIsExactlyThreeMembers) {
  ASSERT_TRUE(Init(dir_.path()));
  ASSERT_TRUE(SetBasePath("C:\\Users\\ann\\Pictures\\Tolvo"));
  EXPECT_EQ(ReadAll(file()),
            "{\n"
            "  \"basePath\": \"C:\\\\Users\\\\ann\\\\Pictures\\\\Tolvo\",\n"
            "  \"thumbnailParallelism\": 0,\n"
            "  \"searchMinScore\": 0\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ConfigTest, EveryKeyWrittenInOrder) {
  ASSERT_TRUE(Init(dir_.path()));
  ASSERT_TRUE(SetBasePath("/b"));
  ASSERT_TRUE(SetThumbnailParallelism(3));
  ASSERT_TRUE(SetSearchMinScore(0.5));
  ASSERT_TRUE(RecordFirstBackup(base::FromUnixSeconds(1740821400)));
  ASSERT_TRUE(SetSigLIP2PackDir("/s"));
  ASSERT_TRUE(SetActiveAISearchFamily("siglip2"));
  ASSERT_TRUE(SetFacePackDir("/f"));
  ASSERT_TRUE(SetActiveFaceFamily("buffalo_l"));
  ASSERT_TRUE(SetWarmModelsOnStartup(true));
  ASSERT_TRUE(SetGlobalFacesPageLimit(50));
  ASSERT_TRUE(SetGlobalFacesMinCount(7));
  EXPECT_EQ(ReadAll(file()),
            "{\n  \"basePath\": \"/b\",\n  \"thumbnailParallelism\": 3,\n  \"searchMinScore\": 0.5,\n"
            "  \"firstBackupAt\": \"2025-03-01T09:30:00Z\",\n  \"siglip2PackDir\": \"/s\",\n"
            "  \"activeAISearchFamily\": \"siglip2\",\n  \"facePackDir\": \"/f\",\n"
            "  \"activeFaceFamily\": \"buffalo_l\",\n  \"warmModelsOnStartup\": true,\n"
            "  \"globalFacesPageLimit\": 50,\n  \"globalFacesMinCount\": 7\n}");

  // A fresh start reads back what was written.
  testing_only::Reset();
  ASSERT_TRUE(Init(dir_.path()));
  EXPECT_EQ(GetBasePath(), "/b");
  EXPECT_EQ(GetThumbnailParallelism(), 3);
  EXPECT_EQ(GetSearchMinScore(), 0.5);
  EXPECT_EQ(GetFirstBackupAt(), "2025-03-01T09:30:00Z");
  EXPECT_EQ(GetActiveFaceFamily(), "buffalo_l");
  EXPECT_TRUE(GetWarmModelsOnStartup());
  EXPECT_EQ(GetGlobalFacesPageLimit(), 50);
  EXPECT_EQ(GetGlobalFacesMinCount(), 7);

  ASSERT_TRUE(SetWarmModelsOnStartup(false));
  EXPECT_EQ(ReadAll(file()).find("warmModelsOnStartup"), std::string::npos);
}

TEST_F(ConfigTest, StoredValuesReadThroughTheDefaultRules) {
  struct Case {
    const char* json;
    int threads;  // -1: the automatic value
    double score;
    int pageLimit;
    int minCount;
  };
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
    testing_only::Reset();
    load(c.json);
    int wantThreads = c.threads < 0 ? DefaultThumbnailParallelism(platform::CPUCount()) : c.threads;
    EXPECT_EQ(GetThumbnailParallelism(), wantThreads);
    EXPECT_EQ(GetSearchMinScore(), c.score);
    EXPECT_EQ(GetGlobalFacesPageLimit(), c.pageLimit);
    EXPECT_EQ(GetGlobalFacesMinCount(), c.minCount);
  }
}

TEST_F(ConfigTest, AutomaticWorkerCountIsHalfTheProcessorsWithinOneToTen) {
  const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {3, 1}, {8, 4}, {15, 7}, {20, 10}, {32, 10}};
  for (auto [cpus, want] : cases) EXPECT_EQ(DefaultThumbnailParallelism(cpus), want) << cpus;
}

TEST_F(ConfigTest, SettersClampWhatTheyStore) {
  ASSERT_TRUE(Init(dir_.path()));
  struct Case {
    std::function<base::Status()> set;
    const char* want;  // the member as written
  };
  const Case cases[] = {
      {[] { return SetThumbnailParallelism(50); }, "\"thumbnailParallelism\": 10"},
      {[] { return SetThumbnailParallelism(0); }, "\"thumbnailParallelism\": 1"},
      {[] { return SetSearchMinScore(-1); }, "\"searchMinScore\": 0\n"},
      {[] { return SetSearchMinScore(2); }, "\"searchMinScore\": 1\n"},
      {[] { return SetSearchMinScore(0.23); }, "\"searchMinScore\": 0.23\n"},
      {[] { return SetGlobalFacesPageLimit(0); }, "\"globalFacesPageLimit\": 100"},
      {[] { return SetGlobalFacesPageLimit(1001); }, "\"globalFacesPageLimit\": 1000"},
      {[] { return SetGlobalFacesMinCount(250000); }, "\"globalFacesMinCount\": 100000"},
      {[] { return SetGlobalFacesMinCount(-3); }, "\"globalFacesMinCount\": 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(c.set());
    EXPECT_NE(ReadAll(file()).find(c.want), std::string::npos) << ReadAll(file());
  }
  ASSERT_TRUE(SetSearchMinScore(-1));
  EXPECT_EQ(GetSearchMinScore(), 0.23);
}

TEST_F(ConfigTest, LegacyModelFolderIsFoldedAndRenamedOnSave) {
  load(R"({"basePath": "/lib", "customModelDir": "/models/siglip"})");
  EXPECT_EQ(GetSigLIP2PackDir(), "/models/siglip");
  ASSERT_TRUE(SetThumbnailParallelism(2));
  std::string text = ReadAll(file());
  EXPECT_NE(text.find("\"siglip2PackDir\": \"/models/siglip\""), std::string::npos);
  EXPECT_EQ(text.find("customModelDir"), std::string::npos);

  testing_only::Reset();
  load(R"({"customModelDir": "/old", "siglip2PackDir": "/new"})");
  EXPECT_EQ(GetSigLIP2PackDir(), "/new");
}

TEST_F(ConfigTest, FirstBackupIsRecordedOnce) {
  ASSERT_TRUE(Init(dir_.path()));
  ASSERT_TRUE(RecordFirstBackup(base::FromUnixSeconds(1740821400)));
  EXPECT_EQ(GetFirstBackupAt(), "2025-03-01T09:30:00Z");
  std::filesystem::remove(file());
  ASSERT_TRUE(RecordFirstBackup(base::FromUnixSeconds(1800000000)));
  EXPECT_EQ(GetFirstBackupAt(), "2025-03-01T09:30:00Z");
  EXPECT_FALSE(std::filesystem::exists(file())) << "a second record must not save";
}

TEST_F(ConfigTest, BrokenFileLeavesDefaultsAndIsReplacedByTheNextSave) {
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
    testing_only::Reset();
    WriteAll(file(), content);
    EXPECT_FALSE(Init(dir_.path()));
    EXPECT_EQ(GetBasePath(), "");
    ASSERT_TRUE(SetGlobalFacesMinCount(5));
    EXPECT_EQ(ReadAll(file()),
              "{\n  \"basePath\": \"\",\n  \"thumbnailParallelism\": 0,\n  \"searchMinScore\": 0,\n"
              "  \"globalFacesMinCount\": 5\n}");
  }
}

TEST_F(ConfigTest, FailedSaveIsReturnedAndTheValueStaysInMemory) {
  // A regular file where the configuration folder should be: no save can succeed.
  WriteAll(dir_ / "blocker", "x");
  EXPECT_FALSE(Init(dir_ / "blocker/Tolvo")) << "reading under a regular file is an error, not a missing file";
  EXPECT_FALSE(SetBasePath("/somewhere"));
  EXPECT_EQ(GetBasePath(), "/somewhere");
}

TEST_F(ConfigTest, GettersBeforeInitGiveDefaults) {
  EXPECT_EQ(GetGlobalFacesPageLimit(), 100);
  EXPECT_EQ(GetSearchMinScore(), 0.23);
  EXPECT_GE(GetThumbnailParallelism(), 1);
  EXPECT_FALSE(SetBasePath("/x")) << "no settings path before Init";
}

}  // namespace
}  // namespace tolvo::config
