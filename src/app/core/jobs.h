// The long jobs' run states that App keeps besides the re-sync's (media::ResyncRun): one small
// class per job, each owning its state and its own mutex. The status snapshot copies each
// job's state with one call, the busy check asks each job whether it runs (and in which
// phase), and the subsystems that run a job change its state only through its methods.
//
// App owns one object of each class for its whole life. Every method may be called from any
// thread. A method takes only its own object's lock and, but for two exceptions, calls
// nothing while it holds it, so no call ever holds two job locks at once. The exceptions
// each take a lock that is always taken last and never waits on a job: a job sending its own
// progress event (the event queue's lock; the re-sync's run does so), and
// UpdateBusyOps::begin registering its activity (the activity tracker's lock).
//
// The jobs whose subsystems have not landed yet keep only the state and the reads; their
// setStateForTest replaces the whole state for the tests of the snapshot and the busy
// check, and the subsystems bring their own methods when they land.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/seams/persons.h"

namespace tolvo::app::core {

// Uploads being received: the upload route brackets every received file with begin and end.
class UploadsInFlight {
 public:
  void begin();
  // Never goes below 0.
  void end();
  // Whether some upload is being received.
  bool inProgress() const;

 private:
  mutable std::mutex mu_;  // count_
  int64_t count_ = 0;
};

// Registered operations that defer a self-update: reason text to count; a reason is listed
// only while its count is at least 1.
class UpdateBusyOps {
 public:
  // Registers an operation (trimmed reason, "operation in progress" when blank) with a
  // tracked activity of that label; returns its release, to be called once (later calls do
  // nothing). The object must outlive the release.
  std::function<void()> begin(std::string reason);
  // The reason of some registered operation (the first in byte order), "" when none.
  std::string reason() const;

 private:
  void release(const std::string& reason);

  mutable std::mutex mu_;  // ops_
  std::map<std::string, int64_t> ops_;
};

// The library move's progress.
struct MoveState {
  int64_t done = 0;
  int64_t total = 0;
  bool running = false;
  std::string error;  // the last move's error, "" when none
};

// The library move (move or copy of the base folder).
class LibraryMove {
 public:
  // A copying move starts: done 0, the total, running, no error.
  void begin(int64_t total);
  void setDone(int64_t done);
  // The move ends: not running, with the error text ("" after success).
  void end(std::string error);
  MoveState snapshot() const;
  bool running() const;
  void setStateForTest(MoveState state);

 private:
  mutable std::mutex mu_;  // state_
  MoveState state_;
};

// The face-index run's progress; the re-sync's face phase uses it too.
struct FaceIndexState {
  int64_t done = 0;
  int64_t total = 0;
  bool running = false;
  bool stopRequested = false;
  std::string deviceId;
  std::string folder;
  std::string phase;
};

// The face-index run. The re-sync's face phase borrows it through claim and release (App
// forwards its ResyncHost calls here).
class FaceIndexRun {
 public:
  // When no run is active: marks one running for the album (stop request cleared, done and
  // total 0, phase "indexing") and returns true; else changes nothing and returns false.
  bool claim(const std::string& deviceId, const std::string& albumName);
  // Clears the running and stop-requested flags and the phase word; the rest stays.
  void release();
  // Stores done and total; returns the phase word.
  std::string setCounts(int64_t done, int64_t total);
  // Stores the phase word; returns (done, total).
  std::pair<int64_t, int64_t> setPhase(const std::string& phase);
  // Whether the user asked face indexing to stop.
  bool stopRequested() const;
  // Sets the stop request, whether or not a run is active (the next claim clears it).
  void requestStop();
  bool running() const;

  // The phase word of the active run ("" when it has none), nullopt when none is active.
  std::optional<std::string> runningPhase() const;
  FaceIndexState snapshot() const;
  void setStateForTest(FaceIndexState state);

 private:
  mutable std::mutex mu_;  // state_
  FaceIndexState state_;
};

// The device-wide global-person rebuild's state.
struct GlobalFacesRebuildState {
  int64_t done = 0;
  int64_t total = 0;
  int64_t failed = 0;
  bool running = false;
  bool stopRequested = false;
  bool canceled = false;
  std::string deviceId;
  std::string current;
  std::string error;
  std::optional<std::chrono::steady_clock::time_point> startedAt;  // none before the first rebuild
};

// The device-wide global-person rebuild.
class GlobalFacesRebuild {
 public:
  // The progress record, computed under the lock: the seconds since the last start, and the
  // seconds left at the pace so far (0 once finished; -1 before any rebuild and while the
  // pace cannot tell).
  seams::GlobalFacesRebuildProgress progress() const;
  bool running() const;
  GlobalFacesRebuildState snapshot() const;
  void setStateForTest(GlobalFacesRebuildState state);
  // Runs fn on the state under the lock and returns its result; the rebuild job's changes
  // go through here. fn must not send events or take other locks.
  template <typename F>
  auto update(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(state_);
  }

