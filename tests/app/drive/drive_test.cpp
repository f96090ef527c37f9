/*
 * Runs AppDrive against a fake Google server and a recording window, from sign-in through Camera
 * Roll and album syncs to sign-out. The fixture queues the background tasks App starts instead of
 * running them, so a test can look at the state between the start of a sync and its work, then run
 * the task by name on its own thread. Results are read back from the fake's folders, App's status
 * and the window's events. The Drive options and the installed DriveSync outlive a single test, so
 * teardown resets them, and the last test resets the options itself.
 */
#include "app/drive/drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/bindings.h"
#include "app/core/device_status.h"
#include "app/core/fakes.h"
#include "app/seams/drive.h"
#include "base/files.h"
#include "base/log.h"
#include "drive/drive.h"
#include "drive/drive_fixture.h"
#include "drive/fullres.h"
#include "drive/sync.h"

namespace tolvo::app::drive {
namespace {

namespace fs = std::filesystem;
namespace gd = ::tolvo::drive;
using core::testing::FakeShell;
using gd::testing::FakeGoogle;

// Serves as device id, as folder name under basePath() and as the name of the phone's folder on
// Drive. The JSON calls in the bindings test spell the same id out, so a change here must be made
// there too.
constexpr const char* kPhone = "phone-1";

// A real App with a recording window, Drive pointed at a fake Google, and a task starter
// that keeps the named tasks until the test runs them.
class AppDriveTest : public core::testing::AppTest {
 protected:
  // The client file and the Drive options are in place before App and AppDrive are built.
  void SetUp() override {
    fs::create_directories(configDir());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything can read it.
    std::ofstream(fs::path(configDir()) / "drive_client.json") << google_.ClientConfigJSON();
    gd::Options o;
    o.configDir = configDir();
    o.apiBase = google_.apiBase();
    o.uploadBase = google_.uploadBase();
    o.callbackPort = gd::testing::FreePort();
    o.allowLoopbackHTTP = true;
    // Plays the user at the consent page: a 302 means consent was given, and fetching its location
    // follows the redirect as a browser would. Both fetches happen inside this call. Another
    // status is handed back as a failure to open the browser.
    o.openBrowser = [](const std::string& url) {
      gd::testing::Page consent = gd::testing::Fetch(url);
      if (consent.status != 302) return base::Status(base::Fail("consent page answered"));
      gd::testing::Fetch(consent.location);
      return base::Status{};
    };
    gd::Configure(o);
    // Capture starts before App is built, so TearDown also searches what is logged during
    // construction.
    base::SetLogCapture(true);
    // Keeps the task instead of running it. The lock is needed because tests of this fixture may
    // have a watcher thread alive beside the test thread.
    app_ = MakeApp(core::AppOptions{.startTask = [this](std::string name, std::function<void()> fn) {
      std::lock_guard lock(mu_);
      tasks_.emplace_back(std::move(name), std::move(fn));
    }});
    drive_ = std::make_shared<AppDrive>(*app_);
    seams::Install(drive_);
  }
  // Takes the seam away first, then reads the log while capture is still on. The search for
  // secrets runs after each test of the fixture, so a new test gets that check without asking for
  // it.
  void TearDown() override {
    seams::Install(std::shared_ptr<seams::DriveSync>());
    const std::string log = base::TakeLogCapture();
    base::SetLogCapture(false);
    for (const auto& secret : google_.AllSecrets()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
    }
    gd::Configure({});
  }

