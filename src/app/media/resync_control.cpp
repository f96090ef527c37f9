// Re-sync run control. The asynchronous entry admits one run at a time; the blocking entries
// (the album folder scan's) neither wait for nor test a running one, so the state counts the
// runs under way and reads as running until the last of them has ended. Every way out of a
// run, an exception included, ends its state.
#include "app/media/resync_control.h"

#include <exception>
#include <utility>

#include "app/media/resync_helpers.h"
#include "app/seams/albums.h"
#include "app/seams/drive.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "diag/debuglog.h"

namespace tolvo::app::media {

const base::ErrorId errMemoryAlbumSourceMissing{
    "memory album source folder is missing; use Relocate source folder before re-sync"};

namespace {

constexpr std::string_view kStartPhase = "thumbnails";

// The album's folders; managedDir receives the album's managed folder once it is known.
base::Result<ResyncTarget> ChooseTarget(ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                                        std::string& managedDir) {
  devicectx::Manager* mgr = app.deviceManager();
  if (mgr == nullptr) return base::Fail("device manager not available");
  if (albumName == kDefaultAlbum) {
    auto ctx = mgr->Get(deviceId);
    if (!ctx || !*ctx) return base::Fail(fmt::format("device {} not found", base::Quote(deviceId)));
    const devicectx::Ctx& c = **ctx;
    managedDir = c.Path;
    return ResyncTarget{c.Path, c.ThumbDir, c.Path, c.DB};
  }
  auto sub = mgr->GetSubfolder(deviceId, albumName);
  if (!sub || !*sub) return base::Fail(fmt::format("folder {} not found for device", base::Quote(albumName)));
  const devicectx::SubfolderCtx& s = **sub;
  managedDir = s.Path;
  const auto albums = seams::albums();
  const std::string source = s.SourcePath();
  std::string scanDir = albums->recoverSubfolderSourcePath(deviceId, albumName, source);
  if (scanDir.empty()) {
    // A memory album whose source is gone would lose every row; only a relocation helps.
    if (albums->albumSourcePathMissing(source, s.Path) && CountMediaFilesInDir(s.Path) == 0 &&
        albums->memoryAlbumHasIndexedRows(s.Path)) {
      return base::Fail(errMemoryAlbumSourceMissing);
    }
    scanDir = s.Path;
  }
  return ResyncTarget{std::move(scanDir), s.ThumbDir, s.Path, s.DB};
}

void EmitStart(ResyncHost& app, const std::string& deviceId, const std::string& albumName) {
  app.emit("resyncStart",
           base::Json{{"folder", albumName}, {"deviceId", deviceId}, {"phase", std::string(kStartPhase)}});
}

// Marks one more run under way for the album.
void BeginRun(ResyncState& state, const std::string& deviceId, const std::string& albumName) {
  state.resyncRunning = true;
  state.resyncActiveRuns += 1;
  state.resyncStopRequested = false;
  state.resyncDeviceId = deviceId;
  state.resyncFolder = albumName;
  state.resyncPhase = kStartPhase;
}

ResyncProgressFn ProgressFor(ResyncState& state, ResyncHost& app) {
  return [&state, &app](int64_t done, int64_t total, std::string_view phase) {
    std::lock_guard lock(state.resyncMu);
    setResyncProgress(state, app, done, total, phase);
  };
}

StopFn StopFor(ResyncState& state) {
  return [&state] {
    std::lock_guard lock(state.resyncMu);
    return state.resyncStopRequested;
  };
}

ResyncResult RunTarget(const ResyncTarget& t, ResyncHost& app, const std::string& deviceId,
                       const std::string& albumName, const ResyncProgressFn& progress, const StopFn& stop,
                       bool catalogOnly) {
  return RunResyncWithOptions(t.scanDir, t.thumbDir, t.albumDir, t.database, deviceId, albumName, app, progress, stop,
                              ResyncOptions{catalogOnly});
}

// The body of "resync.runner": the run, then its end, whatever happened in it.
void RunAndFinish(ResyncState& state, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                  const ResyncRunFn& run) {
  ResyncResult result;
  try {
    result = run(ProgressFor(state, app), StopFor(state));
  } catch (...) {
    const std::string what = resyncPanicText(std::current_exception());
    base::Logf("resync: runner panicked, finalizing anyway: {}", what);
    diag::addDebugLog("resync: runner panic (state finalized): {}", what);
    result = {};
  }
  setResyncComplete(state, app, deviceId, albumName, result);
}

}  // namespace

base::Result<ResyncTarget> chooseResyncTarget(ResyncHost& app, const std::string& deviceId,
                                              const std::string& albumName) {
  std::string managedDir;
  return ChooseTarget(app, deviceId, albumName, managedDir);
}

base::Status ResyncFolder(ResyncState& state, ResyncHost& app, const std::string& deviceId,
                          const std::string& albumName) {
  auto target = chooseResyncTarget(app, deviceId, albumName);
  if (!target) return base::Fail(target.error());
  StartResync(state, app, deviceId, albumName,
              [t = std::move(*target), &app, deviceId, albumName](const ResyncProgressFn& progress,
                                                                  const StopFn& stop) {
                return RunTarget(t, app, deviceId, albumName, progress, stop, false);
              });
  return {};
}

ResyncResult ResyncFolderBlocking(ResyncState& state, ResyncHost& app, const std::string& deviceId,
                                  const std::string& albumName) {
  return resyncFolderBlockingWithOptions(state, app, deviceId, albumName, false);
}

ResyncResult ResyncFolderCatalogBlocking(ResyncState& state, ResyncHost& app, const std::string& deviceId,
                                         const std::string& albumName) {
  return resyncFolderBlockingWithOptions(state, app, deviceId, albumName, true);
}

ResyncResult resyncFolderBlockingWithOptions(ResyncState& state, ResyncHost& app, const std::string& deviceId,
                                             const std::string& albumName, bool catalogOnly) {
  std::string managedDir;
  auto target = ChooseTarget(app, deviceId, albumName, managedDir);
  if (!target) {
    if (target.error().Is(errMemoryAlbumSourceMissing)) {
      base::Logf("resync: skipped memory album with missing source device={} folder={} managed={}",
                 base::Quote(deviceId), base::Quote(albumName), base::Quote(managedDir));
      diag::addDebugLog(
          "resync: skipped memory album {} because original source folder is missing; use Relocate source folder",
          albumName);
    }
    return {};
  }
  {
    std::lock_guard lock(state.resyncMu);
    BeginRun(state, deviceId, albumName);
  }
  ResyncResult result;
  try {
    EmitStart(app, deviceId, albumName);
    result = RunTarget(*target, app, deviceId, albumName, ProgressFor(state, app), StopFor(state), catalogOnly);
  } catch (...) {
    setResyncComplete(state, app, deviceId, albumName, {});
    throw;
  }
  setResyncComplete(state, app, deviceId, albumName, result);
  return result;
}

void StartResync(ResyncState& state, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                 ResyncRunFn run) {
  {
    std::lock_guard lock(state.resyncMu);
    if (state.resyncRunning) return;
    BeginRun(state, deviceId, albumName);
    state.resyncDone = 0;
    state.resyncTotal = 0;
    state.resyncLastResult = {};
  }
  try {
    EmitStart(app, deviceId, albumName);
    crashlog::StartTask("resync.runner", [&state, &app, deviceId, albumName, run = std::move(run)] {
      RunAndFinish(state, app, deviceId, albumName, run);
    });
  } catch (...) {
    // The run never started (no thread for it), but its state must still end.
    base::Logf("resync: start runner: {}", resyncPanicText(std::current_exception()));
    setResyncComplete(state, app, deviceId, albumName, {});
    throw;
  }
}

void StopResync(ResyncState& state) {
  std::lock_guard lock(state.resyncMu);
  state.resyncStopRequested = true;
}

ResyncProgress GetResyncProgress(ResyncState& state) {
  std::lock_guard lock(state.resyncMu);
  return ResyncProgress{state.resyncDone, state.resyncTotal, state.resyncRunning, state.resyncDeviceId,
                        state.resyncFolder};
}

void setResyncProgress(ResyncState& state, ResyncHost& app, int64_t done, int64_t total, std::string_view phase) {
  state.resyncDone = done;
  state.resyncTotal = total;
  if (std::string word = base::TrimSpace(phase); !word.empty()) state.resyncPhase = std::move(word);
  app.emit("resyncProgress", base::Json{{"done", done},
                                        {"total", total},
                                        {"folder", state.resyncFolder},
                                        {"deviceId", state.resyncDeviceId},
                                        {"phase", state.resyncPhase}});
}

void setResyncComplete(ResyncState& state, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                       const ResyncResult& result) {
  bool stopped = false;
  {
    std::lock_guard lock(state.resyncMu);
    stopped = state.resyncStopRequested;
    if (state.resyncActiveRuns > 0) state.resyncActiveRuns -= 1;
    if (state.resyncActiveRuns == 0) {
      state.resyncRunning = false;
      state.resyncStopRequested = false;
      state.resyncPhase.clear();
    }
    state.resyncLastResult = result;
    state.resyncEverCompleted = true;
    state.resyncLastStopped = stopped;
    state.resyncLastFolder = albumName;
  }
  app.emit("resyncComplete", base::Json{{"added", result.Added},
                                        {"removed", result.Removed},
                                        {"thumbnailsCreated", result.ThumbnailsCreated},
                                        {"thumbnailsRemoved", result.ThumbnailsRemoved},
                                        {"driveUploaded", result.DriveUploaded},
                                        {"deviceId", deviceId},
                                        {"folder", albumName},
                                        {"stopped", stopped}});
  app.emitRefreshUI();
  if (albumName != kDefaultAlbum && !deviceId.empty() && app.driveConnected(deviceId)) {
    (void)seams::drive()->StartDriveSyncForFolder(deviceId, albumName);
  }
}

}  // namespace tolvo::app::media
