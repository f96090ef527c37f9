// The base's calls into Drive sync (per-phone Google sign-in, the thumbnail uploads of the
// Camera Roll and of albums, the full-resolution watcher).
// One process-wide implementation; until Drive sync installs its own, every call gives the
// inert answer of a desktop where no phone is signed in to Drive. Any thread may call, and
// Install may run while others call: a call in flight keeps the implementation it started with.
//
// Lives in App, not here (app/core): the album Drive sync's state with Drive sync's own
// record of the albums completed (DriveFolderSync), the Camera Roll thumbnail sync's device
// (DriveThumbnailSync), and each phone's `deviceDriveState` (`folderLink`, `syncDone`,
// `syncTotal`) in DriveStates.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvo::app::seams {

// The link state of a phone without a usable stored sign-in.
inline constexpr std::string_view kDriveNotConnected = "Not Connected";
// The error of the Drive operations while Drive sync is absent.
inline constexpr std::string_view kDriveSyncUnavailable = "drive sync unavailable";

// A phone's Drive link state: "Not Connected", "Connected" or "Connected (<e-mail>)".
struct DriveLinkState {
  std::string status{kDriveNotConnected};
  // Signed in: callers test only for the exact text "Not Connected".
  bool SignedIn() const { return status != kDriveNotConnected; }
};

class DriveSync {
 public:
  virtual ~DriveSync() = default;

  // `GetStatus` of drive: the phone's link state, one Drive request per call (ctx is the
  // window shell's). Inert: "Not Connected".
  virtual DriveLinkState GetStatus(const base::Context& ctx, const std::string& deviceId);
  // `AddThumbnailToDrive` of App: uploads the Camera Roll thumbnail while the caller waits;
  // true when it is on Drive. Inert: false (not uploaded).
  virtual bool AddThumbnailToDrive(const std::string& deviceId, const std::string& fileName);
  // `RemoveThumbnailFromDrive` of App: deletes the file's thumbnail from the phone's Drive
  // folder. Inert: does nothing.
  virtual void RemoveThumbnailFromDrive(const std::string& deviceId, const std::string& fileName);
  // `removeThumbnailFromDriveInFolder` of App: the same in the album's Drive folder ("" or
  // "default": the phone's). Inert: does nothing.
  virtual void removeThumbnailFromDriveInFolder(const std::string& deviceId, const std::string& albumName,
                                                const std::string& fileName);
  // `StartDriveSyncForFolder` of App: starts the task "drive.folderSync". Inert: kDriveSyncUnavailable.
  virtual base::Status StartDriveSyncForFolder(const std::string& deviceId, const std::string& albumName);
  // `StopDriveSyncForFolder` of App: sets the album Drive-sync stop flag. Inert: does nothing.
  virtual void StopDriveSyncForFolder();
  // `IsDriveFolderSyncCompleted` of App: the album was fully synced during this run. Inert: false.
  virtual bool IsDriveFolderSyncCompleted(const std::string& deviceId, const std::string& albumName);
  // `startDriveThumbnailSync` of App: the phone's background Camera Roll thumbnail sync.
  // Inert: does nothing.
  virtual void startDriveThumbnailSync(const std::string& deviceId);
  // The process-wide marker of `startDriveThumbnailSync`: the device id of the running
  // sync, "" when none runs (read by the busy check). Inert: "".
  virtual std::string driveThumbnailSyncDevice();
  // `startDriveFullresWatcher` of App: starts the phone's full-resolution watcher and
  // returns. Inert: does nothing.
  virtual void startDriveFullresWatcher(const std::string& deviceId);
  // `ConnectGoogleDrive` of App: the interactive sign-in, then the phone's sync tasks.
  // Inert: kDriveSyncUnavailable.
  virtual base::Status ConnectGoogleDrive(const std::string& deviceId);
  // `ResyncDriveThumbnails` of App: uploads the missing Camera Roll thumbnails while the
  // caller waits. Inert: kDriveSyncUnavailable.
  virtual base::Status ResyncDriveThumbnails(const std::string& deviceId);
  // `DisconnectGoogleDrive` of App: empties the phone's Drive folder and forgets its sign-in.
  // Inert: nothing to forget, no error.
  virtual base::Status DisconnectGoogleDrive(const std::string& deviceId);
};

// Drive sync in force: the installed one, else the inert default. Never null.
std::shared_ptr<DriveSync> drive();
// Installs Drive sync for every later call (once, at start-up); null restores the inert one.
void Install(std::shared_ptr<DriveSync> impl);

}  // namespace tolvo::app::seams