  // Gives App the recording window. ConnectGoogleDrive fails without one, so tests that sign in
  // through it must call this first.
  void AttachWindow() { app_->startup(shell_); }
  // The names of the tasks started so far.
  std::vector<std::string> TaskNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& t : tasks_) names.push_back(t.first);
    return names;
  }
  // Runs (and drops) the started tasks of that name.
  void RunTasks(const std::string& name) {
    // The tasks are moved out under the lock and run after it is released. A task that starts
    // another one would otherwise lock mu_ twice on the same thread; such a new task waits for the
    // next call.
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      // Takes matching tasks in the order they were started. With sync, watcher, sync queued,
      // asking for sync runs the first and third and leaves the watcher. erase already returns the
      // next element, so the iterator advances only in the other branch.
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->first == name) {
          run.push_back(std::move(it->second));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : run) fn();
  }

  // Writes the token file directly and so bypasses ConnectGoogleDrive: no consent page is asked
  // and no sync or watcher task is queued. The expiry lies an hour ahead, so the token is still
  // current while the test runs.
  void SignIn(const std::string& device) {
    gd::Token t;
    t.accessToken = google_.IssueAccessToken();
    t.tokenType = "Bearer";
    t.refreshToken = google_.IssueRefreshToken();
    t.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    ASSERT_TRUE(gd::saveToken(gd::TokenPathForDevice(device), t));
  }
  // Camera Roll thumbnails lie directly under the phone's folder, while an album's lie under
  // Albums and the album's name.
  std::string CameraRollThumbs() { return (fs::path(basePath()) / kPhone / ".thumbnails").string(); }
  std::string AlbumThumbs(const std::string& album) {
    return (fs::path(basePath()) / kPhone / "Albums" / album / ".thumbnails").string();
  }
  // A hex escape in a C++ string takes in every hex digit that follows it, so text placed right
  // after the last \xFF must not begin with 0-9 or a-f. The t of thumb ends the escape.
  static void WriteThumb(const std::string& dir, const std::string& name, const std::string& bytes = "\xFF\xD8\xFFthumb") {
    fs::create_directories(dir);
    std::ofstream(fs::path(dir) / name, std::ios::binary) << bytes;
  }
  // The id of the phone's Drive folder, "" when it is not there.
  std::string PhoneFolder() {
    auto roots = google_.FoldersNamed(gd::rootFolderName(), "");
    if (roots.empty()) return "";
    auto phone = google_.FoldersNamed(kPhone, roots[0].id);
    return phone.empty() ? "" : phone[0].id;
  }
  int Count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }

  // Declared before app_ and drive_, and therefore destroyed after them, so the server is still
  // there while they shut down.
  FakeGoogle google_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::unique_ptr<core::App> app_;
  std::shared_ptr<AppDrive> drive_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::function<void()>>> tasks_;
};

// SignIn has written a current token, yet the missing window decides: the call fails with deadline
// exceeded, the status stays Not Connected, and the zero auth count shows that the consent page
// was not reached.
TEST_F(AppDriveTest, WithoutAWindowSignInFailsAtOnceAndTheStatusIsNotConnected) {
  SignIn(kPhone);
  auto st = drive_->ConnectGoogleDrive(kPhone);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(drive_->GetDriveStatus(kPhone), "Not Connected");
  EXPECT_EQ(google_.Count("auth"), 0);
}

TEST_F(AppDriveTest, SignInStartsOneCameraRollSyncAndSignOutLeavesNoTokenFile) {
  AttachWindow();
  google_.SetEmail("user@example.com");
  WriteThumb(CameraRollThumbs(), "a.jpg.thumb");
  ASSERT_TRUE(drive_->ConnectGoogleDrive(kPhone));
  EXPECT_TRUE(fs::exists(gd::TokenPathForDevice(kPhone)));
  // The sync is queued but has not run, because the fixture holds it back until RunTasks.
  EXPECT_EQ(Count(TaskNames(), kThumbnailSyncTask), 1);
  EXPECT_EQ(drive_->GetDriveStatus(kPhone), "Connected (user@example.com)");

  // While the slot names the phone, a second start does nothing.
  app_->driveThumbnailSync().setDeviceForTest(kPhone);
  // The slot set by hand stands for a running sync, so the second start must return without a
  // single Drive request. The comparison is with the count before it, as sign-in may already have
  // made some.
  const int before = google_.TotalDriveRequests();
  drive_->startDriveThumbnailSync(kPhone);
  EXPECT_EQ(google_.TotalDriveRequests(), before);
  EXPECT_EQ(app_->updateBusyReason(), "Drive thumbnail sync in progress");
  // Undoes the hand-set slot before the queued sync runs, so that sync does not meet a phone that
  // seems busy.
  app_->driveThumbnailSync().setDeviceForTest("");

  RunTasks(kThumbnailSyncTask);
  EXPECT_EQ(google_.ChildNames(PhoneFolder()), std::vector<std::string>{"a.jpg.thumb"});
  // The slot must be free again after the run, or later syncs of the phone would be turned away
  // like the second start above.
  EXPECT_EQ(drive_->driveThumbnailSyncDevice(), "");
  EXPECT_FALSE(drive_->GetDriveFolderLink(kPhone).empty());
  // The pair is done, then total. One local thumbnail gives 1 of 1.
  EXPECT_EQ(drive_->GetDriveSyncProgress(kPhone), (std::pair<int64_t, int64_t>{1, 1}));
  auto names = shell_->EventNames();
  EXPECT_EQ(Count(names, "driveSyncComplete"), 1);
  // Completion is reported exactly once, while the number of progress events is left open.
  EXPECT_GE(Count(names, "driveSyncProgress"), 1);

  // Sign-out has to undo both sides: the local token and remembered link, and the phone's folder
  // on the fake Drive. The refresh must be the last event, so the window redraws from the cleared
  // state.
  ASSERT_TRUE(drive_->DisconnectGoogleDrive(kPhone));
  EXPECT_FALSE(fs::exists(gd::TokenPathForDevice(kPhone)));
  EXPECT_EQ(drive_->GetDriveFolderLink(kPhone), "");
  EXPECT_EQ(PhoneFolder(), "");
  EXPECT_EQ(shell_->EventNames().back(), "refreshUI");
  EXPECT_EQ(drive_->GetDriveStatus(kPhone), "Not Connected");
}

