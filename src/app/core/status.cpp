// The status snapshot: one flat map of the phone's live record, its folders, the disk and
// library figures, the server's uptime, the Drive link and every job's current or last run.
// Slow parts (the volume query, the folder-size cache, the Drive link) run outside every
// lock; the records' lock and the job locks are taken strictly one after the other.
#include "app/core/status.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/core/app.h"
#include "app/core/disk.h"
#include "app/seams/drive.h"
#include "base/paths.h"

namespace tolvo::app::core {

// The text is built once, on the first call, and lives in a static, so the returned view stays
// valid until the program ends.
std::string_view toolchainVersion() {
  static const std::string text = std::string("g++ ") + __VERSION__;
  return text;
}

// The id becomes a folder name under the base path in GetStatus, so one that is not a single safe
// path component is turned into "", which selects the base folder itself.
std::string snapshotDeviceId(std::string_view raw) {
  if (!base::IsSafePathComponent(raw)) return "";
  return std::string(raw);
}

// ---- Drive link states

DriveLinkCache::DriveLinkCache(StartTaskFn startTask) : startTask_(std::move(startTask)) {}

// The context ends at the limit or with the shell's lifetime, whichever comes first. No member is
// used, so the background task can call this without holding the cache.
std::string DriveLinkCache::ask(const base::Context& lifetime, const std::string& deviceId, Clock::duration limit) {
  auto [ctx, cancel] = base::Context::WithTimeout(lifetime, limit);
  std::string status = seams::drive()->GetStatus(ctx, deviceId).status;
  cancel();
  return status;
}

// Only a phone without an entry makes the caller wait for the answer. Otherwise the stored status
// is returned at once, even when stale, and a refresh updates it for a later call.
std::string DriveLinkCache::Get(const base::Context& lifetime, const std::string& deviceId) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(deviceId);
  if (it == entries_.end()) {
    lock.unlock();
    std::string status = ask(lifetime, deviceId, kFirstAskLimit);
    Put(deviceId, status);
    return status;
  }
  // Copied while the lock is held: once it is released, Forget may erase the entry and leave the
  // iterator dangling.
  std::string stored = it->second.status;
  // The flag is tested and set under one lock, so of several callers that find the same stale
  // entry just one starts a refresh.
  bool refresh = !it->second.refreshing && Clock::now() - it->second.askedAt >= kFresh;
  if (refresh) it->second.refreshing = true;
  lock.unlock();
  // Started outside the lock: a starter may run the task at once.
  if (refresh) refreshInBackground(lifetime, deviceId);
  return stored;
}

// The task holds a weak pointer, so a slow answer does not keep the cache alive and is dropped if
// the cache is gone. This needs the cache to be owned by a shared_ptr.
void DriveLinkCache::refreshInBackground(const base::Context& lifetime, const std::string& deviceId) {
  std::weak_ptr<DriveLinkCache> weak = weak_from_this();
  try {
    startTask_("status.driveLink", [weak, lifetime, deviceId] {
      std::string status = ask(lifetime, deviceId, kRefreshLimit);
      if (auto self = weak.lock()) self->Put(deviceId, std::move(status));
    });
  } catch (const std::exception&) {
    // No thread to be had: the next snapshot tries again.
    std::lock_guard lock(mu_);
    // Looked up afresh because the entry may have been forgotten meanwhile. Its askedAt is
    // unchanged, so it still counts as stale.
    if (auto it = entries_.find(deviceId); it != entries_.end()) it->second.refreshing = false;
  }
}

// Replacing the whole entry also clears the refreshing flag and restarts the freshness period,
// counted from when the answer is stored.
void DriveLinkCache::Put(const std::string& deviceId, std::string status) {
  std::lock_guard lock(mu_);
  entries_[deviceId] = Entry{std::move(status), Clock::now(), false};
}

void DriveLinkCache::Forget(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  entries_.erase(deviceId);
}

// ---- The snapshot

