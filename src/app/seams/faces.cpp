/*
 * Gives the answers of a desktop without face recognition until face indexing is installed.
 * Queries report nothing loaded, ready or queued, while operations fail with an error that tells
 * the cause apart: no engine, no ONNX Runtime, or no face indexing at all. No call keeps state, so
 * they may come in any order and from any thread.
 */
#include "app/seams/faces.h"

#include "app/seams/internal.h"

namespace tolvo::app::seams {

namespace {

std::unexpected<base::Error> Unavailable() { return base::Fail(std::string(kFaceIndexingUnavailable)); }
std::unexpected<base::Error> NoEngine() { return base::Fail(std::string(kFaceEngineUnavailable)); }
// Puts the user-level text before the engine's own, giving "face recognition unavailable: facerec:
// engine unavailable" for both face-index starts.
std::unexpected<base::Error> NoRecognition() {
  return base::Fail("face recognition unavailable: " + std::string(kFaceEngineUnavailable));
}

}  // namespace

// Fails rather than returning a null engine in a successful result, in line with
// ActiveEngineLoaded, which answers false.
base::Result<std::shared_ptr<FaceEngine>> FaceIndexing::ActiveEngine() { return NoEngine(); }
bool FaceIndexing::ActiveEngineLoaded() { return false; }

// Returns before using any callback: progress, phase and stop are not called, so a caller must
// take the outcome from the status alone.
base::Status FaceIndexing::IndexAlbum(const std::string&, const std::string&, const std::string&,
                                      const std::vector<std::string>&, const std::shared_ptr<FaceEngine>&, int,
                                      const std::function<void(int64_t, int64_t)>&,
                                      const std::function<void(const std::string&)>&, const std::function<bool()>&) {
  return Unavailable();
}

base::Status FaceIndexing::SmokeTest(const std::shared_ptr<FaceEngine>&, const std::string&) { return NoEngine(); }
SmokeTestResult FaceIndexing::RunBuffaloLSmokeTest() { return {false, std::string(kFaceEngineUnavailable)}; }
base::Status FaceIndexing::SwitchFamily(const std::string&) { return Unavailable(); }

PackStatus FaceIndexing::ValidateBuffaloL(const std::string& dir) {
  PackStatus s;
  // Echoes the argument so the caller still sees which folder was asked about: "/packs" gives
  // dirSet true, "" gives dirSet false, and both carry the one issue. The folder itself is not
  // looked at, and fields not set here keep their defaults.
  s.dirSet = !dir.empty();
  s.dir = dir;
  s.issues = {std::string(kFaceIndexingUnavailable)};
  return s;
}
std::string FaceIndexing::SampleManifestJSON() { return ""; }

bool FaceIndexing::ModelFileExists(const std::string&) { return false; }
base::Status FaceIndexing::EnsureModel(const std::string&) { return Unavailable(); }
bool FaceIndexing::IsModelReady() { return false; }
base::Result<std::string> FaceIndexing::binDir() { return Unavailable(); }
// Has its own text, unlike binDir and EnsureModel, so a missing runtime can be told from missing
// face indexing.
base::Status FaceIndexing::EnsureRuntimeExtracted() { return base::Fail(std::string(kRuntimeUnavailable)); }

base::Result<std::unique_ptr<FaceDB>> FaceIndexing::OpenFaceDB(const std::string&, const std::string&,
                                                               const std::string&, double, double) {
  return Unavailable();
}

std::string FaceIndexing::uploadFaceQueueActivityStatus() { return ""; }
base::Status FaceIndexing::StartFaceIndex(const std::string&, const std::string&) { return NoRecognition(); }
base::Status FaceIndexing::StartFaceIndexClear(const std::string&, const std::string&) { return NoRecognition(); }
void FaceIndexing::StopFaceIndex() {}
void FaceIndexing::IndexUploadedCameraRollFace(const std::string&, const std::string&) {}

std::shared_ptr<FaceIndexing> faces() { return internal::SlotOf<FaceIndexing>().Get(); }

void Install(std::shared_ptr<FaceIndexing> impl) { internal::SlotOf<FaceIndexing>().Set(std::move(impl)); }

}  // namespace tolvo::app::seams