TEST_F(AppDriveTest, DisconnectOfAPhoneNeverSignedInForgetsItsStateAndRefreshes) {
  AttachWindow();
  // Plants state without any token, so only the local clean-up can make it go away.
  app_->driveStates().setStateForTest(kPhone, core::deviceDriveState{.folderLink = "l", .syncDone = 2, .syncTotal = 3});
  ASSERT_TRUE(drive_->DisconnectGoogleDrive(kPhone));
  EXPECT_FALSE(app_->driveStates().get(kPhone).has_value());
  EXPECT_EQ(shell_->EventNames().back(), "refreshUI");
  // With no token there is nothing to delete on Drive, so sign-out must succeed without asking it.
  EXPECT_EQ(google_.TotalDriveRequests(), 0);
}

TEST_F(AppDriveTest, ResyncDriveThumbnailsIsTwoWayAndReturnsTheTokenError) {
  AttachWindow();
  // No token file exists yet, so the call returns the token error itself rather than starting a
  // background task.
  auto st = drive_->ResyncDriveThumbnails(kPhone);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("no valid token: ")) << st.error().message();

  SignIn(kPhone);
  WriteThumb(CameraRollThumbs(), "keep.jpg.thumb");
  // The first run uploads the local thumbnail and creates the phone's folder, whose id the next
  // step needs.
  ASSERT_TRUE(drive_->ResyncDriveThumbnails(kPhone));
  const std::string folder = PhoneFolder();
  // This file has no local counterpart. An upload-only sync would leave two files in the folder;
  // the second run must delete this one and keep keep.jpg.thumb.
  google_.AddFile("orphan.jpg.thumb", folder);
  ASSERT_TRUE(drive_->ResyncDriveThumbnails(kPhone));
  EXPECT_EQ(google_.ChildNames(folder), std::vector<std::string>{"keep.jpg.thumb"});
}

