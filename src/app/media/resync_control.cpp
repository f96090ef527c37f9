// Re-sync run control. The asynchronous entry admits one run at a time; the blocking entries
// (the album folder scan's) neither wait for nor test a running one, so the run state counts
// the runs under way and reads as running until the last of them has ended. Every way out of
// a run, an exception included, ends its state.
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

// The blocking entry tests for this id to tell the refusal from every other lookup failure: it is
// the one case logged there before the empty result goes back.
const base::ErrorId errMemoryAlbumSourceMissing{
    "memory album source folder is missing; use Relocate source folder before re-sync"};

namespace {

// Used both for the run state and for the "resyncStart" event, so a page that reads the state and
// one that waits for the event see the same first phase word.
constexpr std::string_view kStartPhase = "thumbnails";

// The album's folders; managedDir receives the album's managed folder once it is known.
base::Result<ResyncTarget> ChooseTarget(ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                                        std::string& managedDir) {
  // Two lookups follow, one for the Camera Roll and one for any other album. Each has two ways to
  // fail, an error result or a null context, and both give the same "not found" text.
  devicectx::Manager* mgr = app.deviceManager();
  if (mgr == nullptr) return base::Fail("device manager not available");
  if (albumName == kDefaultAlbum) {
    auto ctx = mgr->Get(deviceId);
    if (!ctx || !*ctx) return base::Fail(fmt::format("device {} not found", base::Quote(deviceId)));
    const devicectx::Ctx& c = **ctx;
    managedDir = c.Path;
    // The Camera Roll has no separate source: the folder scanned is also the managed one.
    return ResyncTarget{c.Path, c.ThumbDir, c.Path, c.DB};
  }
  auto sub = mgr->GetSubfolder(deviceId, albumName);
  if (!sub || !*sub) return base::Fail(fmt::format("folder {} not found for device", base::Quote(albumName)));
  const devicectx::SubfolderCtx& s = **sub;
  // Set before the source is checked, because a failed Result carries no target and the caller
  // still wants this folder for its log line.
  managedDir = s.Path;
  const auto albums = seams::albums();
  const std::string source = s.SourcePath();
  std::string scanDir = albums->recoverSubfolderSourcePath(deviceId, albumName, source);
  // An empty answer means no usable source folder, so the managed folder is scanned instead. The
  // engine deletes rows whose files are not in the scanned folder, hence the refusal: source
  // missing, 0 media files in the managed folder and 40 indexed rows fails here, while a single
  // media file there lets the run go on over the managed folder.
  if (scanDir.empty()) {
    // A memory album whose source is gone would lose every row; only a relocation helps.
    if (albums->albumSourcePathMissing(source, s.Path) && CountMediaFilesInDir(s.Path) == 0 &&
        albums->memoryAlbumHasIndexedRows(s.Path)) {
      return base::Fail(errMemoryAlbumSourceMissing);
    }
    scanDir = s.Path;
  }
  // Only scanDir may point at the source; thumbnails and the database stay with the managed
  // folder.
  return ResyncTarget{std::move(scanDir), s.ThumbDir, s.Path, s.DB};
}

void EmitStart(ResyncHost& app, const std::string& deviceId, const std::string& albumName) {
  app.emit("resyncStart",
           base::Json{{"folder", albumName}, {"deviceId", deviceId}, {"phase", std::string(kStartPhase)}});
}

// The function keeps references to run and app, so both must outlive the run that calls it.
ResyncProgressFn ProgressFor(ResyncRun& run, ResyncHost& app) {
  return [&run, &app](int64_t done, int64_t total, std::string_view phase) {
    run.setProgress(app, done, total, phase);
  };
}

// Polls the shared flag, which an overlapping run's start can turn back to false; the engine's
// StopLatch holds on to the first yes.
StopFn StopFor(ResyncRun& run) {
  return [&run] { return run.stopRequested(); };
}

// With catalogOnly the engine returns after the video proxies, before the embedding and face
// phases and the orphan-preview clean-up.
ResyncResult RunTarget(const ResyncTarget& t, ResyncHost& app, const std::string& deviceId,
                       const std::string& albumName, const ResyncProgressFn& progress, const StopFn& stop,
                       bool catalogOnly) {
  return RunResyncWithOptions(t.scanDir, t.thumbDir, t.albumDir, t.database, deviceId, albumName, app, progress, stop,
                              ResyncOptions{catalogOnly});
}

// The body of "resync.runner": the run, then its end, whatever happened in it.
void RunAndFinish(ResyncRun& run, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                  const ResyncRunFn& fn) {
  ResyncResult result;
  try {
    result = fn(ProgressFor(run, app), StopFor(run));
  } catch (...) {
    const std::string what = resyncPanicText(std::current_exception());
    base::Logf("resync: runner panicked, finalizing anyway: {}", what);
    diag::addDebugLog("resync: runner panic (state finalized): {}", what);
    // The counters reach this function only as fn's return value, so what the run had counted
    // before it threw is lost and the completion event shows zeros.
    result = {};
  }
  setResyncComplete(run, app, deviceId, albumName, result);
}

}  // namespace