namespace {

// Texts that are empty and a total of 0 leave their keys out, but a backed-up count of 0 is
// written, since only a negative one means unknown.
void putLiveRecord(base::Json& out, const std::optional<DeviceStatus>& rec) {
  DeviceStatus d;
  d.status = "Not Connected";
  d.backedUpCount = -1;  // no record: the backed-up count is left out
  if (rec) d = *rec;
  out["status"] = d.status;
  out["lastFile"] = d.lastFile;
  out["lastFileSaved"] = d.lastFileSaved;
  out["filesCount"] = d.filesCount;
  if (!d.clientDeviceName.empty()) out["clientDevice"] = d.clientDeviceName;
  if (!d.linkKind.empty()) out["linkKind"] = d.linkKind;
  if (d.totalCount > 0) out["backupTotal"] = d.totalCount;
  if (d.backedUpCount >= 0) out["backupBackedUpFromMobile"] = d.backedUpCount;
}

// The re-sync's keys, from one copy of its run state.
void putResync(base::Json& out, const media::ResyncRunState& s) {
  out["resyncDone"] = s.done;
  out["resyncTotal"] = s.total;
  out["resyncRunning"] = s.running;
  out["resyncStopRequested"] = s.stopRequested;
  out["resyncDeviceId"] = s.deviceId;
  out["resyncFolder"] = s.folder;
  out["resyncPhase"] = s.phase;
  const media::ResyncResult& r = s.lastResult;
  // Nested as one object, unlike the flat keys around it.
  out["resyncLastResult"] = base::Json{
      {"added", r.Added},
      {"removed", r.Removed},
      {"thumbnailsCreated", r.ThumbnailsCreated},
      {"thumbnailsRemoved", r.ThumbnailsRemoved},
      {"driveUploaded", r.DriveUploaded},
      {"deduped", r.Deduped},
      {"embedded", r.Embedded},
  };
  out["resyncEverCompleted"] = s.everCompleted;
  out["resyncLastStopped"] = s.lastStopped;
  out["resyncLastFolder"] = s.lastFolder;
}

void putMove(base::Json& out, const MoveState& s) {
  out["moveDone"] = s.done;
  out["moveTotal"] = s.total;
  out["moveRunning"] = s.running;
  out["moveError"] = s.error;
}

// These keys also move during a re-sync's face phase, which borrows this run. After a release the
// device, folder and counts still describe the last run.
void putFaceIndex(base::Json& out, const FaceIndexState& s) {
  out["faceIndexDone"] = s.done;
  out["faceIndexTotal"] = s.total;
  out["faceIndexRunning"] = s.running;
  out["faceIndexStopRequested"] = s.stopRequested;
  out["faceIndexDeviceId"] = s.deviceId;
  out["faceIndexFolder"] = s.folder;
  out["faceIndexPhase"] = s.phase;
}

// Every key of the rebuild's progress map, as "globalFacesRebuild" + the key capitalised.
void putGlobalFacesRebuild(base::Json& out, const seams::GlobalFacesRebuildProgress& p) {
  // Kept in a named variable because items() only refers to the object; a temporary would be
  // destroyed before the loop body ran.
  const base::Json progress = seams::ToJSON(p);
  for (const auto& [key, value] : progress.items()) {
    std::string k = key;
    // A key "done" would become "globalFacesRebuildDone". The cast to unsigned char is needed
    // because toupper is undefined for negative char values.
    k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
    out["globalFacesRebuild" + k] = value;
  }
}

void putDriveFolderSync(base::Json& out, const DriveFolderSyncProgress& s) {
  out["driveFolderSyncDone"] = s.done;
  out["driveFolderSyncTotal"] = s.total;
  out["driveFolderSyncRunning"] = s.running;
  out["driveFolderSyncStopRequested"] = s.stopRequested;
  out["driveFolderSyncDeviceId"] = s.deviceId;
  out["driveFolderSyncFolder"] = s.folder;
}

// The scan's rootPath is in the state but is not written here.
void putAlbumScan(base::Json& out, const AlbumScanState& s) {
  out["albumScanRunning"] = s.running;
  out["albumScanStopRequested"] = s.stopRequested;
  out["albumScanDeviceId"] = s.deviceId;
  out["albumScanDone"] = s.done;
  out["albumScanTotal"] = s.total;
  out["albumScanFoundCount"] = s.foundCount;
}

void putDelete(base::Json& out, const DeleteState& s) {
  out["deleteRunning"] = s.running;
  out["deleteDeviceId"] = s.deviceId;
  out["deleteFolder"] = s.folder;
  out["deleteDone"] = s.done;
  out["deleteTotal"] = s.total;
}

}  // namespace

// Each job's keys agree with one another, but different jobs are read at slightly different
// moments. Figures that cannot be had are left out, so readers must allow for missing keys.
base::Json App::GetStatus(const std::string& rawDeviceId) {
  const std::string deviceId = snapshotDeviceId(rawDeviceId);
  base::Json out = base::Json::object();

  const LiveRecordCopy live = records_.liveCopy(deviceId);

  const std::string basePath = GetBasePath();
  const std::string savePath = deviceId.empty() ? basePath : base::JoinPath(basePath, deviceId);

  putLiveRecord(out, live.record);
  out["savePath"] = savePath;
  out["deviceId"] = deviceId;
  out["desktopVersion"] = std::string(DesktopVersion);
  out["toolchainVersion"] = std::string(toolchainVersion());

  // The three disk keys appear together or, when the query gives nothing, not at all.
  if (auto disk = getDiskSpace(savePath)) {
    out["diskTotal"] = disk->total;
    out["diskUsed"] = disk->used;
    out["diskFree"] = disk->free;
  }
  if (storage::StorageSize size = storageSizes_->get(savePath); size.ok()) out["tolvoFolderSize"] = size.size;

  // Fractional hours: 90 minutes gives 1.5. The steady clock keeps the figure right when the
  // system time is changed.
  if (live.serverStartedAt) {
    out["uptimeHours"] =
        std::chrono::duration<double, std::ratio<3600>>(std::chrono::steady_clock::now() - *live.serverStartedAt)
            .count();
  }
  // Without a shell context there is no lifetime to bound the request, so the key is left out. The
  // first call for a phone may wait here.
  if (auto ctx = shellContext()) out["driveStatus"] = driveLinks_->Get(ctx->Lifetime(), deviceId);

  // A phone without a stored state gets the defaults, so these three keys are always present.
  deviceDriveState drive = driveStates_.get(deviceId).value_or(deviceDriveState{});
  out["driveFolderLink"] = drive.folderLink;
  out["driveSyncDone"] = drive.syncDone;
  out["driveSyncTotal"] = drive.syncTotal;

  // Each job's state is copied under its own lock, one job after the other.
  putResync(out, resync_.snapshot());
  putMove(out, move_.snapshot());
  putFaceIndex(out, faceIndex_.snapshot());
  // Uses progress() rather than snapshot(), as the elapsed and remaining seconds are worked out at
  // the time of reading.
  putGlobalFacesRebuild(out, globalFacesRebuild_.progress());
  putDriveFolderSync(out, driveFolderSync_.progress());
  putAlbumScan(out, albumScan_.snapshot());
  putDelete(out, delete_.snapshot());

  // A variable set to empty text counts as unset, while any other value, even "0", turns the key
  // on.
  if (const char* dev = std::getenv("TOLVO_DEV"); dev != nullptr && *dev != '\0') out["devMode"] = true;
  return out;
}

}  // namespace tolvo::app::core
