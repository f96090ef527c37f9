// The base's calls into face indexing (face engines and packs, the ONNX Runtime set-up, the
// album face databases, face-index runs and the upload face queue).
// One process-wide implementation; until face indexing installs its own, every call gives
// the inert answer of a desktop without face recognition. Any thread may call, and Install
// may run while others call: a call in flight keeps the implementation it started with.
//
// Not seams: `Descriptor` and `ActiveDescriptor` are "facerec/descriptor.h"; `DBPath`,
// `FacesDirPath` and `ReadStats` are "face/paths.h" and "face/stats.h".
// Lives in App, not here: the face-index run (FaceIndexRun of app/core/jobs.h, with its own
// lock). The upload face queue is face indexing's own; its status is asked through
// uploadFaceQueueActivityStatus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/seams/records.h"
#include "base/error.h"
#include "face/cluster.h"

namespace tolvo::app::seams {

// The error of every face-indexing call while face indexing is absent.
inline constexpr std::string_view kFaceIndexingUnavailable = "face indexing unavailable";
// The error of the face engine calls while no engine can be had (facerec's own text).
inline constexpr std::string_view kFaceEngineUnavailable = "facerec: engine unavailable";
// The runtime set-up's error when no ONNX Runtime is carried (clipmodel's own text).
inline constexpr std::string_view kRuntimeUnavailable =
    "clipmodel: embedded libonnxruntime.so.1 unavailable on this platform";

// The stop error of IndexAlbum, compared by identity ("face clustering canceled"): face's own
// sentinel, so a stop that the face package reports is recognised here.
inline constexpr const base::ErrorId& kErrFaceClusteringCanceled = face::kErrFaceClusteringCanceled;

// A loaded face engine; the base only logs its model id and hands it back to IndexAlbum
// and SmokeTest. Shared by all its users; the implementation serialises its own inference.
class FaceEngine {
 public:
  virtual ~FaceEngine() = default;
  // The `ModelID` of the engine's descriptor.
  virtual std::string ModelID() const = 0;
};

// An open album face database (`FaceDB`); one handle may be used by several threads.
class FaceDB {
 public:
  struct Counts {
    int64_t faces = 0;
    int64_t clusters = 0;
  };
  virtual ~FaceDB() = default;
  // `ClusterStats`: face rows and cluster rows.
  virtual base::Result<Counts> ClusterStats() = 0;
  // `UserVisibleClusterCount`: clusters with a face of quality score 8 or more.
  virtual base::Result<int64_t> UserVisibleClusterCount() = 0;
  // `DeleteSourceFilenames`: removes those files' faces and crops; the face rows removed.
  virtual base::Result<int64_t> DeleteSourceFilenames(const std::vector<std::string>& names) = 0;
  // `ReclusterAll`: clusters every face of the database again, without progress or stop function.
  virtual base::Status ReclusterAll() = 0;
  // `SyncUniqueThumbnails`: rebuilds the person thumbnails; the files written.
  virtual base::Result<int64_t> SyncUniqueThumbnails() = 0;
  // `Close`.
  virtual base::Status Close() = 0;
};

class FaceIndexing {
 public:
  virtual ~FaceIndexing() = default;

  // `ActiveEngine` of facerec: the cached engine of the configured family, built when needed.
  // Inert: kFaceEngineUnavailable.
  virtual base::Result<std::shared_ptr<FaceEngine>> ActiveEngine();
  // `ActiveEngineLoaded` of facerec: an engine of the configured family is cached. Inert: false.
  virtual bool ActiveEngineLoaded();
  // `IndexAlbum` of face, through the engine's indexing adapter: indexes, clusters and syncs the
  // album's faces; kErrFaceClusteringCanceled when stopped. Inert: kFaceIndexingUnavailable.
  virtual base::Status IndexAlbum(const std::string& sourceDir, const std::string& albumDir,
                                  const std::string& thumbDir, const std::vector<std::string>& fileNames,
                                  const std::shared_ptr<FaceEngine>& engine, int workers,
                                  const std::function<void(int64_t done, int64_t total)>& progress,
                                  const std::function<void(const std::string& phase)>& phase,
                                  const std::function<bool()>& stop);
  // `SmokeTest` of facerec: detection on imagePath (when given) and one embedding of the
  // descriptor's size. Inert: kFaceEngineUnavailable.
  virtual base::Status SmokeTest(const std::shared_ptr<FaceEngine>& engine, const std::string& imagePath);
  // `RunBuffaloLSmokeTest` of facerec. Inert: not passed, kFaceEngineUnavailable.
  virtual SmokeTestResult RunBuffaloLSmokeTest();
  // `SwitchFamily` of facerec: stores the setting activeFaceFamily. Inert: kFaceIndexingUnavailable.
  virtual base::Status SwitchFamily(const std::string& family);

  // `ValidateBuffaloL` of facepack. Inert: dir and dirSet from the argument, not ready, the
  // one issue kFaceIndexingUnavailable.
  virtual PackStatus ValidateBuffaloL(const std::string& dir);
  // `SampleManifestJSON` of facepack: the expected Buffalo_L manifest. Inert: "".
  virtual std::string SampleManifestJSON();

  // `ModelFileExists` of face: the face embedding model file in dir is non-empty. Inert: false.
  virtual bool ModelFileExists(const std::string& dir);
  // `EnsureModel` of face: loads the default face model from dir. Inert: kFaceIndexingUnavailable.
  virtual base::Status EnsureModel(const std::string& dir);
  // `IsModelReady` of face: the default face model is loaded. Inert: false.
  virtual bool IsModelReady();
  // `binDir` of clipmodel: the configuration folder's `bin`, made when missing.
  // Inert: kFaceIndexingUnavailable.
  virtual base::Result<std::string> binDir();
  // `EnsureRuntimeExtracted` of clipmodel: writes the ONNX Runtime into `bin` once per
  // process. Inert: kRuntimeUnavailable.
  virtual base::Status EnsureRuntimeExtracted();
  // `OpenFaceDB` of face: opens (creating) the album's face database for the model.
  // Inert: kFaceIndexingUnavailable.
  virtual base::Result<std::unique_ptr<FaceDB>> OpenFaceDB(const std::string& albumDir, const std::string& modelID,
                                                           const std::string& clusterMetric, double pairThreshold,
                                                           double centroidThreshold);

  // The upload face queue's activity line: "Upload face processing: %d files pending
  // completion", or "" when none wait. Inert: "".
  virtual std::string uploadFaceQueueActivityStatus();
  // `StartFaceIndex` of App: starts the task "face.index" unless a run is active.
  // Inert: "face recognition unavailable: " + kFaceEngineUnavailable.
  virtual base::Status StartFaceIndex(const std::string& deviceId, const std::string& albumName);
  // `StartFaceIndexClear` of App: the same after clearing the album's face index.
  // Inert: "face recognition unavailable: " + kFaceEngineUnavailable.
  virtual base::Status StartFaceIndexClear(const std::string& deviceId, const std::string& albumName);
  // `StopFaceIndex` of App: asks a face-index run to stop. Inert: does nothing.
  virtual void StopFaceIndex();
  // `IndexUploadedCameraRollFace` of App: queues an uploaded file for face indexing.
  // Inert: does nothing.
  virtual void IndexUploadedCameraRollFace(const std::string& deviceId, const std::string& fileName);
};

// Face indexing in force: the installed one, else the inert default. Never null.
std::shared_ptr<FaceIndexing> faces();
// Installs face indexing for every later call (once, at start-up); null restores the inert one.
void Install(std::shared_ptr<FaceIndexing> impl);

}  // namespace tolvo::app::seams
