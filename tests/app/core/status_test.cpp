/*
 * Checks the JSON snapshot that App::GetStatus builds for one phone or for the whole library:
 * which keys it has, when the optional ones appear, and whose state they describe. The tests put
 * state into App's job and record objects, take a snapshot and compare its fields. Start-up tasks
 * are dropped rather than run, so Drive is asked only by the snapshots themselves. The last test
 * takes snapshots while other threads keep changing that state, and looks for groups of values
 * that do not belong together.
 */
#include "app/core/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/core/app.h"
#include "app/seams/drive.h"
#include "fakes.h"
#include "testutil/env_guard.h"

namespace tolvo::app::core {
namespace {

using testutil::EnvGuard;
using testing::FakeShell;

std::set<std::string> keysOf(const base::Json& j) {
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  return keys;
}

// Keys expected in a snapshot whatever the state. The fresh snapshot test compares for equality,
// so a key that GetStatus starts or stops writing unconditionally has to be changed here too. Keys
// that depend on a condition belong in OptionalKeysFollowTheirRules instead.
const std::set<std::string> kAlwaysKeys = {
    "status",
    "lastFile",
    "lastFileSaved",
    "filesCount",
    "savePath",
    "deviceId",
    "desktopVersion",
    "toolchainVersion",
    "driveFolderLink",
    "driveSyncDone",
    "driveSyncTotal",
    "resyncDone",
    "resyncTotal",
    "resyncRunning",
    "resyncStopRequested",
    "resyncDeviceId",
    "resyncFolder",
    "resyncPhase",
    "resyncLastResult",
    "resyncEverCompleted",
    "resyncLastStopped",
    "resyncLastFolder",
    "moveDone",
    "moveTotal",
    "moveRunning",
    "moveError",
    "faceIndexDone",
    "faceIndexTotal",
    "faceIndexRunning",
    "faceIndexStopRequested",
    "faceIndexDeviceId",
    "faceIndexFolder",
    "faceIndexPhase",
    "globalFacesRebuildDone",
    "globalFacesRebuildTotal",
    "globalFacesRebuildFailed",
    "globalFacesRebuildRunning",
    "globalFacesRebuildStopRequested",
    "globalFacesRebuildDeviceId",
    "globalFacesRebuildCurrent",
    "globalFacesRebuildElapsedSeconds",
    "globalFacesRebuildEtaSeconds",
    "globalFacesRebuildError",
    "globalFacesRebuildCanceled",
    "driveFolderSyncDone",
    "driveFolderSyncTotal",
    "driveFolderSyncRunning",
    "driveFolderSyncStopRequested",
    "driveFolderSyncDeviceId",
    "driveFolderSyncFolder",
    "albumScanRunning",
    "albumScanStopRequested",
    "albumScanDeviceId",
    "albumScanDone",
    "albumScanTotal",
    "albumScanFoundCount",
    "deleteRunning",
    "deleteDeviceId",
    "deleteFolder",
    "deleteDone",
    "deleteTotal",
};

// Drive sync that answers one link state and counts how it was asked.
class FakeDrive : public seams::DriveSync {
 public:
  explicit FakeDrive(std::string status) : status_(std::move(status)) {}
  seams::DriveLinkState GetStatus(const base::Context& ctx, const std::string&) override {
    ++calls;
    // Counts the requests whose context carries a deadline. Comparing this with calls shows
    // whether a request was made without a time limit.
    if (ctx.Deadline()) ++withDeadline;
    return {status_};
  }
  // Atomic, so the counters stay valid if a request comes from a thread other than the test's.
  std::atomic<int> calls{0};
  std::atomic<int> withDeadline{0};

