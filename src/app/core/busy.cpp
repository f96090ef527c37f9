// The busy check: what holds back a self-update, in the fixed order of reasons. Each job is
// asked under its own lock, one job after the other.
#include "app/core/app.h"
#include "app/seams/drive.h"
#include "base/strings.h"

namespace tolvo::app::core {
namespace {

std::string withPhase(std::string_view job, const std::string& phase) {
  std::string p = base::TrimSpace(phase);
  if (p.empty()) return std::string(job) + " in progress";
  return std::string(job) + " " + p + " in progress";
}

// Whether a Camera Roll thumbnail sync to Drive runs: marked here, or on Drive sync's own
// side of the seam.
bool driveThumbnailSyncInProgress(const DriveThumbnailSync& sync) {
  return !sync.deviceId().empty() || !seams::drive()->driveThumbnailSyncDevice().empty();
}

}  // namespace

std::string App::updateBusyReason() const {
  if (std::string op = updateBusy_.reason(); !op.empty()) return op;
  if (auto phase = resync_.runningPhase()) return withPhase("resync", *phase);
  if (uploads_.inProgress()) return "upload in progress";
  if (move_.running()) return "folder move/copy in progress";
  if (auto phase = faceIndex_.runningPhase()) return withPhase("face indexing", *phase);
  if (globalFacesRebuild_.running()) return "global faces rebuild in progress";
  if (driveFolderSync_.running()) return "Drive folder sync in progress";
  if (driveThumbnailSyncInProgress(driveThumbnailSync_)) return "Drive thumbnail sync in progress";
  if (albumScan_.running()) return "album scan in progress";
  if (delete_.running()) return "folder delete in progress";
  return "";
}

}  // namespace tolvo::app::core
