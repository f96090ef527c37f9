/*
 * Puts the ONNX Runtime set-up, the default face model, the engine cache and the face jobs behind
 * the one seam object. Engines are built by the cache through builders that read runtime_ and
 * model_ of this object, and callers receive them wrapped in SharedFaceEngine. A wrapper passed
 * back to SmokeTest or IndexAlbum is unwrapped to reach the facerec engine. Job calls go to
 * FaceJobs when a host app was given and otherwise to the seam's defaults or nowhere.
 */
#include "app/faces/faces.h"

#include "app/faces/jobs.h"
#include "face/index.h"
#include "facepack/facepack.h"
#include "facerec/buffalo_l.h"
#include "facerec/mobilefacenet.h"

namespace tolvo::app::faces {

// Members are built in the order of their declaration: runtime_ must come before model_, which is
// made from it, and both before cache_, whose builders use them.
FaceIndexing::FaceIndexing(config::Settings& settings, FaceIndexingOptions options)
    : runtime_(std::move(options.runtime)),
      model_(std::make_shared<face::DefaultModel>(runtime_)),
      cache_(settings, realBuilders(std::move(options.builders))) {
  // Made last because FaceJobs takes this object by reference and asks it for engines. Without a
  // host jobs_ stays null, which every job method below tests.
  if (options.host) jobs_ = std::make_unique<FaceJobs>(*options.host, *this, options.jobs);
}

// Defined here, where jobs.h makes FaceJobs a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
FaceIndexing::~FaceIndexing() = default;

std::string FaceIndexing::uploadFaceQueueActivityStatus() {
  return jobs_ ? jobs_->uploadFaceQueueActivityStatus() : seams::FaceIndexing::uploadFaceQueueActivityStatus();
}

base::Status FaceIndexing::StartFaceIndex(const std::string& deviceId, const std::string& albumName) {
  return jobs_ ? jobs_->StartFaceIndex(deviceId, albumName) : seams::FaceIndexing::StartFaceIndex(deviceId, albumName);
}

base::Status FaceIndexing::StartFaceIndexClear(const std::string& deviceId, const std::string& albumName) {
  return jobs_ ? jobs_->StartFaceIndexClear(deviceId, albumName)
               : seams::FaceIndexing::StartFaceIndexClear(deviceId, albumName);
}

void FaceIndexing::StopFaceIndex() {
  if (jobs_) jobs_->StopFaceIndex();
}

void FaceIndexing::IndexUploadedCameraRollFace(const std::string& deviceId, const std::string& fileName) {
  if (jobs_) jobs_->IndexUploadedCameraRollFace(deviceId, fileName);
}

// Fills only the builders left empty, so a caller may replace one family and keep the real engine
// of the other. The lambdas hold this, so they must not be called once the FaceIndexing is gone.
facerec::EngineBuilders FaceIndexing::realBuilders(facerec::EngineBuilders given) {
  if (!given.mobileFaceNet) {
    given.mobileFaceNet = [this]() -> base::Result<std::shared_ptr<facerec::Engine>> {
      // The folder is asked for when an engine is built, not at construction, so a failure here
      // becomes the error of that build.
      auto bin = runtime_.binDir();
      if (!bin) return base::Fail(bin.error());
      return facerec::newMobileFaceNetEngine(model_, *bin);
    };
  }
  if (!given.buffaloL) {
    given.buffaloL = [this](const std::string& packDir) { return facerec::newBuffaloLEngine(runtime_, packDir); };
  }
  return given;
}

base::Result<std::shared_ptr<seams::FaceEngine>> FaceIndexing::ActiveEngine() {
  auto engine = cache_.ActiveEngine();
  if (!engine) return base::Fail(engine.error());
  // Each call makes a new wrapper around the shared engine. To tell whether two results are the
  // same engine, compare engine(), not the wrapper pointers.
  return std::make_shared<SharedFaceEngine>(std::move(*engine));
}

bool FaceIndexing::ActiveEngineLoaded() { return cache_.ActiveEngineLoaded(); }

base::Status FaceIndexing::SmokeTest(const std::shared_ptr<seams::FaceEngine>& engine, const std::string& imagePath) {
  // The cast gives null both for a null engine and for one of another type, and facerec::SmokeTest
  // then gets nullptr.
  auto shared = std::dynamic_pointer_cast<SharedFaceEngine>(engine);
  return facerec::SmokeTest(shared ? shared->engine() : nullptr, imagePath);
}

base::Status FaceIndexing::IndexAlbum(const std::string& sourceDir, const std::string& albumDir,
                                      const std::string& thumbDir, const std::vector<std::string>& fileNames,
                                      const std::shared_ptr<seams::FaceEngine>& engine, int workers,
                                      const std::function<void(int64_t done, int64_t total)>& progress,
                                      const std::function<void(const std::string& phase)>& phase,
                                      const std::function<bool()>& stop) {
  auto shared = std::dynamic_pointer_cast<SharedFaceEngine>(engine);
  // An engine of a foreign type leaves the adapter null; face::IndexAlbum is still called and
  // gives the refusal.
  std::shared_ptr<face::IndexEngine> adapter = shared ? facerec::IndexAdapter(shared->engine()) : nullptr;
  return face::IndexAlbum(sourceDir, albumDir, thumbDir, fileNames, adapter,
                          face::IndexCallbacks{.progress = progress, .phase = phase, .stop = stop}, workers);
}

seams::SmokeTestResult FaceIndexing::RunBuffaloLSmokeTest() {
  auto [passed, message] = cache_.RunBuffaloLSmokeTest();
  return {.passed = passed, .message = std::move(message)};
}

base::Status FaceIndexing::SwitchFamily(const std::string& family) { return cache_.SwitchFamily(family); }

seams::PackStatus FaceIndexing::ValidateBuffaloL(const std::string& dir) {
  facepack::PackStatus st = facepack::ValidateBuffaloL(dir);
  // The pack check's result is copied into the seam's own type; the file list starts empty and is
  // filled below, as its elements differ in type too.
  seams::PackStatus out{.dirSet = st.DirSet,
                        .dir = st.Dir,
                        .dirExists = st.DirExists,
                        .files = {},
                        .manifestValid = st.ManifestValid,
                        .ready = st.Ready,
                        .id = st.ID,
                        .displayName = st.DisplayName,
                        .embeddingDim = st.EmbeddingDim,
                        .issues = st.Issues};
  for (const facepack::FileStatus& f : st.Files) {
    out.files.push_back({.name = f.Name, .present = f.Present, .purpose = f.Purpose});
  }
  return out;
}

std::string FaceIndexing::SampleManifestJSON() { return facepack::SampleManifestJSON(); }

bool FaceIndexing::ModelFileExists(const std::string& dir) { return face::ModelFileExists(dir); }

base::Status FaceIndexing::EnsureModel(const std::string& dir) { return model_->EnsureModel(dir); }

bool FaceIndexing::IsModelReady() { return model_->IsModelReady(); }

base::Result<std::string> FaceIndexing::binDir() { return runtime_.binDir(); }

base::Status FaceIndexing::EnsureRuntimeExtracted() { return runtime_.EnsureRuntimeExtracted(); }

}  // namespace tolvo::app::faces
