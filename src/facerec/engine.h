// Face engines: the contract every face model family stands behind, its adapter to album
// indexing, the one cache of the active family's engine, the family switch and the smoke
// tests that the desktop shell runs before a switch and while it warms the models.
//
// Engines are shared (std::shared_ptr): the cache hands out references, and where it lets an
// engine go (a family change, SwitchFamily, InvalidateActiveEngine) it only drops its own,
// so a run that holds an engine across a switch finishes with it; the engine's sessions go
// when the last holder lets go. An explicit Close (the pack smoke test's) releases at once.
//
// main makes the one EngineCache of the process over the settings store and the family
// builders; tests make their own with fake builders. ActiveEngine, ActiveEngineLoaded,
// InvalidateActiveEngine and SwitchFamily serialise on the cache's engine lock, which
// ActiveEngine holds while it builds; every method is safe from any thread. An engine
// returned is used outside that lock by several tasks at once and guards its own sessions.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "face/detection.h"
#include "facerec/descriptor.h"
#include "imaging/image.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::facerec {

inline constexpr base::ErrorId kErrUnknownFamily{"facerec: unknown model family"};
inline constexpr base::ErrorId kErrEngineUnavailable{"facerec: engine unavailable"};
// A switch to, or a build from, a Buffalo_L pack whose check is not ready.
inline constexpr base::ErrorId kErrBuffaloLNotValidated{"facerec: Buffalo_L pack not validated"};

// The engine contract. Every method may be called from several threads at once.
class Engine {
 public:
  virtual ~Engine() = default;
  // Releases the engine's model sessions; later detections and embeddings answer
  // kErrEngineUnavailable, and a second Close does nothing. (The MobileFaceNet engine
  // releases nothing: the default model stays loaded for the process.)
  virtual base::Status Close() = 0;
  // The static descriptor of the engine's family.
  virtual facerec::Descriptor Descriptor() const = 0;
  // Decodes the file with its EXIF orientation and returns the faces found.
  virtual base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string& imagePath) = 0;
  // The same detections on an image already decoded upright, for a caller that decodes each
  // file once for detection and embedding.
  virtual base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const imaging::Image& img) = 0;
  // The embedding of that face of that image.
  virtual base::Result<std::vector<float>> EmbedFace(const imaging::Image& img, const face::FaceDetection& det) = 0;
};

// The engine as album indexing sees it: the four descriptor figures read from the engine's
// Descriptor on every call, detection (from a file or a decoded image) and embedding passed
// through unchanged.
std::shared_ptr<face::IndexEngine> IndexAdapter(std::shared_ptr<Engine> engine);

// How each family's engine is built. An empty builder answers kErrEngineUnavailable.
struct EngineBuilders {
  // The Buffalo_L engine from a pack folder; it refuses a pack whose check is not ready.
  std::function<base::Result<std::shared_ptr<Engine>>(const std::string& packDir)> buffaloL;
  // The MobileFaceNet engine over the default model in the configuration folder's bin.
  std::function<base::Result<std::shared_ptr<Engine>>()> mobileFaceNet;
};

// Checks that an engine works: detection on testImagePath when one is given (faces or none
// both pass), then one embedding of a blank 112 x 112 image over the whole image, which must
// have the descriptor's EmbeddingDim values ("facerec: smoke test dim mismatch" otherwise).
// No engine: kErrEngineUnavailable.
base::Status SmokeTest(const std::shared_ptr<Engine>& engine, const std::string& testImagePath);

// The smoke-test picture: 640 x 480 of opaque (180, 140, 120) as JPEG of quality 85, in a new
// file of its own "tolvo-buffalo-l-smoke-<random>.jpg" in the temporary folder, made
// exclusively (never through a planted link, never shared by two tests), mode 0600. On a
// failure nothing is left behind. The caller removes the file.
base::Result<std::string> writeSmokeDetectJPEG();

class EngineCache {
 public:
  EngineCache(config::Settings& settings, EngineBuilders builders);
  EngineCache(const EngineCache&) = delete;
  EngineCache& operator=(const EngineCache&) = delete;

  // The cached engine of the active family, built on first use and after a family change
  // (also one made behind the cache's back in the settings). A failed build is not cached:
  // the next call tries again.
  base::Result<std::shared_ptr<Engine>> ActiveEngine();

  // An engine is cached and was built for the family ActiveFamily gives now. Builds nothing.
  bool ActiveEngineLoaded();

  // Lets the cached engine go; its holders keep it.
  void InvalidateActiveEngine();

  // Accepts exactly "mobilefacenet" or "buffalo_l" (else kErrUnknownFamily, nothing changed),
  // stores it in the setting activeFaceFamily and, once saved, lets the cached engine go. A
  // failed save is returned and the cache kept (the store already holds the new name in
  // memory, so the next ActiveEngine builds that family). Checks neither pack nor model.
  base::Status SwitchFamily(const std::string& name);

  // Builds a Buffalo_L engine of its own from the setting facePackDir, smoke-tests it on a
  // picture of its own and closes it; the cache is not touched. (true, "OK") when it passed;
  // otherwise (false, the failure's text), "no Buffalo_L folder chosen" without a folder.
  std::pair<bool, std::string> RunBuffaloLSmokeTest();

 private:
  base::Result<std::shared_ptr<Engine>> newEngineLocked(const Family& family);

  config::Settings& settings_;
  const EngineBuilders builders_;
  std::mutex mu_;  // the face engine lock
  std::shared_ptr<Engine> engine_;
  Family family_;  // the family engine_ was built for
};

}  // namespace tolvo::facerec
