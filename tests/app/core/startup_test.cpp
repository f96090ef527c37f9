// The start-up hook's order, with every subsystem behind its seam replaced by a recorder and
// every task run at once where it is started.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "app/seams/albums.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/search.h"
#include "base/paths.h"
#include "config/config.h"
#include "devices/devices.h"
#include "fakes.h"

namespace tolvo::app::core {
namespace {

using testing::CallLog;
using testing::FakeShell;

// Writes the album calls into the shared log. It has to be installed before MakeApp, because
// loadDeleteTombstones is already expected while NewApp runs, before startup is called.
class RecordingAlbums : public seams::AlbumManagement {
 public:
  explicit RecordingAlbums(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void repairAlbumHierarchyForDevice(const std::string& id) override { log_->Add("repairAlbumHierarchy:" + id); }
  void loadDeleteTombstones() override { log_->Add("loadDeleteTombstones"); }
  void retryDeleteTombstones() override { log_->Add("retryDeleteTombstones"); }

 private:
  std::shared_ptr<CallLog> log_;
};

// Answers the model file question with a flag fixed at construction, so a test picks the branch
// through InstallRecorders while the log shows which calls followed.
class RecordingFaces : public seams::FaceIndexing {
 public:
  RecordingFaces(std::shared_ptr<CallLog> log, bool modelFile) : log_(std::move(log)), modelFile_(modelFile) {}
  bool ModelFileExists(const std::string& dir) override {
    // Only the last part of the path is logged, because the folder lies in a temporary directory
    // whose full path an expected list could not spell out. The test's tools folder thus shows up
    // as "ModelFileExists:bin".
    log_->Add("ModelFileExists:" + base::BaseName(dir));
    return modelFile_;
  }
  base::Status EnsureModel(const std::string&) override {
    log_->Add("EnsureModel");
    return {};
  }
  base::Status EnsureRuntimeExtracted() override {
    log_->Add("EnsureRuntimeExtracted");
    return {};
  }

 private:
  std::shared_ptr<CallLog> log_;
  bool modelFile_;
};

class RecordingSearch : public seams::AISearch {
 public:
  RecordingSearch(std::shared_ptr<CallLog> log, bool embedded) : log_(std::move(log)), embedded_(embedded) {}
  // Leaves no log entry, so the expected lists show only its effect: true leads to EnsureExtracted
  // and EnsureTextExtracted, false to EnsureRuntimeExtracted on the faces seam.
  bool DefaultModelsEmbedded() override { return embedded_; }
  base::Status EnsureExtracted() override {
    log_->Add("EnsureExtracted");
    return {};
  }
  base::Result<seams::ExtractedTextModel> EnsureTextExtracted() override {
    log_->Add("EnsureTextExtracted");
    return seams::ExtractedTextModel{};
  }

 private:
  std::shared_ptr<CallLog> log_;
  bool embedded_;
};

// Signed in only for the phones named.
class RecordingDrive : public seams::DriveSync {
 public:
  RecordingDrive(std::shared_ptr<CallLog> log, std::string signedIn)
      : log_(std::move(log)), signedIn_(std::move(signedIn)) {}
  seams::DriveLinkState GetStatus(const base::Context&, const std::string& id) override {
    // Logged before the id is compared, so a phone that is not signed in shows up too. The entry
    // also lets a test tell a new request from a stored link state.
    log_->Add("driveStatus:" + id);
    if (id == signedIn_) return {"Connected (me@example.com)"};
    return {};
  }
  void startDriveFullresWatcher(const std::string& id) override { log_->Add("fullresWatcher:" + id); }

 private:
  std::shared_ptr<CallLog> log_;
  std::string signedIn_;
};

// Registers two phones and shares one log between the recorders, the task starter, the hooks and
// the shell, so calls from all of them form a single sequence that a test can compare as a whole.
class StartupTest : public testing::AppTest {
 protected:
  StartupTest() {
    devices_.RegisterOrTouch("phone-a", "Pixel");
    devices_.RegisterOrTouch("phone-b", "iPhone");
  }
  // Installed seams are not owned by the fixture, so they are replaced with empty pointers here;
  // otherwise a later test would still reach these recorders. The type of each empty pointer
  // selects the seam to clear.
  ~StartupTest() override {
    seams::Install(std::shared_ptr<seams::AlbumManagement>());
    seams::Install(std::shared_ptr<seams::FaceIndexing>());
    seams::Install(std::shared_ptr<seams::AISearch>());
    seams::Install(std::shared_ptr<seams::DriveSync>());
  }

  // Call this before MakeApp. The casts hand Install a pointer of the interface type, which is
  // what selects the seam. Only phone-b is signed in to Drive, so the two phones take different
  // paths in the Drive steps.
  void InstallRecorders(bool modelFile, bool embedded) {
    seams::Install(std::static_pointer_cast<seams::AlbumManagement>(std::make_shared<RecordingAlbums>(log_)));
    seams::Install(std::static_pointer_cast<seams::FaceIndexing>(std::make_shared<RecordingFaces>(log_, modelFile)));
    seams::Install(std::static_pointer_cast<seams::AISearch>(std::make_shared<RecordingSearch>(log_, embedded)));
    seams::Install(std::static_pointer_cast<seams::DriveSync>(std::make_shared<RecordingDrive>(log_, "phone-b")));
  }