 private:
  mutable std::mutex mu_;  // state_
  GlobalFacesRebuildState state_;
};

// The album Drive sync's progress, without the per-album record.
struct DriveFolderSyncProgress {
  int64_t done = 0;
  int64_t total = 0;
  bool running = false;
  bool stopRequested = false;
  std::string deviceId;
  std::string folder;
};

// The album Drive sync's state; `completed` is Drive sync's own record of the albums fully
// synced during this run of the program (device id -> album -> flag).
struct DriveFolderSyncState {
  DriveFolderSyncProgress progress;
  std::map<std::string, std::map<std::string, bool>> completed;
};

// The album Drive sync.
class DriveFolderSync {
 public:
  // The progress without the per-album record, which the snapshot does not show.
  DriveFolderSyncProgress progress() const;
  bool running() const;
  DriveFolderSyncState snapshot() const;
  void setStateForTest(DriveFolderSyncState state);

  // Claims the job for the phone's album unless one runs (then false and nothing changes):
  // running set, stop request cleared, counters 0.
  bool begin(const std::string& deviceId, const std::string& folder);
  // The same without looking at the running flag (a run the caller waits for).
  void reset(const std::string& deviceId, const std::string& folder);
  void setCounts(int64_t done, int64_t total);
  void requestStop();
  bool stopRequested() const;
  // Back to idle (flags cleared, texts emptied, counters 0); the stop request as it was.
  bool clear();
  // Records the album as fully synced during this run; the record only grows.
  void markCompleted(const std::string& deviceId, const std::string& folder);
  bool completed(const std::string& deviceId, const std::string& folder) const;

 private:
  mutable std::mutex mu_;  // state_
  DriveFolderSyncState state_;
};

// The Camera Roll thumbnail sync to Drive: which phone's sync runs here.
class DriveThumbnailSync {
 public:
  // The device id of the running sync, "" when none.
  std::string deviceId() const;
  void setDeviceForTest(std::string deviceId);
  // Takes the slot for the phone; false when it already names that phone (another phone's
  // sync that may still run is not held back).
  bool claim(const std::string& deviceId);
  // Empties the slot when it still names the phone.
  void release(const std::string& deviceId);

 private:
  mutable std::mutex mu_;  // deviceId_
  std::string deviceId_;
};

// The folder scan's progress.
struct AlbumScanState {
  bool running = false;
  bool stopRequested = false;
  std::string deviceId;
  std::string rootPath;
  int64_t done = 0;
  int64_t total = 0;
  int64_t foundCount = 0;
};

// The folder scan that proposes albums (run by album management through App).
class AlbumScan {
 public:
  // When no scan runs: marks one running for the phone and root (stop request cleared,
  // counters 0) and returns true; else changes nothing and returns false.
  bool begin(const std::string& deviceId, const std::string& rootPath);
  // Sets the stop request, whether a scan runs or not; the next start clears it.
  void requestStop();
  bool stopRequested() const;
  void setCounts(int64_t done, int64_t total, int64_t found);
  // Clears the running flag and the stop request; the rest stays for the page to read.
  void end();

  AlbumScanState snapshot() const;
  bool running() const;
  void setStateForTest(AlbumScanState state);

 private:
  mutable std::mutex mu_;  // state_
  AlbumScanState state_;
};

// The album cascade deletion's progress.
struct DeleteState {
  bool running = false;
  std::string deviceId;
  std::string folder;
  int64_t done = 0;
  int64_t total = 0;
};

// The album cascade deletion.
class AlbumDelete {
 public:
  // Replaces the whole state (album management's cascade sets it at every step).
  void set(DeleteState state);
  DeleteState snapshot() const;
  bool running() const;
  void setStateForTest(DeleteState state);

 private:
  mutable std::mutex mu_;  // state_
  DeleteState state_;
};

}  // namespace tolvo::app::core
