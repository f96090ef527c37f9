/*
 * Runs the phones' Google Drive work: sign-in and sign-out, thumbnail syncs for the Camera Roll
 * and for single albums, single thumbnail uploads and removals, and the watchers for
 * full-resolution requests. Work on Drive files goes through a sync service made anew for the
 * phone, while links, progress and job claims are kept in state objects owned by App. Background
 * work is started as named App tasks that capture this object, and its results reach the page as
 * events. The watcher map belongs to this class; a phone's old entry must be taken out before a
 * new watcher can start. InstallDriveSync configures Drive first, then puts the object behind the
 * seam.
 */
#include "app/drive/drive.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/paths.h"
#include "devicectx/devicectx.h"
#include "drive/drive.h"
#include "drive/sync.h"

namespace tolvo::app::drive {
namespace {

namespace gd = ::tolvo::drive;

using core::UIEvent;

// Appended to the whole file name, extension included: "a.jpg" is stored locally and on Drive as
// "a.jpg.thumb".
constexpr const char* kThumbSuffix = ".thumb";

// The Camera Roll goes by two names, the empty one and "default". Both mean the phone's top Drive
// folder and not a subfolder of it.
bool IsCameraRoll(const std::string& albumName) { return albumName.empty() || albumName == "default"; }

}  // namespace

AppDrive::AppDrive(core::App& app, AppDriveOptions options) : app_(app), options_(std::move(options)) {}

// Ends the watchers still in the map by cancelling their contexts. The cancel functions are called
// with the lock held, so they must not call back into the watcher methods here.
AppDrive::~AppDrive() {
  std::lock_guard lock(watchersMu_);
  for (auto& [id, cancel] : watchers_) cancel();
}

// The fallback lets syncs and single thumbnails work before a window is attached. Methods that
// must have a window check shellContext() themselves and don't use this.
base::Context AppDrive::context() const {
  if (auto shell = app_.shellContext()) return shell->Lifetime();
  return base::Context::Background();
}

// The Camera Roll's thumbnails lie directly under the phone's folder; those of an album come from
// the ThumbDir of its subfolder record.
std::string AppDrive::cameraRollThumbDir(const std::string& deviceId) const {
  return base::JoinPath(app_.GetBasePath(), deviceId, devicectx::kThumbDirName);
}

// ---- Sign-in and status

seams::DriveLinkState AppDrive::GetStatus(const base::Context& ctx, const std::string& deviceId) {
  // Uses the caller's context, so a time limit set there applies. GetDriveStatus takes the
  // window's lifetime instead and needs no limit from its caller.
  return seams::DriveLinkState{gd::GetStatus(ctx, deviceId)};
}

std::string AppDrive::GetDriveStatus(const std::string& deviceId) {
  auto shell = app_.shellContext();
  if (!shell) return std::string(seams::kDriveNotConnected);
  return gd::GetStatus(shell->Lifetime(), deviceId);
}

base::Status AppDrive::ConnectGoogleDrive(const std::string& deviceId) {
  auto shell = app_.shellContext();
  // Checked before anything is changed: without a window, the stored state and a running watcher
  // stay as they were.
  if (!shell) return base::Fail(base::kErrDeadlineExceeded);
  auto st = gd::Connect(shell->Lifetime(), deviceId);
  if (!st) return st;
  // Reached only after a successful sign-in, so that a failed one does not mark the link state as
  // changed.
  app_.driveLinkChanged(deviceId);
  // The earlier sign-in's watcher ends; the new one runs on the new sign-in.
  endFullresWatcher(deviceId);
  app_.startTask(kThumbnailSyncTask, [this, deviceId] { startDriveThumbnailSync(deviceId); });
  // The start returns at once when the phone already has an entry in watchers_, which is why the
  // old one is ended above and not left to the task. The id is captured by value because the task
  // may run after this method has returned.
  app_.startTask(kFullresWatcherTask, [this, deviceId] { startDriveFullresWatcher(deviceId); });
  return {};
}

base::Status AppDrive::DisconnectGoogleDrive(const std::string& deviceId) {
  // The watcher goes first, so that it is told to stop before its phone's Drive access is taken
  // away.
  endFullresWatcher(deviceId);
  auto st = gd::Disconnect(context(), deviceId);
  // Done whatever Disconnect returned: the local state is forgotten and the page refreshed even on
  // failure, and the error is handed back at the end.
  app_.driveStates().forget(deviceId);
  app_.driveLinkChanged(deviceId);
  app_.EmitUIRefresh();
  return st;
}

// ---- The Camera Roll sync

base::Status AppDrive::syncCameraRoll(const std::string& deviceId) {
  const base::Context ctx = context();
  // This body takes no claim of its own. The background start claims the phone's slot around it,
  // while ResyncDriveThumbnails calls it directly and is not held back by that slot.
  auto svc = gd::NewSyncService(ctx, deviceId);
  if (!svc) return base::Fail(svc.error());
  // Borrows deviceId by reference, so it must not be kept beyond this call. Each report goes to
  // the stored state before the event, so a page that reacts by asking for the progress finds
  // these numbers.
  auto progress = [this, &deviceId](int done, int total) {
    app_.driveStates().setProgress(deviceId, done, total);
    app_.Notify(UIEvent::driveSyncProgress, base::Json{{"done", done}, {"total", total}, {"deviceId", deviceId}});
  };
  // A failed sync returns here without a complete event or a refresh; progress already stored
  // stays.
  if (auto st = svc->SyncDriveThumbnails(ctx, cameraRollThumbDir(deviceId), progress); !st) return st;
  std::string link;
  // The folder lookup gives a pair of folder id and link. If it fails, the sync still counts as
  // done and the link goes out empty.
  if (auto folder = svc->EnsureFolder(ctx); folder) link = folder->second;
  app_.driveStates().setFolderLink(deviceId, link);
  app_.Notify(UIEvent::driveSyncComplete, base::Json{{"link", link}, {"deviceId", deviceId}});
  app_.EmitUIRefresh();
  return {};
}

void AppDrive::startDriveThumbnailSync(const std::string& deviceId) {
  // A refused claim ends the task quietly. From here on there must be no way out that skips the
  // release, or the slot would stay taken.
  if (!app_.driveThumbnailSync().claim(deviceId)) return;
  (void)syncCameraRoll(deviceId);
  app_.driveThumbnailSync().release(deviceId);
}

std::string AppDrive::driveThumbnailSyncDevice() { return app_.driveThumbnailSync().deviceId(); }

base::Status AppDrive::ResyncDriveThumbnails(const std::string& deviceId) { return syncCameraRoll(deviceId); }

// ---- The full-resolution watcher

void AppDrive::startDriveFullresWatcher(const std::string& deviceId) {
  const base::Context parent = context();
  {
    std::lock_guard lock(watchersMu_);
    // A cheap early way out that spares making a service for a phone already watched. The lock is
    // dropped while the service is made, so the emplace further down is what decides.
    if (watchers_.contains(deviceId)) return;
  }
  auto svc = gd::NewSyncService(parent, deviceId);
  if (!svc) return;
  // The watcher gets a child context, so it ends with the parent or through its own cancel,
  // without touching other work on the parent.
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  {
    std::lock_guard lock(watchersMu_);
    // Another start may have won the race while this one made its service.
    if (!watchers_.emplace(deviceId, cancel).second) {
      // The map was offered a copy of cancel, so the local one is still usable here to end the
      // context that nobody will use.
      cancel();
      return;
    }
  }
  // Copied so that the callback needs neither this object nor options_. The hook may be unset,
  // hence the test before the call.
  auto fileReceived = options_.fileReceivedForRequest;
  svc->WatchFullresRequests(
      ctx, base::JoinPath(app_.GetBasePath(), deviceId),
      [fileReceived, deviceId](const std::string& fileName, const std::string& savedName) {
        if (fileReceived) fileReceived(deviceId, fileName, savedName);
      },
      options_.watchTiming);
}

bool AppDrive::fullresWatcherRunning(const std::string& deviceId) {
  std::lock_guard lock(watchersMu_);
  // An entry in the map is what counts as running: it is there from just before the watch begins
  // until endFullresWatcher takes it out.
  return watchers_.contains(deviceId);
}

void AppDrive::endFullresWatcher(const std::string& deviceId) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(watchersMu_);
    auto it = watchers_.find(deviceId);
    if (it == watchers_.end()) return;
    // Moved out under the lock and called after it is released, so whatever the cancel sets off
    // does not run with watchersMu_ held. With the entry gone, a new start for the phone is
    // accepted at once.
    cancel = std::move(it->second);
    watchers_.erase(it);
  }
  cancel();
}

