// Re-sync run control: picks an album's folders and database, admits one background run at a
// time, turns the engine's progress into App's re-sync state and UI events, records how the
// last run ended and, after a run of any album but the Camera Roll, starts its Drive sync.
//
// App holds one ResyncState; every function below may be called from any thread. All fields
// are read and written under resyncMu, which is never held together with another job's lock
// and is held only while "resyncProgress" is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/media/resync_engine.h"
#include "base/error.h"

namespace tolvo::app::media {

// The re-sync job's fields of App, guarded by resyncMu.
struct ResyncState {
  std::mutex resyncMu;
  int64_t resyncDone = 0;            // done count of the latest progress call
  int64_t resyncTotal = 0;           // total of the latest progress call
  bool resyncRunning = false;        // a run is under way (set while resyncActiveRuns > 0)
  bool resyncStopRequested = false;  // cleared when a run starts and when the last one ends
  std::string resyncDeviceId;        // device of the current or last run
  std::string resyncFolder;          // album of the current or last run
  std::string resyncPhase;           // "thumbnails", "video", "vector", "face"; "" when idle
  ResyncResult resyncLastResult;     // counters of the last ended run
  bool resyncEverCompleted = false;  // some run has ended since the program started
  bool resyncLastStopped = false;    // the last ended run had a stop request
  std::string resyncLastFolder;      // album of the last ended run
  int resyncActiveRuns = 0;          // runs under way: a blocking run may overlap another
};

// A run handed to StartResync: performs the re-sync with these functions, returns its counters.
using ResyncRunFn = std::function<ResyncResult(const ResyncProgressFn& progress, const StopFn& stop)>;

// What GetResyncProgress reads.
struct ResyncProgress {
  int64_t done = 0;
  int64_t total = 0;
  bool running = false;
  std::string deviceId;
  std::string folder;
};

// Where one album's re-sync works.
struct ResyncTarget {
  std::string scanDir;   // where its media lie
  std::string thumbDir;  // its ".thumbnails" folder
  std::string albumDir;  // its managed folder (databases)
  std::shared_ptr<db::DB> database;
};

// The album's folders and database, or "device manager not available", "device %q not
// found", "folder %q not found for device", or errMemoryAlbumSourceMissing.
base::Result<ResyncTarget> chooseResyncTarget(ResyncHost& app, const std::string& deviceId,
                                              const std::string& albumName);
// "memory album source folder is missing; use Relocate source folder before re-sync".
extern const base::ErrorId errMemoryAlbumSourceMissing;

// Re-syncs the album in the background (task "resync.runner"); a run under way makes it a
// silent no-op. Only the album lookup fails.
base::Status ResyncFolder(ResyncState& state, ResyncHost& app, const std::string& deviceId,
                          const std::string& albumName);
// A full re-sync in the caller's thread; all zero when the album cannot be had.
ResyncResult ResyncFolderBlocking(ResyncState& state, ResyncHost& app, const std::string& deviceId,
                                  const std::string& albumName);
// The same, catalogue only.
ResyncResult ResyncFolderCatalogBlocking(ResyncState& state, ResyncHost& app, const std::string& deviceId,
                                         const std::string& albumName);
// Body of both blocking entries; neither waits for nor tests a running re-sync. An exception
// from the run ends the run's state and then reaches the caller.
ResyncResult resyncFolderBlockingWithOptions(ResyncState& state, ResyncHost& app, const std::string& deviceId,
                                             const std::string& albumName, bool catalogOnly);

// Starts run in the task "resync.runner" unless a run is under way (then nothing happens).
// However the run ends, the state is finalised (all-zero counters after an exception); when
// the task cannot be started, the state is finalised and the exception passed on.
void StartResync(ResyncState& state, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                 ResyncRunFn run);
// Asks every run under way to stop; an idle request stays until the next start clears it.
void StopResync(ResyncState& state);
// The five progress fields, read under resyncMu.
ResyncProgress GetResyncProgress(ResyncState& state);

// The progress function's body; the caller holds resyncMu. Stores done and total, takes a
// non-blank trimmed phase word, then sends "resyncProgress".
void setResyncProgress(ResyncState& state, ResyncHost& app, int64_t done, int64_t total, std::string_view phase);
// Ends the run of (deviceId, albumName): records its result and, when it was the last run
// under way, clears the running state; sends "resyncComplete" and "refreshUI"; after a run of
// any album but the Camera Roll on a phone signed in to Drive, starts that album's Drive sync.
void setResyncComplete(ResyncState& state, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                       const ResyncResult& result);

}  // namespace tolvo::app::media