 private:
  std::string status_;
};

class StatusTest : public testing::AppTest {
 protected:
  // Clears the Drive seam so that a FakeDrive installed by one test does not answer in the next;
  // for tests that installed none this changes nothing.
  ~StatusTest() override { seams::Install(std::shared_ptr<seams::DriveSync>()); }
  // Builds an App whose task starter discards every task. Calling startup then attaches the shell
  // but does not run the start-up Drive round, which would otherwise fill the link states before a
  // test looks at them.
  std::unique_ptr<App> MakeQuietApp() {
    return MakeApp(AppOptions{.startTask = [](std::string, std::function<void()>) {}});
  }
};

TEST_F(StatusTest, AFreshSnapshotHasTheFixedKeysAndTheDiskFigures) {
  // A TOLVO_DEV set in the environment of the test run would add devMode and break the exact key
  // comparison below.
  EnvGuard dev("TOLVO_DEV", std::nullopt);
  auto app = MakeQuietApp();
  base::Json s = app->GetStatus("");
  std::set<std::string> want = kAlwaysKeys;
  want.insert({"diskTotal", "diskUsed", "diskFree"});  // the library folder does not exist yet
  EXPECT_EQ(keysOf(s), want);
  EXPECT_EQ(s["status"], "Not Connected");
  EXPECT_EQ(s["savePath"], basePath());
  EXPECT_EQ(s["desktopVersion"], "1.8.22");
  EXPECT_EQ(s["toolchainVersion"], std::string(toolchainVersion()));
  EXPECT_EQ(
      s["resyncLastResult"].dump(),
      R"({"added":0,"deduped":0,"driveUploaded":0,"embedded":0,"removed":0,"thumbnailsCreated":0,"thumbnailsRemoved":0})");
  // No rebuild has run, so there is no pace to estimate from and the time left is -1, while the
  // elapsed time is a plain 0.
  EXPECT_EQ(s["globalFacesRebuildEtaSeconds"], -1);
  EXPECT_EQ(s["globalFacesRebuildElapsedSeconds"], 0);
  // The figures depend on the machine, so only their relation is checked: used and free must add
  // up to the total.
  EXPECT_EQ(s["diskUsed"].get<uint64_t>() + s["diskFree"].get<uint64_t>(), s["diskTotal"].get<uint64_t>());
}

// The optional keys, each present exactly under its rule.
TEST_F(StatusTest, OptionalKeysFollowTheirRules) {
  struct Case {
    std::string name;
    std::function<void(App&, const std::shared_ptr<FakeShell>&)> setup;
    std::optional<std::string> tolvoDev;
    // Null asks only that the key is there, for values that vary from run to run such as
    // uptimeHours or the disk figures.
    base::Json present;  // key -> value (null: any value)
    std::vector<std::string> absent;
  };
  auto noop = [](App&, const std::shared_ptr<FakeShell>&) {};
  // Every case reads phone "p". Note how the status tells whether a record exists: setting the
  // link kind alone makes it "" and the backed-up count 0, while setting the model name alone
  // leaves "Not Connected". A backed-up count of -1 leaves its key out, and a total of 0 leaves
  // out backupTotal.
  const std::vector<Case> cases = {
      {"phone that never connected",
       noop,
       std::nullopt,
       {{"status", "Not Connected"}, {"lastFile", ""}, {"lastFileSaved", ""}, {"filesCount", 0}},
       {"clientDevice", "linkKind", "backupTotal", "backupBackedUpFromMobile"}},
      {"record whose counts were never reported",
       [](App& a, auto&) { a.SetClientLinkKind("p", "lan"); },
       std::nullopt,
       {{"status", ""}, {"linkKind", "lan"}, {"backupBackedUpFromMobile", 0}},
       {"clientDevice", "backupTotal"}},
      {"model name",
       [](App& a, auto&) { a.SetClientDevice("p", "Pixel 8"); },
       std::nullopt,
       {{"status", "Not Connected"}, {"clientDevice", "Pixel 8"}},
       {"linkKind", "backupTotal"}},
      {"reported counts",
       [](App& a, auto&) {
         a.deviceRecords().setStatusAndFiles("p", "Connected", "IMG_1.jpg", "", 3);
         a.deviceRecords().setCounts("p", 120, 80);
       },
       std::nullopt,
       {{"status", "Connected"},
        {"lastFile", "IMG_1.jpg"},
        {"filesCount", 3},
        {"backupTotal", 120},
        {"backupBackedUpFromMobile", 80}},
       {}},
      {"negative backed-up count",
       [](App& a, auto&) { a.deviceRecords().setCounts("p", 0, -1); },
       std::nullopt,
       {},
       {"backupBackedUpFromMobile", "backupTotal"}},
      {"before the server listens and before startup", noop, std::nullopt, {}, {"uptimeHours", "driveStatus"}},
      {"after the server listens",
       [](App& a, auto&) { a.RecordServerStart(); },
       std::nullopt,
       {{"uptimeHours", nullptr}},
       {"driveStatus"}},
      {"after startup",
       [](App& a, const std::shared_ptr<FakeShell>& s) { a.startup(s); },
       std::nullopt,
       {{"driveStatus", "Not Connected"}},
       {}},
      {"TOLVO_DEV empty", noop, "", {}, {"devMode"}},
      {"TOLVO_DEV set", noop, "1", {{"devMode", true}}, {}},
      {"phone folder missing",
       noop,
       std::nullopt,
       {{"diskTotal", nullptr}, {"diskFree", nullptr}},
       {"tolvoFolderSize"}},
      {"phone folder present",
       [this](App&, auto&) { testutil::WriteAll(basePath() + "/p/IMG_1.jpg", std::string(300, 'x')); },
       std::nullopt,
       {{"tolvoFolderSize", 300}, {"diskUsed", nullptr}},
       {}},
  };
  // Each case gets an App of its own, but the settings store, the device registry and the folders
  // belong to the fixture and are shared by all cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the App, so the variable keeps the case's value for as long as the App
    // lives.
    EnvGuard dev("TOLVO_DEV", c.tolvoDev);
    auto app = MakeQuietApp();
    auto shell = std::make_shared<FakeShell>();
    c.setup(*app, shell);
    base::Json s = app->GetStatus("p");
    EXPECT_EQ(s["deviceId"], "p");
    for (const auto& [key, value] : c.present.items()) {
      // Stops the test on a missing key before s[key] is read. For a null expectation this
      // presence check is the whole test.
      ASSERT_TRUE(s.contains(key)) << key;
      if (!value.is_null()) {
        EXPECT_EQ(s[key], value) << key;
      }
    }
    for (const auto& key : c.absent) EXPECT_FALSE(s.contains(key)) << key;
    // Removes the files a case wrote under the base folder. The 300-byte picture would otherwise
    // give any case placed after it a tolvoFolderSize.
    std::filesystem::remove_all(basePath());
  }
}

TEST_F(StatusTest, AnUnusableDeviceIdDescribesTheLibrary) {
  auto app = MakeQuietApp();
  // The last entry needs its explicit length: without it the string would end at the NUL byte and
  // become plain "a", which no longer tests an embedded NUL.
  for (const std::string& raw : std::vector<std::string>{"", ".", "..", "a/b", "..\\x", std::string("a\0b", 3)}) {
    base::Json s = app->GetStatus(raw);
    EXPECT_EQ(s["deviceId"], "") << raw;
    EXPECT_EQ(s["savePath"], basePath()) << raw;
  }
  // A dot inside a name is allowed; only the bare "." and ".." are turned away. Such an id gets
  // its own folder below the base path.
  EXPECT_EQ(app->GetStatus("phone.1")["savePath"], basePath() + "/phone.1");
}

// Asks about phone A while the re-sync runs for B and the face index for C. The job keys must name
// the job's phone, whereas the Drive folder keys follow the phone that was asked about.
TEST_F(StatusTest, JobKeysDescribeTheJobsOwnPhone) {
  auto app = MakeQuietApp();
  // The result numbers all differ, so two swapped fields would show: deduped must come out as 6
  // and embedded as 7.
  app->resync().setStateForTest({.running = true,
                                 .deviceId = "B",
                                 .folder = "trip",
                                 .phase = "video",
                                 .lastResult = media::ResyncResult{1, 2, 3, 4, 5, 6, 7},
                                 .activeRuns = 1});
  // The claim has to come first, because it resets the counts to 0 of 0 and the phase to
  // "indexing".
  ASSERT_TRUE(app->faceIndex().claim("C", "default"));
  app->faceIndex().setCounts(4, 9);
  app->faceIndex().setPhase("clustering");
  app->driveStates().setStateForTest("A", {"https://drive/x", 5, 8});
  base::Json s = app->GetStatus("A");
  EXPECT_EQ(s["resyncRunning"], true);
  EXPECT_EQ(s["resyncDeviceId"], "B");
  EXPECT_EQ(s["resyncPhase"], "video");
  EXPECT_EQ(s["resyncLastResult"]["deduped"], 6);
  EXPECT_EQ(s["resyncLastResult"]["embedded"], 7);
  EXPECT_EQ(s["faceIndexDeviceId"], "C");
  EXPECT_EQ(s["faceIndexDone"], 4);
  EXPECT_EQ(s["driveFolderLink"], "https://drive/x");
  EXPECT_EQ(s["driveSyncTotal"], 8);
  EXPECT_EQ(app->GetStatus("B")["driveFolderLink"], "") << "no Drive state for B";
}

TEST_F(StatusTest, RebuildProgressKeysCarryThePrefix) {
  auto app = MakeQuietApp();
  // With 2 of 5 done and a start time there is a pace, so the time left is a number of seconds.
  // Its exact value depends on the clock, hence the check for 0 or more.
  app->globalFacesRebuild().setStateForTest({.done = 2,
                                             .total = 5,
                                             .running = true,
                                             .deviceId = "p",
                                             .current = "trip",
                                             .startedAt = std::chrono::steady_clock::now()});
  base::Json s = app->GetStatus("p");
  EXPECT_EQ(s["globalFacesRebuildRunning"], true);
  EXPECT_EQ(s["globalFacesRebuildCurrent"], "trip");
  EXPECT_EQ(s["globalFacesRebuildTotal"], 5);
  EXPECT_GE(s["globalFacesRebuildEtaSeconds"].get<int64_t>(), 0);

  // Changes nothing but the running flag. The time left must become 0 although the counts still
  // read 2 of 5, so it follows the flag and not the counts.
  GlobalFacesRebuildState finished = app->globalFacesRebuild().snapshot();
  finished.running = false;
  app->globalFacesRebuild().setStateForTest(finished);
  EXPECT_EQ(app->GetStatus("p")["globalFacesRebuildEtaSeconds"], 0) << "finished";
}

// The snapshot does not ask Drive on every poll: the first ask has a time limit, later
// snapshots take the stored state until a sign-in change drops it.
TEST_F(StatusTest, DriveLinkStateIsAskedOnceWithATimeLimit) {
  // The test keeps its own pointer to the fake, so it can read the counters after handing it to
  // the seam.
  auto drive = std::make_shared<FakeDrive>("Connected (me@example.com)");
  seams::Install(std::static_pointer_cast<seams::DriveSync>(drive));
  auto app = MakeQuietApp();
  app->GetStatus("p");
  EXPECT_EQ(drive->calls, 0) << "no shell, no Drive state";
  app->startup(std::make_shared<FakeShell>());
  EXPECT_EQ(app->GetStatus("p")["driveStatus"], "Connected (me@example.com)");
  // Repeated on purpose: the first snapshot asks Drive and this one must take the stored answer,
  // so the count below stays at 1.
  EXPECT_EQ(app->GetStatus("p")["driveStatus"], "Connected (me@example.com)");
  EXPECT_EQ(drive->calls, 1);
  EXPECT_EQ(drive->withDeadline, 1);
  // Drops the stored state for "p", so the next snapshot has to ask again and the count goes from
  // 1 to 2.
  app->driveLinkChanged("p");
  app->GetStatus("p");
  EXPECT_EQ(drive->calls, 2);
}

// Snapshots and busy checks while every job's state changes on other threads. Each writer
// keeps its group consistent (done == total, the count in the file name), so a snapshot
// that copied a group under its lock always sees a consistent group.
TEST_F(StatusTest, SnapshotsWhileJobStatesChange) {
  testutil::WriteAll(basePath() + "/p/IMG_1.jpg", "x");  // measured once, not on every snapshot
  auto app = MakeQuietApp();
  app->startup(std::make_shared<FakeShell>());
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Starts a thread that calls step with 0, 1, 2 and so on until stop is set. The step is copied
  // into the thread because the parameter is gone once this helper returns; stop is captured by
  // reference and outlives the threads, which are joined below.
  auto writer = [&](std::function<void(int64_t)> step) {
    writers.emplace_back([&stop, step] {
      for (int64_t i = 0; !stop.load(); ++i) step(i);
    });
  };
  // Each write replaces the whole state, so done and total change together. At i = 6, for example,
  // a snapshot may see 6 of 6 or a neighbouring pair, but not 6 of 5.
  writer([&](int64_t i) {
    app->resync().setStateForTest(
        {.done = i, .total = i, .running = i % 2 == 0, .phase = i % 3 == 0 ? "video" : ""});
  });
  // Even steps release and odd steps claim, so claims and releases alternate on this one thread.
  // The reset to 0 of 0 in between still satisfies done == total.
  writer([&](int64_t i) {
    // A claim starts at 0 of 0; the counts follow.
    if (i % 2) {
      app->faceIndex().claim("p", "trip");
    } else {
      app->faceIndex().release();
    }
    app->faceIndex().setCounts(i, i);
  });
  writer([&](int64_t i) { app->move().setStateForTest({.done = i, .total = i, .running = i % 5 == 0}); });
  writer([&](int64_t i) { app->albumScan().setStateForTest({.done = i, .total = i, .foundCount = i}); });
  writer([&](int64_t i) { app->deletion().setStateForTest({.done = i, .total = i}); });
  writer([&](int64_t i) {
    app->globalFacesRebuild().setStateForTest(
        {.done = i, .total = i, .running = i % 2 == 1, .startedAt = std::chrono::steady_clock::now()});
  });
  writer([&](int64_t i) {
    // The file name carries the count, so step 7 stores "7" with 7 files. A reader that finds
    // different numbers has seen half of one update and half of another.
    app->deviceRecords().setStatusAndFiles("p", "", std::to_string(i), "", i);
    app->driveStates().setStateForTest("p", {.syncDone = i, .syncTotal = i});
    if (i % 50 == 0) app->RecordServerStart();
  });
  writer([&](int64_t i) {
    // Each begin is paired with an end in the same step, so no upload stays open between steps.
    app->uploads().begin();
    app->uploads().end();
    if (i >= 300) return;  // each registration writes log lines
    auto release = app->updateBusy().begin(i % 2 ? "album add in progress" : "");
    release();
  });

  // The readers do a fixed amount of work, 3 threads with 200 snapshots each, while the writers
  // run until told to stop.
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        base::Json s = app->GetStatus("p");
        EXPECT_EQ(s["resyncDone"], s["resyncTotal"]);
        EXPECT_EQ(s["faceIndexDone"], s["faceIndexTotal"]);
        EXPECT_EQ(s["moveDone"], s["moveTotal"]);
        // Compares done with the found count rather than the total, so the third field of the
        // scan's group is covered as well.
        EXPECT_EQ(s["albumScanDone"], s["albumScanFoundCount"]);
        EXPECT_EQ(s["deleteDone"], s["deleteTotal"]);
        EXPECT_EQ(s["globalFacesRebuildDone"], s["globalFacesRebuildTotal"]);
        EXPECT_EQ(s["driveSyncDone"], s["driveSyncTotal"]);
        // Before the record writer's first step there may be no file name yet, and then there is
        // nothing to compare.
        if (s.contains("lastFile") && s["lastFile"] != "") {
          EXPECT_EQ(std::to_string(s["filesCount"].get<int64_t>()), s["lastFile"].get<std::string>());
        }
        (void)app->updateBusyReason();
        (void)app->GetActivityStatus();
      }
    });
  }
  // The order matters. Joining the readers first keeps the writers busy for every snapshot; only
  // then is stop set, and without it the writers' joins would not return. All threads must be
  // joined before the App and the flag they use go out of scope.
  for (auto& r : readers) r.join();
  stop = true;
  for (auto& w : writers) w.join();
}

}  // namespace
}  // namespace tolvo::app::core