// ---- The album sync

void AppDrive::clearDriveFolderSyncState() { (void)app_.driveFolderSync().clear(); }

base::Status AppDrive::runDriveSyncForFolder(const std::string& deviceId, const std::string& albumName,
                                             bool stoppable) {
  // Takes the job over with reset where StartDriveSyncForFolder asks with begin, so a sync already
  // under way does not turn this one away.
  app_.driveFolderSync().reset(deviceId, albumName);
  return runClaimedFolderSync(deviceId, albumName, stoppable);
}

// The job must already name this album. Each way out has to clear it, the early failures included,
// or later starts would find it still taken.
base::Status AppDrive::runClaimedFolderSync(const std::string& deviceId, const std::string& albumName,
                                            bool stoppable) {
  core::DriveFolderSync& job = app_.driveFolderSync();
  const base::Context ctx = context();
  auto svc = gd::NewSyncService(ctx, deviceId);
  if (!svc) {
    clearDriveFolderSyncState();
    return base::Fail(svc.error());
  }
  devicectx::Manager* mgr = app_.deviceManager();
  if (mgr == nullptr) {
    clearDriveFolderSyncState();
    return base::Fail("device manager not available");
  }
  auto sub = mgr->GetSubfolder(deviceId, albumName);
  // A lookup error and an empty result are treated alike: both become "not found" with the quoted
  // album name.
  if (!sub || !*sub) {
    clearDriveFolderSyncState();
    return base::Fail(fmt::format("folder {} not found for device", base::Quote(albumName)));
  }
  // Borrows the job and both names by reference, which holds because the sync is run and finished
  // within this call. The counts are stored before the event is sent.
  auto progress = [this, &job, &deviceId, &albumName](int done, int total) {
    job.setCounts(done, total);
    app_.Notify(UIEvent::driveFolderSyncProgress,
                base::Json{{"done", done}, {"total", total}, {"deviceId", deviceId}, {"folder", albumName}});
  };
  gd::StopFn stop;
  // Left empty for a run that must not be stopped, so that a stop request does not reach its sync.
  if (stoppable) stop = [&job] { return job.stopRequested(); };
  if (auto st = svc->SyncDriveThumbnailsForFolder(ctx, (*sub)->ThumbDir, albumName, progress, stop); !st) {
    clearDriveFolderSyncState();
    return st;
  }
  // clear() frees the job and tells whether a stop had been asked for. Only a run without a stop
  // is marked completed; a stopped one still sends the complete event and returns success.
  const bool stopped = job.clear();
  if (!stopped) job.markCompleted(deviceId, albumName);
  std::string link;
  if (auto folder = svc->EnsureFolder(ctx); folder) link = folder->second;
  app_.driveStates().setFolderLink(deviceId, link);
  app_.Notify(UIEvent::driveFolderSyncComplete,
              base::Json{{"link", link}, {"deviceId", deviceId}, {"folder", albumName}});
  app_.EmitUIRefresh();
  return {};
}

