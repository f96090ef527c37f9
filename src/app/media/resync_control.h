// Re-sync run control: picks an album's folders and database, admits one background run at a
// time, turns the engine's progress into the run's state and UI events, records how the last
// run ended and, after a run of any album but the Camera Roll, starts its Drive sync.
//
// App owns one ResyncRun for its whole life and is the runs' ResyncHost. Every method of
// ResyncRun and every function below may be called from any thread. ResyncRun's lock guards
// its state only; it is never held together with another job's lock, and the only call made
// with it held is the sending of "resyncProgress" (the event sender takes only its queue's
// lock and never blocks).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/media/resync_engine.h"
#include "base/error.h"

namespace tolvo::app::media {

// What GetResyncProgress reads.
struct ResyncProgress {
  int64_t done = 0;
  int64_t total = 0;
  bool running = false;
  std::string deviceId;
  std::string folder;
};

// A copy of the whole run state, as the status snapshot shows it.
struct ResyncRunState {
  int64_t done = 0;             // done count of the latest progress call
  int64_t total = 0;            // total of the latest progress call
  bool running = false;         // a run is under way (set while activeRuns > 0)
  bool stopRequested = false;   // cleared when a run starts and when the last one ends
  std::string deviceId;         // device of the current or last run
  std::string folder;           // album of the current or last run
  std::string phase;            // "thumbnails", "video", "vector", "face"; "" when idle
  ResyncResult lastResult;      // counters of the last ended run
  bool everCompleted = false;   // some run has ended since the program started
  bool lastStopped = false;     // the last ended run had a stop request
  std::string lastFolder;       // album of the last ended run
  int activeRuns = 0;           // runs under way: a blocking run may overlap another
};

// The re-sync's run state under its own lock. The asynchronous entry admits one run at a
// time (beginIfIdle); the blocking entries neither wait for nor test a running one
// (beginAlongside), so the state counts the runs under way and reads as running until the
// last of them has ended.
class ResyncRun {
 public:
  ResyncRun() = default;
  ResyncRun(const ResyncRun&) = delete;
  ResyncRun& operator=(const ResyncRun&) = delete;

  // When no run is under way, marks one running for the album (stop request, counters and
  // last result cleared, phase "thumbnails") and returns true; else changes nothing.
  bool beginIfIdle(const std::string& deviceId, const std::string& albumName);
  // Marks one more run under way for the album (stop request cleared, phase "thumbnails");
  // the counters of the current run stay.
  void beginAlongside(const std::string& deviceId, const std::string& albumName);
  // Stores done and total, takes a non-blank trimmed phase word, then sends
  // "resyncProgress" through host with the lock still held, so that the page sees the
  // progress in the order it was made.
  void setProgress(ResyncHost& host, int64_t done, int64_t total, std::string_view phase);
  // Ends one run of the album with its result; when it was the last run under way, the
  // running state, the stop request and the phase are cleared. Returns whether a stop was
  // requested during the run.
  bool end(const std::string& albumName, const ResyncResult& result);

  // Asks every run under way to stop; an idle request stays until the next start clears it.
  void requestStop();
  // Whether a stop has been asked for (a run's stop function).
  bool stopRequested() const;

  // Whether a run is under way.
  bool running() const;
  // The phase word of the run under way ("" when it has none), nullopt when idle.
  std::optional<std::string> runningPhase() const;
  // Done, total, running, device and album of the current or last run.
  ResyncProgress progress() const;
  // A copy of the whole state.
  ResyncRunState snapshot() const;

  // Replaces the whole state: only for tests that need a state no run produces (a phase
  // word with blanks around it, a running state without a run).
  void setStateForTest(ResyncRunState state);

 private:
  void beginLocked(const std::string& deviceId, const std::string& albumName);

  mutable std::mutex mu_;  // state_
  ResyncRunState state_;
};

// A run handed to StartResync: performs the re-sync with these functions, returns its counters.
using ResyncRunFn = std::function<ResyncResult(const ResyncProgressFn& progress, const StopFn& stop)>;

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
base::Status ResyncFolder(ResyncRun& run, ResyncHost& app, const std::string& deviceId,
                          const std::string& albumName);
// A full re-sync in the caller's thread; all zero when the album cannot be had.
ResyncResult ResyncFolderBlocking(ResyncRun& run, ResyncHost& app, const std::string& deviceId,
                                  const std::string& albumName);
// The same, catalogue only.
ResyncResult ResyncFolderCatalogBlocking(ResyncRun& run, ResyncHost& app, const std::string& deviceId,
                                         const std::string& albumName);
// Body of both blocking entries; neither waits for nor tests a running re-sync. An exception
// from the run ends the run's state and then reaches the caller.
ResyncResult resyncFolderBlockingWithOptions(ResyncRun& run, ResyncHost& app, const std::string& deviceId,
                                             const std::string& albumName, bool catalogOnly);

// Starts fn in the task "resync.runner" unless a run is under way (then nothing happens).
// However the run ends, its state is finalised (all-zero counters after an exception); when
// the task cannot be started, the state is finalised and the exception passed on.
void StartResync(ResyncRun& run, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                 ResyncRunFn fn);

// Ends the run of (deviceId, albumName): records its result and, when it was the last run
// under way, clears the running state; sends "resyncComplete" and "refreshUI"; after a run of
// any album but the Camera Roll on a phone signed in to Drive, starts that album's Drive sync.
void setResyncComplete(ResyncRun& run, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                       const ResyncResult& result);

}  // namespace tolvo::app::media