  // Tasks run where they are started, so the log shows the order of the steps.
  AppOptions Recording(bool binDirUsable) {
    AppOptions o;
    // The name is logged before the body runs, so whatever a task logs comes after its own "task:"
    // entry and before the next task's. The lambda holds its own reference to the log.
    o.startTask = [log = log_](std::string name, std::function<void()> fn) {
      log->Add("task:" + name);
      fn();
    };
    // The failing variant stands for a tools folder that cannot be made. The path is copied into
    // the lambda, so the callback does not depend on the fixture's members.
    o.binDir = [binDirUsable, dir = dir_ / "bin"]() -> base::Result<std::string> {
      if (!binDirUsable) return base::Fail("mkdir bin: permission denied");
      return dir;
    };
    return o;
  }

  // Sets every hook this suite uses; a test that wants a step left out resets the field to nullptr
  // before passing the hooks on.
  StartupHooks RecordingHooks() {
    return StartupHooks{
        .tray = [log = log_] { log->Add("tray"); },
        .warmModelsOnStartup = [log = log_] { log->Add("warmModels"); },
        .pollForUpdates = [log = log_] { log->Add("pollForUpdates"); },
        .pollForPendingUpdate = [log = log_] { log->Add("pollForPendingUpdate"); },
    };
  }

  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
};

// Compares the whole log, so an extra, missing or moved step fails the test. The shell pumps
// inline, which is why "event:refreshUI" appears inside the repair task; with a waiting pump it
// would be absent until RunPending.
TEST_F(StartupTest, StepsRunInTheirFixedOrder) {
  ASSERT_TRUE(settings_.SetWarmModelsOnStartup(true));
  InstallRecorders(/*modelFile=*/true, /*embedded=*/true);
  auto app = MakeApp(Recording(/*binDirUsable=*/true));
  app->SetStartupHooks(RecordingHooks());
  app->startup(std::make_shared<FakeShell>(/*inlinePump=*/true, log_));

  EXPECT_EQ(log_->Calls(), (std::vector<std::string>{
                               "loadDeleteTombstones",  // NewApp
                               "task:tray.systray",
                               "tray",
                               "task:startup.repairHierarchy",
                               "repairAlbumHierarchy:phone-a",
                               "repairAlbumHierarchy:phone-b",
                               "event:refreshUI",
                               "task:startup.faceModel",
                               "ModelFileExists:bin",
                               "EnsureModel",
                               "task:startup.clipExtract",
                               "EnsureExtracted",
                               "EnsureTextExtracted",
                               "task:startup.warmModels",
                               "warmModels",
                               "task:startup.driveLinks",
                               "driveStatus:phone-a",
                               "driveStatus:phone-b",
                               "task:startup.driveFullresWatcher",
                               "fullresWatcher:phone-b",
                               "task:tombstones.retryDelete",
                               "retryDeleteTombstones",
                               "task:version.poll",
                               "pollForUpdates",
                               "task:update.poll",
                               "pollForPendingUpdate",
                           }));
}

// No tools folder: no face model task. No built-in search model: only the runtime. The
// warm-up setting off and no owners of the tray and the polls: none of those tasks.
TEST_F(StartupTest, OptionalStepsAreLeftOut) {
  // The modelFile value has no effect here: without a tools folder the face model task is not
  // started, so ModelFileExists is not asked.
  InstallRecorders(/*modelFile=*/false, /*embedded=*/false);
  auto app = MakeApp(Recording(/*binDirUsable=*/false));
  // The warm-up hook stays set on purpose. Its task is missing from the list because of the
  // setting alone, not for want of an owner.
  StartupHooks hooks = RecordingHooks();
  hooks.tray = nullptr;
  hooks.pollForUpdates = nullptr;
  hooks.pollForPendingUpdate = nullptr;
  app->SetStartupHooks(hooks);
  app->startup(std::make_shared<FakeShell>(/*inlinePump=*/true, log_));

  EXPECT_EQ(log_->Calls(), (std::vector<std::string>{
                               "loadDeleteTombstones",
                               "task:startup.repairHierarchy",
                               "repairAlbumHierarchy:phone-a",
                               "repairAlbumHierarchy:phone-b",
                               "event:refreshUI",
                               "task:startup.clipExtract",
                               "EnsureRuntimeExtracted",
                               "task:startup.driveLinks",
                               "driveStatus:phone-a",
                               "driveStatus:phone-b",
                               "task:startup.driveFullresWatcher",
                               "fullresWatcher:phone-b",
                               "task:tombstones.retryDelete",
                               "retryDeleteTombstones",
                           }));
}

// The Drive round of the start-up also fills the snapshot's link states.
TEST_F(StartupTest, StartupDriveRoundSeedsTheSnapshot) {
  InstallRecorders(true, true);
  auto app = MakeApp(Recording(true));
  app->startup(std::make_shared<FakeShell>(true, log_));
  // Start-up has already asked Drive for both phones. Another request from GetStatus would add a
  // "driveStatus:phone-b" entry, so an unchanged log size proves that the stored state was used.
  size_t before = log_->Calls().size();
  EXPECT_EQ(app->GetStatus("phone-b")["driveStatus"], "Connected (me@example.com)");
  EXPECT_EQ(log_->Calls().size(), before) << "no second Drive request";
}

}  // namespace
}  // namespace tolvo::app::core