base::Status AppDrive::StartDriveSyncForFolder(const std::string& deviceId, const std::string& albumName) {
  // Success is returned when the job is taken too, so the caller cannot tell from the result
  // whether this call started a sync.
  if (!app_.driveFolderSync().begin(deviceId, albumName)) return {};
  // The job is claimed here, so a stop asked for before the task runs is kept.
  app_.startTask(kFolderSyncTask, [this, deviceId, albumName] { (void)runClaimedFolderSync(deviceId, albumName, true); });
  return {};
}

void AppDrive::StopDriveSyncForFolder() { app_.driveFolderSync().requestStop(); }

base::Status AppDrive::ResyncDriveThumbnailsForFolder(const std::string& deviceId, const std::string& albumName) {
  // Runs on the caller's thread, so the sync's error reaches the caller; the background start
  // drops it.
  return runDriveSyncForFolder(deviceId, albumName, false);
}

bool AppDrive::IsDriveFolderSyncCompleted(const std::string& deviceId, const std::string& albumName) {
  return app_.driveFolderSync().completed(deviceId, albumName);
}

// ---- Links and progress

std::string AppDrive::GetDriveFolderLink(const std::string& deviceId) {
  // A phone without stored Drive state reads as a default one, so asking about an unknown id is
  // not an error.
  return app_.driveStates().get(deviceId).value_or(core::deviceDriveState{}).folderLink;
}