TEST_F(AppDriveTest, AlbumSyncStartsOnceShowsItsStateAndMarksTheAlbum) {
  AttachWindow();
  SignIn(kPhone);
  WriteThumb(AlbumThumbs("A"), "x.jpg.thumb");
  // B gets a thumbnail folder as well, so a missing folder cannot be the reason that it is not
  // synced.
  fs::create_directories(AlbumThumbs("B"));

  ASSERT_TRUE(drive_->StartDriveSyncForFolder(kPhone, "A"));
  ASSERT_TRUE(drive_->StartDriveSyncForFolder(kPhone, "B"));  // dropped: A runs
  // A dropped start still returns success, so the count of queued tasks is what shows that B was
  // not started.
  EXPECT_EQ(Count(TaskNames(), kFolderSyncTask), 1);
  EXPECT_EQ(app_->updateBusyReason(), "Drive folder sync in progress");
  base::Json snap = app_->GetStatus(kPhone);
  EXPECT_EQ(snap["driveFolderSyncRunning"], true);
  EXPECT_EQ(snap["driveFolderSyncDeviceId"], kPhone);
  EXPECT_EQ(snap["driveFolderSyncFolder"], "A");

  // The Camera Roll's background sync runs too: the album sync is named first.
  ASSERT_TRUE(app_->driveThumbnailSync().claim(kPhone));
  app_->driveStates().setProgress(kPhone, 3, 8);
  EXPECT_EQ(app_->updateBusyReason(), "Drive folder sync in progress");
  snap = app_->GetStatus(kPhone);
  EXPECT_EQ(snap["driveSyncDone"], 3);
  EXPECT_EQ(snap["driveSyncTotal"], 8);

  RunTasks(kFolderSyncTask);
  // Once the album sync is over, the still claimed Camera Roll slot becomes the reason.
  EXPECT_EQ(app_->updateBusyReason(), "Drive thumbnail sync in progress");
  app_->driveThumbnailSync().release(kPhone);
  EXPECT_TRUE(drive_->IsDriveFolderSyncCompleted(kPhone, "A"));
  // B's start was dropped, not postponed: the end of A's sync must not mark it.
  EXPECT_FALSE(drive_->IsDriveFolderSyncCompleted(kPhone, "B"));
  auto albums = google_.FoldersNamed("A", PhoneFolder());
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(google_.ChildNames(albums[0].id), std::vector<std::string>{"x.jpg.thumb"});
  snap = app_->GetStatus(kPhone);
  EXPECT_EQ(snap["driveFolderSyncRunning"], false);
  EXPECT_EQ(snap["driveFolderSyncFolder"], "");
  // An album sync also fills in the phone's folder link, though no Camera Roll sync ran here.
  EXPECT_FALSE(snap["driveFolderLink"].get<std::string>().empty());
  auto names = shell_->EventNames();
  EXPECT_EQ(Count(names, "driveFolderSyncComplete"), 1);
  EXPECT_GE(Count(names, "driveFolderSyncProgress"), 1);
  EXPECT_EQ(names.back(), "refreshUI");
  EXPECT_EQ(app_->updateBusyReason(), "");
}

TEST_F(AppDriveTest, AStopBeforeTheStartIsClearedAndAStoppedSyncIsNotMarked) {
  AttachWindow();
  SignIn(kPhone);
  WriteThumb(AlbumThumbs("A"), "x.jpg.thumb");

  // No sync is running, so this only leaves a stop request behind. The next start must clear it;
  // otherwise A's sync would stop at once and the album would stay unmarked.
  drive_->StopDriveSyncForFolder();
  EXPECT_TRUE(app_->driveFolderSync().stopRequested());
  ASSERT_TRUE(drive_->StartDriveSyncForFolder(kPhone, "A"));
  RunTasks(kFolderSyncTask);
  EXPECT_TRUE(drive_->IsDriveFolderSyncCompleted(kPhone, "A"));

  WriteThumb(AlbumThumbs("S"), "y.jpg.thumb");
  ASSERT_TRUE(drive_->StartDriveSyncForFolder(kPhone, "S"));
  // This stop falls between the start and the run, after the start has cleared old requests, so
  // the task meets it when it runs.
  drive_->StopDriveSyncForFolder();
  RunTasks(kFolderSyncTask);
  EXPECT_FALSE(drive_->IsDriveFolderSyncCompleted(kPhone, "S"));
  auto names = shell_->EventNames();
  // One event for A and one for S: a stopped sync still reports its end, so the window does not
  // wait for it. Only the completed mark tells the two apart.
  EXPECT_EQ(Count(names, "driveFolderSyncComplete"), 2);
  EXPECT_EQ(names.back(), "refreshUI");
  EXPECT_FALSE(app_->driveFolderSync().running());
}

TEST_F(AppDriveTest, AlbumSyncErrorsClearTheJob) {
  AttachWindow();
  struct Case {
    bool signedIn;
    std::string album;
    std::string error;
  };
  // The order of the cases matters, because SignIn leaves a token file behind and the signed-out
  // case must run before it. The calls return the sync's own error, so no queued task is involved.
  for (const Case& c : {Case{false, "A", "no valid token: "}, Case{true, "Missing", "folder \"Missing\" not found for device"}}) {
    if (c.signedIn) SignIn(kPhone);
    auto st = drive_->ResyncDriveThumbnailsForFolder(kPhone, c.album);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    // A job left running after an error would make later album starts drop out, as B's did above.
    EXPECT_FALSE(app_->driveFolderSync().running());
  }
}