base::Result<ResyncTarget> chooseResyncTarget(ResyncHost& app, const std::string& deviceId,
                                              const std::string& albumName) {
  std::string managedDir;
  return ChooseTarget(app, deviceId, albumName, managedDir);
}

// ---- The run state

void ResyncRun::beginLocked(const std::string& deviceId, const std::string& albumName) {
  // The caller holds mu_, which is not recursive, so nothing here may call a public method of this
  // class.
  state_.running = true;
  state_.activeRuns += 1;
  state_.stopRequested = false;
  // The newest run takes over the album fields. With overlapping runs they may name another album
  // than the one ending, which is why end() is given its album as an argument.
  state_.deviceId = deviceId;
  state_.folder = albumName;
  state_.phase = kStartPhase;
}

bool ResyncRun::beginIfIdle(const std::string& deviceId, const std::string& albumName) {
  std::lock_guard lock(mu_);
  // Test and marking share one lock hold, so of two simultaneous callers only one is admitted.
  if (state_.running) return false;
  beginLocked(deviceId, albumName);
  state_.done = 0;
  state_.total = 0;
  state_.lastResult = {};
  return true;
}

void ResyncRun::beginAlongside(const std::string& deviceId, const std::string& albumName) {
  std::lock_guard lock(mu_);
  beginLocked(deviceId, albumName);
}

void ResyncRun::setProgress(ResyncHost& host, int64_t done, int64_t total, std::string_view phase) {
  std::lock_guard lock(mu_);
  state_.done = done;
  state_.total = total;
  // The engine's file loop reports with an empty phase, which keeps the current word: after a
  // start that is "thumbnails", until " video " or the like arrives and is stored as "video".
  if (std::string word = base::TrimSpace(phase); !word.empty()) state_.phase = std::move(word);
  // The host must not call back into this object from emit, since mu_ is still held and the thread
  // would block on itself.
  host.emit("resyncProgress", base::Json{{"done", done},
                                         {"total", total},
                                         {"folder", state_.folder},
                                         {"deviceId", state_.deviceId},
                                         {"phase", state_.phase}});
}

bool ResyncRun::end(const std::string& albumName, const ResyncResult& result) {
  std::lock_guard lock(mu_);
  // Read before the block below may clear it.
  const bool stopped = state_.stopRequested;
  // Never goes below zero, even for a state set by a test that has no run behind it.
  if (state_.activeRuns > 0) state_.activeRuns -= 1;
  // With two runs under way the first end takes the count from 2 to 1 and leaves running, stop
  // request and phase alone; the second takes it to 0 and clears them.
  if (state_.activeRuns == 0) {
    state_.running = false;
    state_.stopRequested = false;
    state_.phase.clear();
  }
  state_.lastResult = result;
  state_.everCompleted = true;
  state_.lastStopped = stopped;
  state_.lastFolder = albumName;
  return stopped;
}

void ResyncRun::requestStop() {
  std::lock_guard lock(mu_);
  state_.stopRequested = true;
}

bool ResyncRun::stopRequested() const {
  std::lock_guard lock(mu_);
  return state_.stopRequested;
}

bool ResyncRun::running() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

std::optional<std::string> ResyncRun::runningPhase() const {
  std::lock_guard lock(mu_);
  if (!state_.running) return std::nullopt;
  return state_.phase;
}

ResyncProgress ResyncRun::progress() const {
  std::lock_guard lock(mu_);
  // Filled by position, so the order must match the fields of ResyncProgress.
  return ResyncProgress{state_.done, state_.total, state_.running, state_.deviceId, state_.folder};
}

