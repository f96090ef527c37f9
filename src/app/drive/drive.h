// Drive sync as the rest of the application sees it: App's Drive methods (sign-in, status,
// the Camera Roll's two-way thumbnail sync, the album syncs, single thumbnails, sign-out),
// kept over App's own Drive state (DriveStates, DriveFolderSync, DriveThumbnailSync), the
// Drive seam that forwards to them, and the page's fourteen bound Drive operations.
//
// One AppDrive per App, installed at start-up before the local server starts and alive
// until the process ends; App must outlive it. Every method may be called from any thread
// at once: each builds what it needs of Drive afresh (a SyncService on the phone's
// authorised client), and each of App's Drive locks is taken alone and released before any
// Drive call or event.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>

#include "app/core/app.h"
#include "app/core/bindings.h"
#include "app/seams/drive.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "drive/fullres.h"

namespace tolvo::app::drive {

// The named tasks started here.
inline constexpr const char* kThumbnailSyncTask = "drive.thumbnailSync";
inline constexpr const char* kFolderSyncTask = "drive.folderSync";
inline constexpr const char* kFullresWatcherTask = "drive.fullresWatcher";

// What AppDrive uses from its surroundings.
struct AppDriveOptions {
  // Called from a watcher after it served a request (FileReceivedForRequest of the status
  // book): device id, file name, saved name.
  std::function<void(const std::string&, const std::string&, const std::string&)> fileReceivedForRequest;
  // The watchers' intervals and clock.
  ::tolvo::drive::WatchTiming watchTiming;
};

class AppDrive : public seams::DriveSync {
 public:
  explicit AppDrive(core::App& app, AppDriveOptions options = {});
  ~AppDrive() override;

  // ---- Bound to the page

  // The phone's link state; "Not Connected" without a window.
  std::string GetDriveStatus(const std::string& deviceId);
  // The interactive sign-in, then the phone's background Camera Roll sync. Without a
  // window: "context deadline exceeded" at once.
  base::Status ConnectGoogleDrive(const std::string& deviceId) override;
  // Empties the phone's Drive folder and removes its token file, then forgets its Drive
  // state and sends "refreshUI"; a token file that stays is the error.
  base::Status DisconnectGoogleDrive(const std::string& deviceId) override;
  // The Camera Roll's two-way sync on the caller's thread.
  base::Status ResyncDriveThumbnails(const std::string& deviceId) override;
  // Starts the album sync ("drive.folderSync", stoppable) unless one runs; never an error.
  base::Status StartDriveSyncForFolder(const std::string& deviceId, const std::string& albumName) override;
  // Asks the running album sync (whichever it is) to stop before its next thumbnail.
  void StopDriveSyncForFolder() override;
  // The album sync on the caller's thread, not stoppable and not held back by a running one.
  base::Status ResyncDriveThumbnailsForFolder(const std::string& deviceId, const std::string& albumName);
  // The phone's Drive folder link as last learned, or "".
  std::string GetDriveFolderLink(const std::string& deviceId);
  // The last (done, total) of the phone's Camera Roll sync, or (0, 0).
  std::pair<int64_t, int64_t> GetDriveSyncProgress(const std::string& deviceId);
  bool IsDriveFolderSyncCompleted(const std::string& deviceId, const std::string& albumName) override;
  // Single thumbnails: never an error, false or nothing on any failure.
  bool AddThumbnailToDrive(const std::string& deviceId, const std::string& fileName) override;
  void AddThumbnailToDriveForFolder(const std::string& deviceId, const std::string& albumName,
                                    const std::string& fileName);
  void RemoveThumbnailFromDrive(const std::string& deviceId, const std::string& fileName) override;
  void RemoveThumbnailFromDriveForFolder(const std::string& deviceId, const std::string& albumName,
                                         const std::string& fileName);

  // ---- Used inside the program

  seams::DriveLinkState GetStatus(const base::Context& ctx, const std::string& deviceId) override;
  void removeThumbnailFromDriveInFolder(const std::string& deviceId, const std::string& albumName,
                                        const std::string& fileName) override;
  // The phone's background Camera Roll sync, one per phone while the slot names it.
  void startDriveThumbnailSync(const std::string& deviceId) override;
  std::string driveThumbnailSyncDevice() override;
  // Starts the phone's full-resolution watcher unless it runs; it ends at the phone's next
  // sign-in or sign-out, or with the window.
  void startDriveFullresWatcher(const std::string& deviceId) override;
  // Whether the phone's watcher runs.
  bool fullresWatcherRunning(const std::string& deviceId);
  base::Status runDriveSyncForFolder(const std::string& deviceId, const std::string& albumName, bool stoppable);
  void clearDriveFolderSyncState();

 private:
  // The window's context, else a background one that is never cancelled.
  base::Context context() const;
  // The Camera Roll sync's body: SyncService, sync, link, "driveSyncComplete", "refreshUI".
  base::Status syncCameraRoll(const std::string& deviceId);
  std::string cameraRollThumbDir(const std::string& deviceId) const;
  // The album sync's body on a job already claimed for it.
  base::Status runClaimedFolderSync(const std::string& deviceId, const std::string& albumName, bool stoppable);
  // Ends the phone's watcher, if one runs.
  void endFullresWatcher(const std::string& deviceId);

  core::App& app_;
  const AppDriveOptions options_;
  std::mutex watchersMu_;  // watchers_
  // The running watchers: device id -> the cancel of the watcher's context.
  std::map<std::string, base::CancelFunc> watchers_;
};

// Points Drive sync at the stored Drive addresses with the token files in configDir.
void ConfigureDrive(const config::Settings& settings, const std::string& configDir);

// Registers GetDriveStatus, ConnectGoogleDrive, DisconnectGoogleDrive, ResyncDriveThumbnails,
// StartDriveSyncForFolder, StopDriveSyncForFolder, ResyncDriveThumbnailsForFolder,
// GetDriveFolderLink, GetDriveSyncProgress (an array [done, total]), IsDriveFolderSyncCompleted,
// AddThumbnailToDrive, AddThumbnailToDriveForFolder, RemoveThumbnailFromDrive and
// RemoveThumbnailFromDriveForFolder over drive, which the registry keeps alive.
void RegisterDriveOperations(core::Bindings& bindings, std::shared_ptr<AppDrive> drive);

// Configures Drive sync from App's settings and configuration folder, makes App's AppDrive
// and installs it as the Drive seam; returns it for the bindings.
std::shared_ptr<AppDrive> InstallDriveSync(core::App& app, AppDriveOptions options = {});

}  // namespace tolvo::app::drive