TEST_F(AppDriveTest, SingleThumbnails) {
  AttachWindow();
  SignIn(kPhone);

  // No local thumbnail: false before any Drive request.
  EXPECT_FALSE(drive_->AddThumbnailToDrive(kPhone, "none.jpg"));
  EXPECT_EQ(google_.TotalDriveRequests(), 0);

  WriteThumb(CameraRollThumbs(), "a.jpg.thumb", "\xFF\xD8\xFFold");
  EXPECT_TRUE(drive_->AddThumbnailToDrive(kPhone, "a.jpg"));
  EXPECT_EQ(shell_->EventNames().back(), "refreshUI");
  // Remembered after the first upload, so the repeated call can be shown to add no event.
  const size_t events = shell_->Events().size();
  // Already on Drive: true, nothing uploaded and no refresh.
  const int uploads = google_.Count("upload");
  EXPECT_TRUE(drive_->AddThumbnailToDrive(kPhone, "a.jpg"));
  EXPECT_EQ(google_.Count("upload"), uploads);
  EXPECT_EQ(shell_->Events().size(), events);

  // A repair: the old thumbnail goes before the new one is uploaded.
  WriteThumb(CameraRollThumbs(), "a.jpg.thumb", "\xFF\xD8\xFFnew");
  // The removal is what makes the repair work: the name is already on Drive, and as shown above
  // the add would then upload nothing and leave the old bytes.
  drive_->RemoveThumbnailFromDrive(kPhone, "a.jpg");
  EXPECT_TRUE(drive_->AddThumbnailToDrive(kPhone, "a.jpg"));
  auto files = google_.Children(PhoneFolder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content, "\xFF\xD8\xFFnew");

  // Removing from an album never synced makes its empty folder and deletes nothing.
  const int deletes = google_.Count("delete");
  drive_->RemoveThumbnailFromDriveForFolder(kPhone, "Never", "b.jpg");
  auto never = google_.FoldersNamed("Never", PhoneFolder());
  ASSERT_EQ(never.size(), 1u);
  EXPECT_TRUE(google_.ChildNames(never[0].id).empty());
  EXPECT_EQ(google_.Count("delete"), deletes);

  // An album's single thumbnail goes into the album's folder.
  WriteThumb(AlbumThumbs("Trip"), "t.jpg.thumb");
  drive_->AddThumbnailToDriveForFolder(kPhone, "Trip", "t.jpg");
  auto trip = google_.FoldersNamed("Trip", PhoneFolder());
  ASSERT_EQ(trip.size(), 1u);
  EXPECT_EQ(google_.ChildNames(trip[0].id), std::vector<std::string>{"t.jpg.thumb"});
}