std::pair<int64_t, int64_t> AppDrive::GetDriveSyncProgress(const std::string& deviceId) {
  auto s = app_.driveStates().get(deviceId).value_or(core::deviceDriveState{});
  return {s.syncDone, s.syncTotal};
}

// ---- Single thumbnails

bool AppDrive::AddThumbnailToDrive(const std::string& deviceId, const std::string& fileName) {
  const base::Context ctx = context();
  auto svc = gd::NewSyncService(ctx, deviceId);
  if (!svc) return false;
  const std::string thumb = fileName + kThumbSuffix;
  const std::string local = base::JoinPath(cameraRollThumbDir(deviceId), thumb);
  // A thumbnail must exist on disk before the Drive folder is looked up, so a missing file causes
  // no folder requests.
  if (!base::FileExists(local)) return false;
  auto folder = svc->EnsureFolder(ctx);
  if (!folder) return false;
  // Only a clear yes skips the upload and counts as success. A check that itself failed goes on to
  // the upload.
  if (auto there = svc->FileExistsInFolder(ctx, folder->first, thumb); there && *there) return true;
  if (!svc->UploadThumbnail(ctx, folder->first, thumb, local)) return false;
  app_.driveStates().setFolderLink(deviceId, folder->second);
  // While a re-sync runs, the page is not refreshed for single files.
  if (!app_.resync().running()) app_.EmitUIRefresh();
  return true;
}

void AppDrive::AddThumbnailToDriveForFolder(const std::string& deviceId, const std::string& albumName,
                                            const std::string& fileName) {
  const base::Context ctx = context();
  auto svc = gd::NewSyncService(ctx, deviceId);
  if (!svc) return;
  devicectx::Manager* mgr = app_.deviceManager();
  if (mgr == nullptr) return;
  auto sub = mgr->GetSubfolder(deviceId, albumName);
  if (!sub || !*sub) return;
  const std::string thumb = fileName + kThumbSuffix;
  const std::string local = base::JoinPath((*sub)->ThumbDir, thumb);
  if (!base::FileExists(local)) return;
  auto folder = svc->EnsureFolder(ctx);
  if (!folder) return;
  // The album's folder is looked up under the phone's folder, and its id is the upload's target.
  // The link stored below is still that of the phone's folder.
  auto album = svc->EnsureSubfolder(ctx, folder->first, albumName);
  if (!album) return;
  if (auto there = svc->FileExistsInFolder(ctx, *album, thumb); there && *there) return;
  if (!svc->UploadThumbnail(ctx, *album, thumb, local)) return;
  app_.driveStates().setFolderLink(deviceId, folder->second);
  if (!app_.resync().running()) app_.EmitUIRefresh();
}

void AppDrive::removeThumbnailFromDriveInFolder(const std::string& deviceId, const std::string& albumName,
                                                const std::string& fileName) {
  const base::Context ctx = context();
  auto svc = gd::NewSyncService(ctx, deviceId);
  if (!svc) return;
  auto folder = svc->EnsureFolder(ctx);
  if (!folder) return;
  std::string parent = folder->first;
  // For "" or "default" the parent stays the phone's folder; for "Trip" it becomes the subfolder
  // of that name. If that subfolder cannot be had, nothing is deleted, since the phone's folder
  // may hold a thumbnail of the same name.
  if (!IsCameraRoll(albumName)) {
    auto album = svc->EnsureSubfolder(ctx, folder->first, albumName);
    if (!album) return;
    parent = *album;
  }
  (void)svc->DeleteThumbnail(ctx, parent, fileName + kThumbSuffix);
}

