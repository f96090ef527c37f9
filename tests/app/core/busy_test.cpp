#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "diag/activity.h"
#include "fakes.h"

namespace tolvo::app::core {
namespace {

using testing::AppTest;

// The busy reasons from first to last. Switching them on from the last upwards, each one
// becomes the reason shown: the text and the order at once.
TEST_F(AppTest, BusyReasonsComeInTheFixedOrder) {
  auto app = MakeApp();
  std::vector<std::function<void()>> releases;
  struct Reason {
    std::string want;
    std::function<void()> on;
  };
  const std::vector<Reason> order = {
      {"album remove in progress", [&] { releases.push_back(app->beginUpdateBusy("  album remove in progress ")); }},
      {"resync thumbnails in progress",
       [&] {
         std::lock_guard lock(app->resync().resyncMu);
         app->resync().resyncRunning = true;
         app->resync().resyncPhase = " thumbnails ";
       }},
      {"upload in progress", [&] { app->beginUpload(); }},
      {"folder move/copy in progress", [&] { app->move().With([](MoveState& s) { s.running = true; }); }},
      {"face indexing clustering in progress",
       [&] { app->faceIndex().With([](FaceIndexState& s) { s = {0, 0, true, false, "p", "trip", "clustering"}; }); }},
      {"global faces rebuild in progress",
       [&] { app->globalFacesRebuild().With([](GlobalFacesRebuildState& s) { s.running = true; }); }},
      {"Drive folder sync in progress",
       [&] { app->driveFolderSync().With([](DriveFolderSyncState& s) { s.running = true; }); }},
      {"Drive thumbnail sync in progress",
       [&] { app->driveThumbnailSync().With([](DriveThumbnailSyncState& s) { s.deviceId = "p"; }); }},
      {"album scan in progress", [&] { app->albumScan().With([](AlbumScanState& s) { s.running = true; }); }},
      {"folder delete in progress", [&] { app->deletion().With([](DeleteState& s) { s.running = true; }); }},
  };
  EXPECT_EQ(app->updateBusyReason(), "");
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    it->on();
    EXPECT_EQ(app->updateBusyReason(), it->want);
  }
  for (auto& release : releases) release();
}

TEST_F(AppTest, BlankPhasesReadAsTheJobAlone) {
  auto app = MakeApp();
  app->faceIndex().With([](FaceIndexState& s) { s.running = true; });
  EXPECT_EQ(app->updateBusyReason(), "face indexing in progress");
  {
    std::lock_guard lock(app->resync().resyncMu);
    app->resync().resyncRunning = true;
    app->resync().resyncPhase = "  ";
  }
  EXPECT_EQ(app->updateBusyReason(), "resync in progress");
}

TEST_F(AppTest, BusyRegistrationsCountPerReason) {
  auto app = MakeApp();
  auto first = app->beginUpdateBusy("folder move in progress");
  auto second = app->beginUpdateBusy("folder move in progress");
  first();
  first();  // a second call of the same release changes nothing
  EXPECT_EQ(app->updateBusyReason(), "folder move in progress");
  second();
  EXPECT_EQ(app->updateBusyReason(), "");

  auto blank = app->beginUpdateBusy(" ");
  EXPECT_EQ(app->updateBusyOperationReason(), "operation in progress");
  EXPECT_NE(app->GetActivityStatus().find("operation in progress"), std::string::npos);
  blank();
  EXPECT_EQ(app->GetActivityStatus(), "No tracked background work");
}

TEST_F(AppTest, UploadCountNeverGoesBelowZero) {
  auto app = MakeApp();
  app->endUpload();
  EXPECT_FALSE(app->isUploadInProgress());
  app->beginUpload();
  EXPECT_TRUE(app->isUploadInProgress());
  app->endUpload();
  EXPECT_FALSE(app->isUploadInProgress());
}

}  // namespace
}  // namespace tolvo::app::core