// Waits (briefly, in real time) until cond holds; false after about ten seconds.
bool Eventually(const std::function<bool()>& cond) {
  // 2000 tries with 5 ms between them make about ten seconds. The condition is checked once more
  // after the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Runs the real watcher loop with its waiting replaced, while the other tests leave the queued
// watcher unrun.
TEST_F(AppDriveTest, OneWatcherPerPhoneServesRequestsAndEndsAtSignOut) {
  // The watcher reaches these locals by reference through the options, so the test must not return
  // while it still runs. The wait for ended at the bottom takes care of that.
  core::DeviceStatusBook book(*app_);
  std::mutex mu;
  std::set<std::thread::id> watcherThreads;
  std::atomic<int> ended{0};
  AppDriveOptions options;
  options.fileReceivedForRequest = [&book](const std::string& id, const std::string& file, const std::string& saved) {
    book.FileReceivedForRequest(id, file, saved);
  };
  // Each interval passes at once; the watcher ends when its context does.
  options.watchTiming.wait = [&](const base::Context& ctx, std::chrono::milliseconds) {
    {
      std::lock_guard lock(mu);
      watcherThreads.insert(std::this_thread::get_id());
    }
    // WaitFor is true when the context has ended, and returning true passes that on to the watcher
    // loop. Otherwise 2 ms stand in for the real interval, which keeps the loop quick without
    // spinning.
    if (ctx.WaitFor(std::chrono::milliseconds(2))) {
      ++ended;
      return true;
    }
    return false;
  };
  // Replaces the AppDrive from SetUp, since the options are taken at construction. It is installed
  // again so the seam and the test use the same object.
  drive_ = std::make_shared<AppDrive>(*app_, options);
  seams::Install(drive_);
  AttachWindow();

  ASSERT_TRUE(drive_->ConnectGoogleDrive(kPhone));
  EXPECT_EQ(Count(TaskNames(), kFullresWatcherTask), 1);
  // The request folder as the phone made it, before the watcher looks for it.
  auto svc = gd::NewSyncService(base::Context::Background(), kPhone);
  ASSERT_TRUE(svc);
  auto requests = svc->ensureTolvoRequestsFolder(base::Context::Background());
  ASSERT_TRUE(requests);
  RunTasks(kFullresWatcherTask);
  // The task has returned and the watcher still runs, so its loop does not depend on the thread
  // that ran the task.
  EXPECT_TRUE(drive_->fullresWatcherRunning(kPhone));
  drive_->startDriveFullresWatcher(kPhone);  // already runs: nothing more

  // The full-size photo that the request names must exist locally before the request appears,
  // because the watcher may pick the request up at any moment.
  fs::create_directories(fs::path(basePath()) / kPhone);
  std::ofstream(fs::path(basePath()) / kPhone / "IMG_1.jpg") << "photo";
  google_.AddFile("request_1.json", *requests, gd::encodeFullresRequest({"IMG_1.jpg", "t", "pending", ""}));
  ASSERT_TRUE(Eventually([&] { return app_->GetStatus(kPhone)["status"] == "Uploading to drive upon request"; }));
  base::Json snap = app_->GetStatus(kPhone);
  EXPECT_EQ(snap["lastFile"], "IMG_1.jpg");
  EXPECT_EQ(snap["lastFileSaved"], "IMG_1.jpg");
  {
    std::lock_guard lock(mu);
    // The second start above would add another thread id here if it had begun a second loop.
    EXPECT_EQ(watcherThreads.size(), 1u);
  }

  ASSERT_TRUE(drive_->DisconnectGoogleDrive(kPhone));
  EXPECT_FALSE(drive_->fullresWatcherRunning(kPhone));
  // The watcher counts as stopped as soon as sign-out returns, but its thread may still be inside
  // a wait, hence the polling. Exactly one end also confirms that there was one watcher.
  ASSERT_TRUE(Eventually([&] { return ended.load() == 1; }));
  EXPECT_FALSE(fs::exists(gd::TokenPathForDevice(kPhone)));
}

TEST_F(AppDriveTest, TheOperationsAreBoundUnderTheirNames) {
  core::Bindings b;
  RegisterDriveOperations(b, drive_);
  // The names are compared in order, and the list is alphabetical, so a new operation has to be
  // put in its sorted place.
  EXPECT_EQ(b.Names(), (std::vector<std::string>{
                           "AddThumbnailToDrive", "AddThumbnailToDriveForFolder", "ConnectGoogleDrive",
                           "DisconnectGoogleDrive", "GetDriveFolderLink", "GetDriveStatus", "GetDriveSyncProgress",
                           "IsDriveFolderSyncCompleted", "RemoveThumbnailFromDrive",
                           "RemoveThumbnailFromDriveForFolder", "ResyncDriveThumbnails",
                           "ResyncDriveThumbnailsForFolder", "StartDriveSyncForFolder", "StopDriveSyncForFolder"}));
  app_->driveStates().setProgress(kPhone, 4, 9);
  auto progress = b.CallJSON("GetDriveSyncProgress", "[\"phone-1\"]");
  ASSERT_TRUE(progress);
  // A pair crosses the JSON boundary as an array, done before total.
  EXPECT_EQ(*progress, "[4,9]");
  auto status = b.CallJSON("GetDriveStatus", "[\"phone-1\"]");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "\"Not Connected\"");
}

// Checks the path from the stored settings file to the Drive options, without an App. loadStatus
// has to succeed first, since the addresses come from the file.
TEST(ConfigureDriveTest, TakesTheStoredAddressesAndTheConfigurationFolder) {
  testutil::TempDir dir;
  std::ofstream(dir / "base_path.json")
      << R"({"driveApiUrl":"https://drive.example/api","driveUploadUrl":"https://drive.example/up"})";
  config::Settings settings(dir.path());
  ASSERT_TRUE(settings.loadStatus());
  ConfigureDrive(settings, dir.path());
  gd::Options o = gd::CurrentOptions();
  EXPECT_EQ(o.configDir, dir.path());
  EXPECT_EQ(o.apiBase, "https://drive.example/api");
  EXPECT_EQ(o.uploadBase, "https://drive.example/up");
  // Puts the default options back, as there is no fixture here to do it.
  gd::Configure({});
}

}  // namespace
}  // namespace tolvo::app::drive
