// Face indexing as the user and the phone see it: the face-index job that the page or the
// local server starts for one album of one phone, and the upload queue that indexes the files
// newly uploaded into a phone's own album in small batches, a second after they arrive. Both
// run the album indexing with the active face engine and then link the album's persons
// across albums (the person seam's resolveGlobalFacesForAlbum).
//
// The job's state is App's face-index run (one job in the whole program; the re-sync's face
// phase borrows the same state), reached through FaceJobHost; the upload queue is FaceJobs'
// own, under its own mutex. FaceJobs is owned by the FaceIndexing it serves and, like it,
// lives until the process ends: the tasks it starts ("face.index", "face.upload.index") hold
// on to it. Every method may be called from any thread. Progress events come from the
// indexing's worker tasks one at a time: the indexing calls progress under its own progress
// mutex, and the progress function takes the face-index run's lock inside it; nothing takes
// the two the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "devicectx/devicectx.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::app::seams {
class FaceIndexing;
}  // namespace tolvo::app::seams

namespace tolvo::app::faces {

// What the face-index jobs use of the application object. App implements it; every method
// may be called from any thread, and each face-index call takes the run's lock once and never
// holds it on return.
class FaceJobHost {
 public:
  virtual ~FaceJobHost() = default;
  // The device context manager, or null when it could not be made.
  virtual devicectx::Manager* deviceManager() = 0;
  // The settings store (the active face model).
  virtual const config::Settings& settings() const = 0;
  // Sends a UI event with a flat map payload / "refreshUI"; dropped without a window.
  virtual void emit(std::string_view event, const base::Json& payload) = 0;
  virtual void emitRefreshUI() = 0;
  // Marks the library's and the phone's folder sizes dirty.
  virtual void invalidateStorageSize(const std::string& deviceId) = 0;
  // Starts a named background task (crashlog's starter).
  virtual void startTask(std::string name, std::function<void()> fn) = 0;

  // App's face-index run. When none is active: marks one running for the album (stop
  // request cleared, done and total 0, phase "indexing") and returns true; else false.
  virtual bool claimFaceIndex(const std::string& deviceId, const std::string& albumName) = 0;
  // Clears running, the stop request and the phase; the rest stays.
  virtual void releaseFaceIndex() = 0;
  // Stores done and total; returns the phase.
  virtual std::string setFaceIndexCounts(int64_t done, int64_t total) = 0;
  // Stores the phase; returns (done, total).
  virtual std::pair<int64_t, int64_t> setFaceIndexPhase(const std::string& phase) = 0;
  virtual bool faceIndexStopRequested() = 0;
  // Sets the stop request, whether or not a run is active.
  virtual void requestFaceIndexStop() = 0;
  virtual bool faceIndexRunning() = 0;
};

// The upload queue: the files queued per phone and whether a runner task exists.
class uploadFaceBatchQueue {
 public:
  using BatchFn = std::function<void(const std::string& deviceId, const std::vector<std::string>& files)>;

  // Appends the name to the phone's pending list; true when no runner existed (the caller
  // must start one), which is then marked as existing.
  bool enqueue(const std::string& deviceId, const std::string& fileName);
  // Hands over the pending lists and leaves none; an empty hand-over also marks the runner
  // gone, in the same step.
  std::map<std::string, std::vector<std::string>> take();
  // The runner: sleeps for pause, takes the pending lists, hands each phone's list to batch,
  // and starts over until a take finds nothing.
  void run(std::chrono::milliseconds pause, const BatchFn& batch);
  // "Upload face processing: %d files pending completion" while files wait or are in work,
  // else "".
  std::string activityStatus() const;
  // Whether a runner task exists (it ends right after the take that finds nothing).
  bool runnerExists() const;

 private:
  mutable std::mutex mu;  // the fields below
  bool running = false;
  std::map<std::string, std::vector<std::string>> pending;
  int64_t remaining = 0;  // files queued and not yet processed
};

struct FaceJobsOptions {
  // How long the upload runner waits before each take.
  std::chrono::milliseconds uploadPause{1000};
};

class FaceJobs {
 public:
  // host outlives FaceJobs; faces is the FaceIndexing that owns it (engines and indexing).
  FaceJobs(FaceJobHost& host, seams::FaceIndexing& faces, FaceJobsOptions options = {});
  FaceJobs(const FaceJobs&) = delete;
  FaceJobs& operator=(const FaceJobs&) = delete;

  // Starts the task "face.index" for the album ("default": the phone's own album); returns
  // once it is started, or at once (success, nothing started) while a run is active.
  base::Status StartFaceIndex(const std::string& deviceId, const std::string& albumName);
  // The same, after removing the album's face index for the active model.
  base::Status StartFaceIndexClear(const std::string& deviceId, const std::string& albumName);
  // Asks the running job (or the re-sync's face phase) to stop at its next check.
  void StopFaceIndex();
  // Queues a file newly uploaded into the phone's own album, when that album has a face
  // database of the active model and no face-index run is active.
  void IndexUploadedCameraRollFace(const std::string& deviceId, const std::string& fileName);
  // The queue's status text (uploadFaceBatchQueue::activityStatus).
  std::string uploadFaceQueueActivityStatus() const { return uploadFaceQueue.activityStatus(); }
  bool uploadRunnerExists() const { return uploadFaceQueue.runnerExists(); }

  // The upload queue's batch: indexes the files one by one into the phone's own album, then
  // links its persons once. Never throws: a panic is reported under "face.upload.index".
  void indexUploadedFaceBatch(const std::string& deviceId, const std::vector<std::string>& files);

 private:
  base::Status startFaceIndex(const std::string& deviceId, const std::string& albumName, bool clear);
  void indexBatch(const std::string& deviceId, const std::vector<std::string>& files);

  FaceJobHost& host_;
  seams::FaceIndexing& faces_;
  const FaceJobsOptions options_;
  uploadFaceBatchQueue uploadFaceQueue;
};

}  // namespace tolvo::app::faces
