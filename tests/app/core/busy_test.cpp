/*
 * Tests how App sums up its background work in one short text, which is empty while nothing runs.
 * Each kind of job has its own state object, and updateBusyReason() picks the first active one in
 * a fixed order and adds its phase if it has one. Jobs without a state object register a text
 * through updateBusy().begin(), which returns the function that ends the registration. The tests
 * set those states directly instead of running real jobs.
 */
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
  // begin() hands back the function that ends a registration. It is kept here because the reason
  // has to stay on through the loop.
  std::vector<std::function<void()>> releases;
  struct Reason {
    std::string want;
    std::function<void()> on;
  };
  // The jobs are left on once started, so at each step the new one has to win over all those
  // listed after it. Two texts are padded with blanks to show that reasons and phases are trimmed.
  const std::vector<Reason> order = {
      {"album remove in progress", [&] { releases.push_back(app->updateBusy().begin("  album remove in progress ")); }},
      {"resync thumbnails in progress",
       [&] { app->resync().setStateForTest({.running = true, .phase = " thumbnails ", .activeRuns = 1}); }},
      {"upload in progress", [&] { app->uploads().begin(); }},
      {"folder move/copy in progress", [&] { app->move().setStateForTest({.running = true}); }},
      {"face indexing clustering in progress",
       [&] {
         // A claim starts with the phase "indexing"; setPhase then replaces it, so the text proves
         // that the current phase is read.
         ASSERT_TRUE(app->faceIndex().claim("p", "trip"));
         app->faceIndex().setPhase("clustering");
       }},
      {"global faces rebuild in progress", [&] { app->globalFacesRebuild().setStateForTest({.running = true}); }},
      {"Drive folder sync in progress",
       [&] { app->driveFolderSync().setStateForTest({.progress = {.running = true}}); }},
      {"Drive thumbnail sync in progress", [&] { app->driveThumbnailSync().setDeviceForTest("p"); }},
      {"album scan in progress", [&] { app->albumScan().setStateForTest({.running = true}); }},
      {"folder delete in progress", [&] { app->deletion().setStateForTest({.running = true}); }},
  };
  EXPECT_EQ(app->updateBusyReason(), "");
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    it->on();
    EXPECT_EQ(app->updateBusyReason(), it->want);
  }
  for (auto& release : releases) release();
}

// An empty phase and one of blanks are both left out together with their separating space. Face
// indexing stays claimed when the re-sync is switched on, which wins because it stands earlier in
// the order.
TEST_F(AppTest, BlankPhasesReadAsTheJobAlone) {
  auto app = MakeApp();
  ASSERT_TRUE(app->faceIndex().claim("p", "trip"));
  app->faceIndex().setPhase("");
  EXPECT_EQ(app->updateBusyReason(), "face indexing in progress");
  app->resync().setStateForTest({.running = true, .phase = "  ", .activeRuns = 1});
  EXPECT_EQ(app->updateBusyReason(), "resync in progress");
}

// Two jobs may register the same text, so it is counted: two begins make 2, the first release
// makes 1, and its repeat must not make 0 while the second job still runs.
TEST_F(AppTest, BusyRegistrationsCountPerReason) {
  auto app = MakeApp();
  auto first = app->updateBusy().begin("folder move in progress");
  auto second = app->updateBusy().begin("folder move in progress");
  first();
  first();  // a second call of the same release changes nothing
  EXPECT_EQ(app->updateBusyReason(), "folder move in progress");
  second();
  EXPECT_EQ(app->updateBusyReason(), "");

  // A blank text would look like "not busy" to a caller that tests for an empty string, so it is
  // shown as a general reason instead.
  auto blank = app->updateBusy().begin(" ");
  EXPECT_EQ(app->updateBusy().reason(), "operation in progress");
  EXPECT_NE(app->GetActivityStatus().find("operation in progress"), std::string::npos);
  blank();
  EXPECT_EQ(app->GetActivityStatus(), "No tracked background work");
}

// An end() without a begin() must leave the count at 0. If it fell to -1, the next begin() would
// bring it to 0 and a running upload would go unseen.
TEST_F(AppTest, UploadCountNeverGoesBelowZero) {
  auto app = MakeApp();
  app->uploads().end();
  EXPECT_FALSE(app->uploads().inProgress());
  app->uploads().begin();
  EXPECT_TRUE(app->uploads().inProgress());
  app->uploads().end();
  EXPECT_FALSE(app->uploads().inProgress());
}

}  // namespace
}  // namespace tolvo::app::core
