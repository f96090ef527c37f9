// Face indexing as installed into the face seam: the ONNX Runtime set-up, the default face
// model, the shared cache of the active face engine with both families' builders, the family
// switch, the smoke tests and the Buffalo_L pack check.
// The album face databases (app/faces/facedb.h) are the face package's; the album indexing is
// face::IndexAlbum; the face-index jobs and the upload face queue are FaceJobs (jobs.h).
//
// main makes the one FaceIndexing of the process after NewApp, over its settings store and
// the carried runtime, and installs it before the local server starts; it lives until the
// process ends. Every method is safe from any thread (see clipmodel::Runtime and
// facerec::EngineCache for their locks).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/seams/faces.h"
#include "clipmodel/runtime.h"
#include "face/model.h"
#include "facerec/engine.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::app::core {
class App;
}  // namespace tolvo::app::core

namespace tolvo::app::faces {

class FaceJobs;  // app/faces/jobs.h

struct FaceJobsOptions {
  // How long the upload runner waits before each take.
  std::chrono::milliseconds uploadPause{1000};
};

// The seam's face engine: one reference to the engine that the cache shares.
class SharedFaceEngine final : public seams::FaceEngine {
 public:
  explicit SharedFaceEngine(std::shared_ptr<facerec::Engine> engine) : engine_(std::move(engine)) {}
  std::string ModelID() const override { return engine_->Descriptor().ModelID; }
  const std::shared_ptr<facerec::Engine>& engine() const { return engine_; }

 private:
  std::shared_ptr<facerec::Engine> engine_;
};

struct FaceIndexingOptions {
  clipmodel::RuntimeOptions runtime;  // the carried block and where `bin` is
  // An empty builder is the real one: the MobileFaceNet engine over the default model in
  // `bin`, the Buffalo_L engine over the pack folder. Tests put fakes in their place.
  facerec::EngineBuilders builders;
  // App, for the face-index jobs and the upload queue; without one they keep the seam's
  // inert answers.
  core::App* host = nullptr;
  FaceJobsOptions jobs;
};

class FaceIndexing final : public seams::FaceIndexing {
 public:
  FaceIndexing(config::Settings& settings, FaceIndexingOptions options);
  ~FaceIndexing() override;

  base::Result<std::shared_ptr<seams::FaceEngine>> ActiveEngine() override;
  bool ActiveEngineLoaded() override;
  // An engine that this FaceIndexing did not hand out is no engine: kFaceEngineUnavailable.
  base::Status SmokeTest(const std::shared_ptr<seams::FaceEngine>& engine, const std::string& imagePath) override;
  // face::IndexAlbum over the engine's indexing adapter; an engine that this FaceIndexing did
  // not hand out is no engine ("face index: engine is nil").
  base::Status IndexAlbum(const std::string& sourceDir, const std::string& albumDir, const std::string& thumbDir,
                          const std::vector<std::string>& fileNames, const std::shared_ptr<seams::FaceEngine>& engine,
                          int workers, const std::function<void(int64_t done, int64_t total)>& progress,
                          const std::function<void(const std::string& phase)>& phase,
                          const std::function<bool()>& stop) override;
  seams::SmokeTestResult RunBuffaloLSmokeTest() override;
  base::Status SwitchFamily(const std::string& family) override;
  seams::PackStatus ValidateBuffaloL(const std::string& dir) override;
  std::string SampleManifestJSON() override;
  bool ModelFileExists(const std::string& dir) override;
  base::Status EnsureModel(const std::string& dir) override;
  bool IsModelReady() override;
  base::Result<std::string> binDir() override;
  base::Status EnsureRuntimeExtracted() override;
  // face::OpenFaceDB (see app/faces/facedb.h).
  base::Result<std::unique_ptr<seams::FaceDB>> OpenFaceDB(const std::string& albumDir, const std::string& modelID,
                                                          const std::string& clusterMetric, double pairThreshold,
                                                          double centroidThreshold) override;

  // The face-index jobs and the upload queue (app/faces/jobs.h).
  std::string uploadFaceQueueActivityStatus() override;
  base::Status StartFaceIndex(const std::string& deviceId, const std::string& albumName) override;
  base::Status StartFaceIndexClear(const std::string& deviceId, const std::string& albumName) override;
  void StopFaceIndex() override;
  void IndexUploadedCameraRollFace(const std::string& deviceId, const std::string& fileName) override;
  // The jobs, null without a host.
  FaceJobs* jobs() { return jobs_.get(); }

  // The runtime set-up that every engine of the process shares.
  clipmodel::Runtime& runtime() { return runtime_; }

 private:
  facerec::EngineBuilders realBuilders(facerec::EngineBuilders given);

  clipmodel::Runtime runtime_;
  std::shared_ptr<face::DefaultModel> model_;  // shared with every MobileFaceNet engine
  facerec::EngineCache cache_;
  std::unique_ptr<FaceJobs> jobs_;
};

}  // namespace tolvo::app::faces
