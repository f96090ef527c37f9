/*
 * Answers Drive calls with fixed values until an implementation is installed, so callers need no
 * check for its absence. Starting, connecting and resyncing fail with one error, queries answer
 * no, and void calls return silently. The slot builds DriveSync itself with make_shared, so the
 * class must stay non-abstract: a new virtual needs a body here.
 */
#include "app/seams/drive.h"

#include "app/seams/internal.h"

namespace tolvo::app::seams {
namespace {

std::unexpected<base::Error> Unavailable() { return base::Fail(std::string(kDriveSyncUnavailable)); }

}  // namespace

DriveLinkState DriveSync::GetStatus(const base::Context&, const std::string&) { return {}; }
bool DriveSync::AddThumbnailToDrive(const std::string&, const std::string&) { return false; }
void DriveSync::RemoveThumbnailFromDrive(const std::string&, const std::string&) {}
void DriveSync::removeThumbnailFromDriveInFolder(const std::string&, const std::string&, const std::string&) {}
base::Status DriveSync::StartDriveSyncForFolder(const std::string&, const std::string&) { return Unavailable(); }
void DriveSync::StopDriveSyncForFolder() {}
bool DriveSync::IsDriveFolderSyncCompleted(const std::string&, const std::string&) { return false; }
void DriveSync::startDriveThumbnailSync(const std::string&) {}
std::string DriveSync::driveThumbnailSyncDevice() { return ""; }
void DriveSync::startDriveFullresWatcher(const std::string&) {}
base::Status DriveSync::ConnectGoogleDrive(const std::string&) { return Unavailable(); }
base::Status DriveSync::ResyncDriveThumbnails(const std::string&) { return Unavailable(); }
// Succeeds, unlike the other status calls here, since with no phone linked there is nothing to
// undo.
base::Status DriveSync::DisconnectGoogleDrive(const std::string&) { return {}; }

// Reads the slot afresh on each call, so keep the returned pointer when several calls must reach
// the same implementation.
std::shared_ptr<DriveSync> drive() { return internal::SlotOf<DriveSync>().Get(); }

void Install(std::shared_ptr<DriveSync> impl) { internal::SlotOf<DriveSync>().Set(std::move(impl)); }

}  // namespace tolvo::app::seams