void AppDrive::RemoveThumbnailFromDrive(const std::string& deviceId, const std::string& fileName) {
  // The empty album name selects the Camera Roll in the shared method.
  removeThumbnailFromDriveInFolder(deviceId, "", fileName);
}

void AppDrive::RemoveThumbnailFromDriveForFolder(const std::string& deviceId, const std::string& albumName,
                                                 const std::string& fileName) {
  removeThumbnailFromDriveInFolder(deviceId, albumName, fileName);
}

// ---- Set-up

void ConfigureDrive(const config::Settings& settings, const std::string& configDir) {
  gd::Options o;
  o.configDir = configDir;
  o.apiBase = settings.GetDriveAPIURL();
  o.uploadBase = settings.GetDriveUploadURL();
  gd::Configure(std::move(o));
}

void RegisterDriveOperations(core::Bindings& b, std::shared_ptr<AppDrive> drive) {
  using S = std::string;
  // The lambdas hold the shared pointer by value, so the object lives as long as the bindings do.
  b.Bind<S>("GetDriveStatus", [drive](const S& id) { return drive->GetDriveStatus(id); });
  b.Bind<S>("ConnectGoogleDrive", [drive](const S& id) { return drive->ConnectGoogleDrive(id); });
  b.Bind<S>("DisconnectGoogleDrive", [drive](const S& id) { return drive->DisconnectGoogleDrive(id); });
  b.Bind<S>("ResyncDriveThumbnails", [drive](const S& id) { return drive->ResyncDriveThumbnails(id); });
  b.Bind<S, S>("StartDriveSyncForFolder",
               [drive](const S& id, const S& album) { return drive->StartDriveSyncForFolder(id, album); });
  b.Bind<>("StopDriveSyncForFolder", [drive] { drive->StopDriveSyncForFolder(); });
  b.Bind<S, S>("ResyncDriveThumbnailsForFolder",
               [drive](const S& id, const S& album) { return drive->ResyncDriveThumbnailsForFolder(id, album); });
  b.Bind<S>("GetDriveFolderLink", [drive](const S& id) { return drive->GetDriveFolderLink(id); });
  b.Bind<S>("GetDriveSyncProgress", [drive](const S& id) {
    auto [done, total] = drive->GetDriveSyncProgress(id);
    // The pair becomes a JSON array for the page: 3 done of 10 arrives as [3, 10].
    return base::OrderedJson::array({done, total});
  });
  b.Bind<S, S>("IsDriveFolderSyncCompleted",
               [drive](const S& id, const S& album) { return drive->IsDriveFolderSyncCompleted(id, album); });
  b.Bind<S, S>("AddThumbnailToDrive", [drive](const S& id, const S& file) { return drive->AddThumbnailToDrive(id, file); });
  b.Bind<S, S, S>("AddThumbnailToDriveForFolder", [drive](const S& id, const S& album, const S& file) {
    drive->AddThumbnailToDriveForFolder(id, album, file);
  });
  b.Bind<S, S>("RemoveThumbnailFromDrive",
               [drive](const S& id, const S& file) { drive->RemoveThumbnailFromDrive(id, file); });
  b.Bind<S, S, S>("RemoveThumbnailFromDriveForFolder", [drive](const S& id, const S& album, const S& file) {
    drive->RemoveThumbnailFromDriveForFolder(id, album, file);
  });
}

std::shared_ptr<AppDrive> InstallDriveSync(core::App& app, AppDriveOptions options) {
  // Must come before the install, so that a call through the seam does not meet Drive sync without
  // its addresses and token folder.
  ConfigureDrive(app.settings(), app.configDir());
  auto drive = std::make_shared<AppDrive>(app, std::move(options));
  seams::Install(drive);
  return drive;
}

}  // namespace tolvo::app::drive