ResyncRunState ResyncRun::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void ResyncRun::setStateForTest(ResyncRunState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// ---- The entries

base::Status ResyncFolder(ResyncRun& run, ResyncHost& app, const std::string& deviceId,
                          const std::string& albumName) {
  // The lookup comes before admission, so its error is returned even while another run is under
  // way.
  auto target = chooseResyncTarget(app, deviceId, albumName);
  if (!target) return base::Fail(target.error());
  // The task outlives this call, so the target and both names are held by value; the target's
  // shared pointer keeps the database alive for the run.
  StartResync(run, app, deviceId, albumName,
              [t = std::move(*target), &app, deviceId, albumName](const ResyncProgressFn& progress,
                                                                  const StopFn& stop) {
                return RunTarget(t, app, deviceId, albumName, progress, stop, false);
              });
  // Success means the album was found, not that a run started: StartResync may have declined.
  return {};
}

ResyncResult ResyncFolderBlocking(ResyncRun& run, ResyncHost& app, const std::string& deviceId,
                                  const std::string& albumName) {
  return resyncFolderBlockingWithOptions(run, app, deviceId, albumName, false);
}

ResyncResult ResyncFolderCatalogBlocking(ResyncRun& run, ResyncHost& app, const std::string& deviceId,
                                         const std::string& albumName) {
  return resyncFolderBlockingWithOptions(run, app, deviceId, albumName, true);
}

ResyncResult resyncFolderBlockingWithOptions(ResyncRun& run, ResyncHost& app, const std::string& deviceId,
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
    // No run has begun at this point, so no event is sent and the last result stays as it was.
    return {};
  }
  // From here on the begin must be matched by exactly one setResyncComplete, or the state would
  // read as running for good.
  run.beginAlongside(deviceId, albumName);
  ResyncResult result;
  try {
    // Inside the try, so that a failing start event also ends the run's state.
    EmitStart(app, deviceId, albumName);
    result = RunTarget(*target, app, deviceId, albumName, ProgressFor(run, app), StopFor(run), catalogOnly);
  } catch (...) {
    setResyncComplete(run, app, deviceId, albumName, {});
    throw;
  }
  // Kept outside the try: an exception from here would otherwise reach the handler and end the run
  // twice, taking an overlapping run's count with it.
  setResyncComplete(run, app, deviceId, albumName, result);
  return result;
}

void StartResync(ResyncRun& run, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                 ResyncRunFn fn) {
  if (!run.beginIfIdle(deviceId, albumName)) return;
  try {
    EmitStart(app, deviceId, albumName);
    crashlog::StartTask("resync.runner", [&run, &app, deviceId, albumName, fn = std::move(fn)] {
      RunAndFinish(run, app, deviceId, albumName, fn);
    });
  } catch (...) {
    // The run never started (no thread for it), but its state must still end.
    base::Logf("resync: start runner: {}", resyncPanicText(std::current_exception()));
    setResyncComplete(run, app, deviceId, albumName, {});
    throw;
  }
}

void setResyncComplete(ResyncRun& run, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                       const ResyncResult& result) {
  // The state ends before the event goes out, so a page that asks on "resyncComplete" no longer
  // finds this run counted.
  const bool stopped = run.end(albumName, result);
  // Deduped and Embedded are not sent; they can be read from the state's lastResult.
  app.emit("resyncComplete", base::Json{{"added", result.Added},
                                        {"removed", result.Removed},
                                        {"thumbnailsCreated", result.ThumbnailsCreated},
                                        {"thumbnailsRemoved", result.ThumbnailsRemoved},
                                        {"driveUploaded", result.DriveUploaded},
                                        {"deviceId", deviceId},
                                        {"folder", albumName},
                                        {"stopped", stopped}});
  app.emitRefreshUI();
  // Neither the counters nor the stop flag is looked at, so a stopped or failed run starts the
  // sync too. The Camera Roll is left out here; the engine sends its new thumbnails to Drive
  // during the run.
  if (albumName != kDefaultAlbum && !deviceId.empty() && app.driveConnected(deviceId)) {
    (void)seams::drive()->StartDriveSyncForFolder(deviceId, albumName);
  }
}

}  // namespace tolvo::app::media
