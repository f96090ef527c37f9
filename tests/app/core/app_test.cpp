/*
 * Tests App's own operations by calling them directly on an App built over the fixture's settings,
 * device registry and device manager. A change made through App can therefore be checked at three
 * ends: in App's getters, in the shared stores and in the files of the configuration folder. The
 * cases cover value clean-up for device records, the switch of the base folder and its failure,
 * the order of the device list, the window calls on a second launch, and the claim that keeps face
 * indexing to one holder.
 */
#include "app/core/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "devices/devices.h"
#include "fakes.h"
#include "platform/platform.h"

namespace tolvo::app::core {
namespace {

namespace fs = std::filesystem;
using testing::AppTest;
using testing::FakeShell;

// Half the count, rounded down, then held between 1 and 10. 19 processors give 9, a single one
// gives 0 and is raised to 1, and 64 give 32, cut to 10.
TEST(RecommendedThumbnailParallelismTest, HalfTheProcessorsBetweenOneAndTen) {
  struct Case {
    int cpus;
    int want;
  };
  for (const Case& c : {Case{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {19, 9}, {20, 10}, {64, 10}}) {
    EXPECT_EQ(recommendedThumbnailParallelism(c.cpus), c.want) << c.cpus << " processors";
  }
}

// The expected value comes from the free function and the real processor count, so the test holds
// on any machine and proves just that the method passes that count on.
TEST_F(AppTest, RecommendedThumbnailParallelismFollowsThisMachine) {
  auto app = MakeApp();
  EXPECT_EQ(app->GetRecommendedThumbnailParallelism(), recommendedThumbnailParallelism(platform::CPUCount()));
}

// Blanks around the kind and its letter case are dropped before the comparison, so " RELAY " is
// stored as "relay". A blank inside stays, which is why "re lay" is refused. An empty id is
// refused even with a good kind, and a refused call must not leave a record behind.
TEST_F(AppTest, SetClientLinkKindTakesOnlyTheThreeKinds) {
  struct Case {
    std::string id;
    std::string kind;
    std::optional<std::string> stored;  // nullopt: no record made
  };
  // The ids differ from case to case, so a record made by one case cannot be mistaken for the
  // result of another.
  const std::vector<Case> cases = {
      {"p1", " RELAY ", "relay"}, {"p2", "lan", "lan"}, {"p3", "P2p", "p2p"}, {"p4", "\tlan\n", "lan"},
      {"p5", "wifi", {}},         {"p6", "", {}},       {"p7", "re lay", {}}, {"", "relay", {}},
  };
  auto app = MakeApp();
  for (const Case& c : cases) {
    app->SetClientLinkKind(c.id, c.kind);
    auto rec = app->deviceRecords().get(c.id);
    if (!c.stored) {
      EXPECT_FALSE(rec) << "id " << c.id << " kind " << c.kind;
      continue;
    }
    ASSERT_TRUE(rec) << c.kind;
    EXPECT_EQ(rec->linkKind, *c.stored);
    EXPECT_EQ(rec->status, "") << "a record made by the link kind has no status text";
  }
}

// A refused kind leaves the stored one as it was; it neither clears the field nor replaces it.
TEST_F(AppTest, SetClientLinkKindIgnoresABadKindForAKnownPhone) {
  auto app = MakeApp();
  app->SetClientLinkKind("p", "p2p");
  app->SetClientLinkKind("p", "bluetooth");
  EXPECT_EQ(app->deviceRecords().get("p")->linkKind, "p2p");
}

TEST_F(AppTest, SetClientDeviceMakesANotConnectedRecordOnlyWhenMissing) {
  auto app = MakeApp();
  app->SetClientDevice("", "Pixel 8");  // any id, the empty one too
  EXPECT_EQ(app->deviceRecords().get("")->clientDeviceName, "Pixel 8");
  EXPECT_EQ(app->deviceRecords().get("")->status, "Not Connected");

  // The record for "p" exists before the device name arrives, so the name is filled in and
  // "Connected" must survive. Had the call made a new record, the status would read "Not
  // Connected" as above.
  app->deviceRecords().setStatus("p", "Connected");
  app->SetClientDevice("p", "iPhone");
  EXPECT_EQ(app->deviceRecords().get("p")->status, "Connected");
  EXPECT_EQ(app->deviceRecords().get("p")->clientDeviceName, "iPhone");
}

TEST_F(AppTest, GetSavePathIsAbsolute) {
  auto app = MakeApp();
  EXPECT_EQ(app->GetSavePath(""), basePath());
  EXPECT_EQ(app->GetSavePath("phone-1"), basePath() + "/phone-1");

  // A relative base folder is resolved against the working directory, and "lib/.." cancels out,
  // leaving "/library" behind the current path.
  auto relative = NewApp("lib/../library", configDir(), settings_, devices_, tools_, nullptr, nullptr);
  EXPECT_EQ(relative->GetSavePath(""), fs::current_path().string() + "/library");
}

// The base folder is held by the settings store, App and the device manager, and written to
// base_path.json. All four must name the new folder after one call, or files and records would go
// to different libraries.
TEST_F(AppTest, SetBasePathSwitchesSettingsAppAndDeviceManager) {
  auto app = MakeApp();
  std::string next = dir_ / "moved";
  ASSERT_TRUE(app->SetBasePath(next));
  EXPECT_EQ(app->GetBasePath(), next);
  EXPECT_EQ(settings_.GetBasePath(), next);
  EXPECT_EQ(deviceMgr_->BasePath(), next);
  EXPECT_NE(testutil::ReadAll(configDir() + "/base_path.json").find(next), std::string::npos);
}

TEST_F(AppTest, SetBasePathForgetsTheSizesOfTheOldLibrary) {
  devices_.RegisterOrTouch("phone", "Pixel");
  testutil::WriteAll(basePath() + "/phone/a.jpg", "1234");
  auto app = MakeApp();
  // Asking for a size is what puts it in the store. Without these two calls the has() checks below
  // would pass even if the switch cleared nothing.
  ASSERT_TRUE(app->storageSizes().get(basePath()).ok());
  ASSERT_TRUE(app->storageSizes().get(basePath() + "/phone").ok());
  ASSERT_TRUE(app->SetBasePath(dir_ / "moved"));
  EXPECT_FALSE(app->storageSizes().has(basePath()));
  EXPECT_FALSE(app->storageSizes().has(basePath() + "/phone"));
}

// A save that fails must not leave the store naming a library that App does not use.
TEST_F(AppTest, FailedSaveInSetBasePathKeepsTheOldBaseFolderEverywhere) {
  std::string old = dir_ / "old-library";
  auto app = MakeApp();
  // This switch succeeds, so there is a saved value that the failed one has to leave in place.
  ASSERT_TRUE(app->SetBasePath(old));
  // The settings file becomes a folder: the atomic rename over it fails.
  fs::remove(configDir() + "/base_path.json");
  fs::create_directories(configDir() + "/base_path.json/blocker");

  auto st = app->SetBasePath(dir_ / "new-library");
  ASSERT_FALSE(st);
  EXPECT_EQ(settings_.GetBasePath(), old);
  EXPECT_EQ(app->GetBasePath(), old);
  EXPECT_EQ(deviceMgr_->BasePath(), old);
}

TEST_F(AppTest, FileInfoNamesTheConfigurationFolder) {
  auto app = MakeApp();
  EXPECT_EQ(base::Marshal(ToJSON(app->GetLogFileInfo())),
            R"({"dir":")" + configDir() + R"(","fileName":"tolvo.log","path":")" + configDir() + R"(/tolvo.log"})");
  EXPECT_EQ(app->GetConfigFileInfo().path, configDir() + "/base_path.json");

  // With no configuration folder the path stays empty instead of becoming "/base_path.json", which
  // would point at the root folder. Opening either folder then returns an error text.
  auto none = NewApp(basePath(), "", settings_, devices_, tools_, nullptr, nullptr);
  EXPECT_EQ(base::Marshal(ToJSON(none->GetConfigFileInfo())), R"({"dir":"","fileName":"base_path.json","path":""})");
  EXPECT_EQ(none->OpenLogsDir().error().message(), "log directory unknown");
  EXPECT_EQ(none->OpenConfigDir().error().message(), "config directory unknown");
}

// "b-phone" is registered first and must come first: the list follows registration and is not
// sorted by id.
TEST_F(AppTest, GetDevicesInRegistryOrder) {
  devices_.RegisterOrTouch("b-phone", "Pixel");
  devices_.RegisterOrTouch("a-phone", "iPhone");
  auto app = MakeApp();
  auto list = app->GetDevices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "b-phone");
  EXPECT_EQ(list[1].ID, "a-phone");
}

TEST_F(AppTest, SecondInstanceShowsTheWindowOnceTheShellIsUp) {
  // This startTask drops the tasks it is given, so startup's background work does not run and the
  // shell records nothing but the window calls.
  auto app = MakeApp(AppOptions{.startTask = [](std::string, std::function<void()>) {}});
  app->OnSecondInstanceLaunch();  // before the shell: only the log line
  auto shell = std::make_shared<FakeShell>();
  app->startup(shell);
  app->OnSecondInstanceLaunch();
  EXPECT_EQ(shell->Calls(), (std::vector<std::string>{"unminimise", "show"}));
}

// The second claim names another device and folder and is still refused, since the claim covers
// the whole app. The snapshot must go on showing the first holder until the release, after which
// the same second claim succeeds.
TEST_F(AppTest, FaceIndexClaimIsExclusive) {
  auto app = MakeApp();
  ASSERT_TRUE(app->claimFaceIndex("p", "trip"));
  EXPECT_FALSE(app->claimFaceIndex("q", "other"));
  FaceIndexState s = app->faceIndex().snapshot();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.deviceId, "p");
  EXPECT_EQ(s.folder, "trip");
  EXPECT_EQ(s.phase, "indexing");
  app->releaseFaceIndex();
  EXPECT_TRUE(app->claimFaceIndex("q", "other"));
}

}  // namespace
}  // namespace tolvo::app::core
