// Face indexing as the user and the phone see it: the face-index job that the page or the
// local server starts for one album of one phone, and the upload queue that indexes the files
// newly uploaded into a phone's own album in small batches, a second after they arrive. Both
// run the album indexing with the active face engine and then link the album's persons
// across albums (the person seam's resolveGlobalFacesForAlbum).
//
// The job's state is App's face-index run (core::FaceIndexRun: one job in the whole program;
// the re-sync's face phase borrows the same state); the upload queue is FaceJobs' own, under
// its own mutex. FaceJobs is owned by the FaceIndexing it serves and, like it,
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
#include <vector>

#include "app/core/app.h"
#include "app/faces/faces.h"
#include "base/error.h"

namespace tolvo::app::faces {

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

class FaceJobs {
 public:
  // app outlives FaceJobs; faces is the FaceIndexing that owns it (engines and indexing).
  FaceJobs(core::App& app, seams::FaceIndexing& faces, FaceJobsOptions options = {});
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

  core::App& app_;
  seams::FaceIndexing& faces_;
  const FaceJobsOptions options_;
  uploadFaceBatchQueue uploadFaceQueue;
};

}  // namespace tolvo::app::faces
