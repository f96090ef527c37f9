/*
 * Tests how resync runs are started, stopped and ended, and what the user interface is told about
 * them. One ResyncRun holds the shared state, which a background start claims if idle, while
 * blocking runs may join a run already under way. Runs lead from a start event through progress to
 * a complete and a refresh event, also when the work throws; an album that cannot be found or used
 * is refused before any of that. Tests of background runs hold them at a gate and use TaskWatch to
 * learn when they have let go of the fixture.
 */
#include "app/media/resync_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "app/media/resync_fakes.h"
#include "app/media/resync_helpers.h"
#include "base/log.h"
#include "diag/debuglog.h"
#include "testutil/tempdir.h"

namespace tolvo::app::media {
namespace {

namespace fs = std::filesystem;
using testing::Event;
using testing::FakeDrive;
using testing::FakeFaces;
using testing::FakeHost;
using testing::FakeSearch;
using testing::Installed;
using testing::Jpeg;
using testutil::WriteAll;

// Album management that reports a memory album's source as given by the test.
class FakeAlbums : public seams::AlbumManagement {
 public:
  // The arguments are ignored: a test describes one album through the fields and must set them
  // before the run asks.
  std::string recoverSubfolderSourcePath(const std::string&, const std::string&, const std::string&) override {
    return source;
  }
  bool albumSourcePathMissing(const std::string&, const std::string&) override { return sourceMissing; }
  bool memoryAlbumHasIndexedRows(const std::string&) override { return indexedRows; }

