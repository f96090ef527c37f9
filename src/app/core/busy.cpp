// Busy tracking: what holds back a self-update, in the fixed order of reasons. Each job's
// state is read under its own mutex, one mutex at a time.
#include <atomic>

#include "app/core/app.h"
#include "app/seams/drive.h"
#include "base/strings.h"
#include "diag/activity.h"

namespace tolvo::app::core {
namespace {

std::string withPhase(std::string_view job, const std::string& phase) {
  std::string p = base::TrimSpace(phase);
  if (p.empty()) return std::string(job) + " in progress";
  return std::string(job) + " " + p + " in progress";
}

}  // namespace

void App::beginUpload() {
  upload_.With([](UploadState& s) { ++s.inFlight; });
}

void App::endUpload() {
  upload_.With([](UploadState& s) {
    if (s.inFlight > 0) --s.inFlight;
  });
}

bool App::isUploadInProgress() const {
  return upload_.With([](const UploadState& s) { return s.inFlight > 0; });
}

std::function<void()> App::beginUpdateBusy(std::string reason) {
  reason = base::TrimSpace(reason);
  if (reason.empty()) reason = "operation in progress";
  diag::ActivityHandle activity = updateBusy_.With([&](UpdateBusyState& s) {
    diag::ActivityHandle h = diag::beginActivity(reason);
    ++s.ops[reason];
    return h;
  });
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, reason = std::move(reason), activity, released] {
    if (released->exchange(true)) return;
    activity();
    updateBusy_.With([&](UpdateBusyState& s) {
      auto it = s.ops.find(reason);
      if (it == s.ops.end()) return;
      if (it->second <= 1) {
        s.ops.erase(it);
      } else {
        --it->second;
      }
    });
  };
}

std::string App::updateBusyOperationReason() const {
  return updateBusy_.With([](const UpdateBusyState& s) {
    for (const auto& [reason, count] : s.ops) {
      if (count > 0) return reason;
    }
    return std::string();
  });
}

bool App::driveThumbnailSyncInProgress() const {
  bool here = driveThumbnailSync_.With([](const DriveThumbnailSyncState& s) { return !s.deviceId.empty(); });
  // Drive sync may keep its marker on its own side of the seam.
  return here || !seams::drive()->driveThumbnailSyncDevice().empty();
}

std::string App::updateBusyReason() const {
  if (std::string op = updateBusyOperationReason(); !op.empty()) return op;
  {
    std::unique_lock lock(resync_.resyncMu);
    if (resync_.resyncRunning) {
      std::string phase = resync_.resyncPhase;
      lock.unlock();
      return withPhase("resync", phase);
    }
  }
  if (isUploadInProgress()) return "upload in progress";
  if (move_.With([](const MoveState& s) { return s.running; })) return "folder move/copy in progress";
  if (auto r = faceIndex_.With([](const FaceIndexState& s) -> std::optional<std::string> {
        if (!s.running) return std::nullopt;
        return withPhase("face indexing", s.phase);
      })) {
    return *r;
  }
  if (globalFacesRebuild_.With([](const GlobalFacesRebuildState& s) { return s.running; })) {
    return "global faces rebuild in progress";
  }
  if (driveFolderSync_.With([](const DriveFolderSyncState& s) { return s.running; })) {
    return "Drive folder sync in progress";
  }
  if (driveThumbnailSyncInProgress()) return "Drive thumbnail sync in progress";
  if (albumScan_.With([](const AlbumScanState& s) { return s.running; })) return "album scan in progress";
  if (delete_.With([](const DeleteState& s) { return s.running; })) return "folder delete in progress";
  return "";
}

}  // namespace tolvo::app::core