  std::string source;
  bool sourceMissing = false;
  bool indexedRows = false;
};

// Tells when a background run has let go of everything it was given: the run function
// holds a token, and the task drops it only once it has returned. The token's deleter
// signals under a mutex, so what the run wrote is visible to the test afterwards.
class TaskWatch {
 public:
  // Copies have to be handed out before WaitDone, which gives up the original.
  std::shared_ptr<void> Token() { return token_; }
  // Waits (at most a minute) until every copy of the token is gone.
  bool WaitDone() {
    // The watch's own copy has to go first, or the count could not reach zero. The predicate
    // covers a run that ended before the wait began.
    token_.reset();
    std::unique_lock lock(mu_);
    return gone_.wait_for(lock, std::chrono::minutes(1), [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable gone_;
  bool done_ = false;
  // A shared pointer made from null with a deleter still counts its owners and calls the deleter
  // at the last one, so no object is needed. Declared last, it is built after the mutex, condition
  // and flag its deleter uses, and destroyed before them.
  std::shared_ptr<void> token_{nullptr, [this](void*) {
                                 std::lock_guard lock(mu_);
                                 done_ = true;
                                 // Notifies while holding the mutex: the waiter cannot return, and
                                 // so destroy the condition, until the call is over.
                                 gone_.notify_all();
                               }};
};

class ResyncControlTest : public ::testing::Test {
 protected:
  // The initialisers rely on the member order tmp, mgr, host, as the manager needs the path and
  // the host points to the manager.
  ResyncControlTest() : mgr(tmp.path()), host(&mgr) {
    EXPECT_TRUE(mgr.Get("dev1"));
    for (const char* album : {"Trip", "Other"}) fs::create_directories(AlbumDir(album));
  }
  void SetUp() override { base::SetLogCapture(true); }
  void TearDown() override {
    base::TakeLogCapture();
    base::SetLogCapture(false);
  }

  std::string AlbumDir(const std::string& album) const { return tmp / ("dev1/Albums/" + album); }
  // Returns copies in the order sent, so front() is the first event of that name.
  std::vector<Event> Named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : host.Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  testutil::TempDir tmp;
  devicectx::Manager mgr;
  FakeHost host;
  ResyncRun run;
};

TEST_F(ResyncControlTest, EventsAndProgressPhasesComeInOrder) {
  Installed<FakeSearch> search(std::make_shared<FakeSearch>());
  Installed<FakeFaces> faces(std::make_shared<FakeFaces>());
  faces->script = [](const auto& progress, const auto& phase, const auto&) {
    phase("clustering");
    progress(1, 3);
    return base::Status{};
  };
  WriteAll(AlbumDir("Trip") + "/a.jpg", Jpeg(1));
  WriteAll(AlbumDir("Trip") + "/b.jpg", Jpeg(2));
  // Counts as an added file but yields no thumbnail, which is why 3 files are added and 2
  // embedded.
  WriteAll(AlbumDir("Trip") + "/c.mp4", "not really a video");

  ResyncResult r = ResyncFolderBlocking(run, host, "dev1", "Trip");

  EXPECT_EQ(r.Added, 3);
  EXPECT_EQ(r.Embedded, 2) << "the video has no thumbnail to embed";
  const auto events = host.Events();
  // Stops the test on a short list, because the checks below index from the end.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().name, "resyncStart");
  EXPECT_EQ(events.front().payload, (base::Json{{"folder", "Trip"}, {"deviceId", "dev1"}, {"phase", "thumbnails"}}));
  EXPECT_EQ(events[events.size() - 2].name, "resyncComplete");
  EXPECT_EQ(events.back().name, "refreshUI");

  std::vector<std::string> phases;
  // Collapses repeats of the same phase that follow one another: thumbnails, thumbnails, video
  // becomes thumbnails, video. A return to an earlier phase would still show up as an extra entry.
  for (const auto& e : Named("resyncProgress")) {
    const std::string phase = e.payload["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"thumbnails", "video", "vector", "face"}));
  const base::Json first = Named("resyncProgress").front().payload;
  EXPECT_EQ(first, (base::Json{{"done", 0}, {"total", 3}, {"folder", "Trip"}, {"deviceId", "dev1"},
                               {"phase", "thumbnails"}}));

  std::vector<std::string> facePhases;
  for (const auto& e : Named("faceIndexProgress")) facePhases.push_back(e.payload["phase"]);
  // The first comes from the start, the second from the script's change of phase, the third from
  // its progress call.
  EXPECT_EQ(facePhases, (std::vector<std::string>{"indexing", "clustering", "clustering"}));
  EXPECT_EQ(Named("faceIndexComplete").size(), 1u);

  EXPECT_EQ(Named("resyncComplete").front().payload,
            (base::Json{{"added", 3}, {"removed", 0}, {"thumbnailsCreated", r.ThumbnailsCreated},
                        {"thumbnailsRemoved", 0}, {"driveUploaded", 0}, {"deviceId", "dev1"}, {"folder", "Trip"},
                        {"stopped", false}}));
  const ResyncRunState s = run.snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.lastResult, r);
  EXPECT_TRUE(s.everCompleted);
  EXPECT_EQ(s.lastFolder, "Trip");
  EXPECT_FALSE(s.lastStopped);
}

TEST_F(ResyncControlTest, ASecondStartWhileOneRunsIsIgnored) {
  TaskWatch watch;
  std::promise<void> release;
  // The run waits on this gate, so it is certain to be under way while the second start is tried.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> runs{0};
  StartResync(run, host, "dev1", "Trip",
              [&, token = watch.Token()](const ResyncProgressFn& progress, const StopFn&) {
                runs += 1;
                progress(1, 2, "video");
                gate.wait();
                return ResyncResult{.Added = 1};
              });
  // The progress event proves the first runner is inside its function; a second start before that
  // would not test much.
  ASSERT_TRUE(host.WaitFor("resyncProgress"));

  StartResync(run, host, "dev1", "Other", [&](const ResyncProgressFn&, const StopFn&) {
    runs += 1;
    return ResyncResult{};
  });
  // A refused start is not an error to the caller: the folder is valid and a run is already going.
  EXPECT_TRUE(ResyncFolder(run, host, "dev1", "Other")) << "still a success for its caller";
  ResyncProgress p = run.progress();
  EXPECT_EQ(p.done, 1);
  EXPECT_EQ(p.total, 2);
  EXPECT_TRUE(p.running);
  EXPECT_EQ(p.folder, "Trip");

  // The gate must open before the wait, or the run could not end. After WaitDone its events and
  // state can be read without a race.
  release.set_value();
  ASSERT_TRUE(watch.WaitDone());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Named("resyncStart").size(), 1u);
  EXPECT_EQ(Named("resyncComplete").front().payload["added"], 1);
  EXPECT_FALSE(run.progress().running);
}

TEST_F(ResyncControlTest, StopRequestsAreFlagsClearedByTheNextStart) {
  run.requestStop();
  {
    const ResyncRunState s = run.snapshot();
    EXPECT_TRUE(s.stopRequested) << "an idle request stays";
  }
  TaskWatch watch;
  bool stoppedAtStart = true;
  StartResync(run, host, "dev1", "Trip", [&, token = watch.Token()](const ResyncProgressFn&, const StopFn& stop) {
    // The request made while idle is gone here, since the start clears it. The one made next does
    // reach stop(), so the runner returns 2 added.
    stoppedAtStart = stop();
    run.requestStop();  // the user presses stop during the run
    return ResyncResult{.Added = stop() ? 2 : 0};
  });
  ASSERT_TRUE(watch.WaitDone());

  EXPECT_FALSE(stoppedAtStart);
  EXPECT_EQ(Named("resyncComplete").front().payload["stopped"], true);
  const ResyncRunState s = run.snapshot();
  EXPECT_TRUE(s.lastStopped);
  // The flag ends with the run; that it was stopped lives on in lastStopped and in the event's
  // payload.
  EXPECT_FALSE(s.stopRequested);
  EXPECT_EQ(s.lastResult.Added, 2);
}

TEST_F(ResyncControlTest, AnExceptionInTheRunnerStillEndsTheRun) {
  TaskWatch watch;
  StartResync(run, host, "dev1", "Trip",
              [token = watch.Token()](const ResyncProgressFn&, const StopFn&) -> ResyncResult {
                throw std::runtime_error("boom");
              });
  // The token is dropped on the exception path too, so the wait ends here as after a normal
  // return.
  ASSERT_TRUE(watch.WaitDone());

  EXPECT_NE(base::TakeLogCapture().find("resync: runner panicked, finalizing anyway: boom"), std::string::npos);
  const auto debug = diag::getDebugLogs();
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
    return line.find("resync: runner panic (state finalized): boom") != std::string::npos;
  }));
  EXPECT_EQ(host.EventNames(), (std::vector<std::string>{"resyncStart", "resyncComplete", "refreshUI"}));
  const ResyncRunState s = run.snapshot();
  EXPECT_FALSE(s.running);
  // The runner had no result to give, so an empty one is recorded and the run still counts as
  // completed.
  EXPECT_EQ(s.lastResult, ResyncResult{});
  EXPECT_TRUE(s.everCompleted);
}

TEST_F(ResyncControlTest, AnExceptionInABlockingRunEndsItsStateThenReachesTheCaller) {
  host.throwOnDrive = true;  // the Camera Roll asks for the Drive status during set-up
  // A blocking run has a caller to tell, so the exception is passed on, but after the state is
  // closed and the final events are sent.
  EXPECT_THROW(ResyncFolderBlocking(run, host, "dev1", std::string(kDefaultAlbum)), std::runtime_error);

  EXPECT_EQ(host.EventNames(), (std::vector<std::string>{"resyncStart", "resyncComplete", "refreshUI"}));
  const ResyncRunState s = run.snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.activeRuns, 0);
}

TEST_F(ResyncControlTest, OverlappingRunsStayRunningUntilTheLastEnds) {
  TaskWatch watch;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  StartResync(run, host, "dev1", "Trip", [&, token = watch.Token()](const ResyncProgressFn& progress, const StopFn&) {
    progress(0, 1, "");
    gate.wait();
    return ResyncResult{};
  });
  // Makes sure Trip's run is counted before the blocking one joins it.
  ASSERT_TRUE(host.WaitFor("resyncProgress"));

  // The folder scan's blocking entry neither waits for nor tests the running one.
  resyncFolderBlockingWithOptions(run, host, "dev1", "Other", true);
  // Two runs were active and one has ended, so the state stays running and keeps a phase until
  // Trip's run ends as well.
  EXPECT_TRUE(run.progress().running);
  {
    const ResyncRunState s = run.snapshot();
    EXPECT_EQ(s.lastFolder, "Other");
    EXPECT_FALSE(s.phase.empty());
  }

  release.set_value();
  ASSERT_TRUE(watch.WaitDone());
  EXPECT_FALSE(run.progress().running);
  const ResyncRunState s = run.snapshot();
  EXPECT_EQ(s.phase, "");
  // lastFolder follows the order of ending, not of starting: Other ended first, then Trip.
  EXPECT_EQ(s.lastFolder, "Trip");
}

TEST_F(ResyncControlTest, AlbumLookupFailures) {
  FakeHost noManager;
  EXPECT_EQ(ResyncFolder(run, noManager, "dev1", "Trip").error().message(), "device manager not available");
  EXPECT_EQ(ResyncFolder(run, host, "dev1", "Nope").error().message(), "folder \"Nope\" not found for device");
  EXPECT_EQ(ResyncFolder(run, host, "a/b", "default").error().message(), "device \"a/b\" not found");
  // The blocking entry has no error to return, so a failed lookup gives an empty result. The
  // lookup comes before the start, hence no events at all.
  EXPECT_EQ(ResyncFolderBlocking(run, noManager, "dev1", "Trip"), ResyncResult{});
  EXPECT_EQ(ResyncFolderBlocking(run, host, "dev1", "Nope"), ResyncResult{});
  EXPECT_TRUE(host.Events().empty());
  EXPECT_TRUE(noManager.Events().empty());
}

TEST_F(ResyncControlTest, AMemoryAlbumWhoseSourceIsGoneIsRefused) {
  Installed<FakeAlbums> albums(std::make_shared<FakeAlbums>());
  albums->sourceMissing = true;
  // Both answers are needed to describe the case: the source is gone, yet the album has rows that
  // a scan of nothing would put at risk.
  albums->indexedRows = true;
  fs::create_directories(AlbumDir("Mem"));

  EXPECT_EQ(ResyncFolder(run, host, "dev1", "Mem").error().message(),
            "memory album source folder is missing; use Relocate source folder before re-sync");
  EXPECT_EQ(ResyncFolderCatalogBlocking(run, host, "dev1", "Mem"), ResyncResult{});

  EXPECT_TRUE(host.Events().empty());
  EXPECT_NE(base::TakeLogCapture().find("resync: skipped memory album with missing source device=\"dev1\" "
                                        "folder=\"Mem\" managed=\"" +
                                        AlbumDir("Mem") + "\""),
            std::string::npos);
  // The refusal comes before the state is claimed, so no folder was entered.
  const ResyncRunState s = run.snapshot();
  EXPECT_EQ(s.folder, "");
}

TEST_F(ResyncControlTest, AMemoryAlbumIsScannedInItsSourceFolder) {
  Installed<FakeAlbums> albums(std::make_shared<FakeAlbums>());
  albums->source = tmp / "source";
  WriteAll(albums->source + "/a.jpg", Jpeg(9));

  ResyncResult r = ResyncFolderCatalogBlocking(run, host, "dev1", "Trip");

  EXPECT_EQ(r.Added, 1);
  // Thumbnails and rows go to the managed album folder, while the photo stays in its source and is
  // not copied.
  EXPECT_TRUE(fs::exists(AlbumDir("Trip") + "/.thumbnails/a.jpg.thumb"));
  auto sub = mgr.GetSubfolder("dev1", "Trip").value();
  EXPECT_TRUE(sub->DB->ExistsByFilename("a.jpg").value());
  EXPECT_FALSE(fs::exists(AlbumDir("Trip") + "/a.jpg"));
}

TEST_F(ResyncControlTest, AnAlbumRunStartsItsDriveSyncButACameraRollRunDoesNot) {
  Installed<FakeDrive> drive(std::make_shared<FakeDrive>());
  host.drive = true;

  ResyncFolderCatalogBlocking(run, host, "dev1", "Trip");
  ResyncFolderCatalogBlocking(run, host, "dev1", std::string(kDefaultAlbum));

  // Both runs had Drive switched on, yet the list holds the album's sync alone.
  EXPECT_EQ(drive->folderSyncs, std::vector<std::string>{"dev1/Trip"});
}

TEST_F(ResyncControlTest, ProgressTakesATrimmedPhaseWord) {
  ASSERT_TRUE(run.beginIfIdle("dev1", "Trip"));
  ASSERT_EQ(run.snapshot().phase, "thumbnails");
  run.setProgress(host, 1, 4, "  video \t");
  EXPECT_EQ(run.snapshot().phase, "video");
  // A phase of blanks keeps the last word but still updates the counts, so progress can be
  // reported without naming the phase again.
  run.setProgress(host, 2, 4, "   ");
  EXPECT_EQ(run.snapshot().phase, "video");
  EXPECT_EQ(run.snapshot().done, 2);
  EXPECT_EQ(host.Events().back().payload["phase"], "video");
}

// The run state alone: the background entry is refused while any run is under way, and a
// stop request reaches every run under way and ends with the last of them.
TEST(ResyncRunTest, OverlappingRunsShareOneStopRequest) {
  ResyncRun run;
  run.beginAlongside("dev1", "Trip");
  EXPECT_FALSE(run.beginIfIdle("dev1", "Other"));
  // Unlike beginIfIdle, this joins the run under way: two runs are active and the state names the
  // newer folder.
  run.beginAlongside("dev1", "Other");
  run.requestStop();

  // One of two runs ends: its folder and result are recorded at once, while the running flag, the
  // folder and the stop request stay for the other.
  EXPECT_TRUE(run.end("Trip", ResyncResult{.Added = 1}));
  ResyncRunState s = run.snapshot();
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.stopRequested) << "the other run is still asked to stop";
  EXPECT_EQ(s.folder, "Other");
  EXPECT_EQ(s.lastFolder, "Trip");
  EXPECT_EQ(s.lastResult.Added, 1);

  EXPECT_TRUE(run.end("Other", ResyncResult{.Removed = 2}));
  s = run.snapshot();
  EXPECT_FALSE(s.running);
  // Cleared when the count falls from 1 to 0; clearing it at the first end would have let the
  // second run carry on.
  EXPECT_FALSE(s.stopRequested);
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.activeRuns, 0);
  EXPECT_EQ(s.lastResult.Removed, 2);
  // Without a run there is no phase to report, which is told apart from a phase by an empty
  // optional.
  EXPECT_EQ(run.runningPhase(), std::nullopt);

  EXPECT_TRUE(run.beginIfIdle("dev1", "Trip"));
  EXPECT_EQ(run.runningPhase(), "thumbnails");
  EXPECT_EQ(run.snapshot().lastResult, ResyncResult{}) << "a background start clears the last result";
}

}  // namespace
}  // namespace tolvo::app::media
