/*
 * Keeps one face engine for the family the settings select, and lets the face indexer and a smoke
 * test drive it through the same interface. A request reads the family from the settings, then
 * returns the held engine or has the matching builder make a new one. The held engine and its
 * family are set and cleared together under one lock. The Buffalo_L smoke test builds an engine of
 * its own, so it neither uses nor disturbs the held one.
 */
#include "facerec/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "config/config.h"
#include "imaging/codec.h"
#include "platform/platform.h"

namespace tolvo::facerec {

namespace {

// Forwards the indexer's calls to a shared engine. Holding a reference keeps that engine object
// alive even after the cache has dropped it.
class indexAdapter final : public face::IndexEngine {
 public:
  explicit indexAdapter(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  double ClusterCentroidThreshold() const override { return engine_->Descriptor().ClusterCentroidThreshold; }
  std::string ClusterMetric() const override { return engine_->Descriptor().ClusterMetric; }
  double ClusterThreshold() const override { return engine_->Descriptor().ClusterThreshold; }
  base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string& imagePath) override {
    return engine_->DetectFaces(imagePath);
  }
  // The path is ignored; detection works on the decoded pixels alone.
  base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const std::string& /*imagePath*/,
                                                                    const imaging::Image& img) override {
    return engine_->DetectFacesInImage(img);
  }
  base::Result<std::vector<float>> EmbedFace(const imaging::Image& img, const face::FaceDetection& det) override {
    return engine_->EmbedFace(img, det);
  }
  std::string ModelID() const override { return engine_->Descriptor().ModelID; }

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<face::IndexEngine> IndexAdapter(std::shared_ptr<Engine> engine) {
  return std::make_shared<indexAdapter>(std::move(engine));
}

// Detection runs first and is skipped for an empty path; embedding is tested in either case.
base::Status SmokeTest(const std::shared_ptr<Engine>& engine, const std::string& testImagePath) {
  if (!engine) return base::Fail(kErrEngineUnavailable);
  const facerec::Descriptor d = engine->Descriptor();
  if (!testImagePath.empty()) {
    // Only that detection runs matters: a picture without faces passes.
    if (auto faces = engine->DetectFaces(testImagePath); !faces) return base::Fail(faces.error());
  }
  const imaging::Image blank(112, 112);
  face::FaceDetection whole;
  // The box spans the whole picture, so embedding is tried without depending on what detection
  // found.
  whole.Rect = {0, 0, 112, 112};
  auto emb = engine->EmbedFace(blank, whole);
  if (!emb) return base::Fail(emb.error());
  // A Buffalo_L engine must give 512 values here; a model that gives 128 fails even though it ran.
  if (static_cast<int64_t>(emb->size()) != d.EmbeddingDim) return base::Fail("facerec: smoke test dim mismatch");
  return {};
}

// On success the caller owns the file and must remove it; after a failed write or close it is
// removed here.
base::Result<std::string> writeSmokeDetectJPEG() {
  imaging::Image img(640, 480);
  // Four bytes a pixel: 640 x 480 makes 307,200 rounds, each painting one opaque pixel of the same
  // colour.
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = 180;
    img.pix[i + 1] = 140;
    img.pix[i + 2] = 120;
    img.pix[i + 3] = 255;
  }
  auto jpeg = imaging::EncodeJPEG(img, 85);
  if (!jpeg) return base::Fail(jpeg.error());
  // A name of its own, made exclusively: the temporary folder is shared with every user and
  // with a second smoke test, so a fixed name could be a planted link or another's file.
  std::string path =
      base::JoinPath(platform::TempDir(), "tolvo-buffalo-l-smoke-" + platform::RandomAlnum(16) + ".jpg");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::Status wrote = base::WriteAll(fd, path, *jpeg);
  // The descriptor is closed even after a failed write, but a close error is reported only if the
  // write succeeded, so the first cause is kept.
  if (::close(fd) != 0 && wrote) wrote = base::Fail(base::PathError("close", path, errno));
  if (!wrote) {
    ::unlink(path.c_str());
    return base::Fail(wrote.error());
  }
  return path;
}

EngineCache::EngineCache(config::Settings& settings, EngineBuilders builders)
    : settings_(settings), builders_(std::move(builders)) {}

// The lock is held through the build, so callers arriving together wait and share one engine
// instead of each building their own.
base::Result<std::shared_ptr<Engine>> EngineCache::ActiveEngine() {
  const Family family = ActiveFamily(settings_);
  std::lock_guard lock(mu_);
  if (engine_ && family_ == family) return engine_;
  // Cleared before building, so a failed build leaves the cache empty and the next call tries
  // again.
  engine_.reset();
  family_.clear();
  auto built = newEngineLocked(family);
  if (!built) return base::Fail(built.error());
  engine_ = *built;
  family_ = family;
  return engine_;
}

bool EngineCache::ActiveEngineLoaded() {
  const Family family = ActiveFamily(settings_);
  std::lock_guard lock(mu_);
  return engine_ && family_ == family;
}

// Drops only the cache's reference, without Close, so callers still holding the engine can finish.
// A new pack folder under the same family takes effect only after this, because ActiveEngine
// compares families, not folders.
void EngineCache::InvalidateActiveEngine() {
  std::lock_guard lock(mu_);
  engine_.reset();
  family_.clear();
}

base::Status EngineCache::SwitchFamily(const std::string& name) {
  if (name != kFamilyMobileFaceNet && name != kFamilyBuffaloL) return base::Fail(kErrUnknownFamily);
  // Saved before invalidating: in the other order, a concurrent ActiveEngine could rebuild the old
  // family in between. A failed save keeps the current engine.
  if (auto saved = settings_.SetActiveFaceFamily(name); !saved) return saved;
  InvalidateActiveEngine();
  return {};
}

// The caller holds the lock. An unset builder gives the unavailable error.
base::Result<std::shared_ptr<Engine>> EngineCache::newEngineLocked(const Family& family) {
  if (family == kFamilyBuffaloL) {
    if (!builders_.buffaloL) return base::Fail(kErrEngineUnavailable);
    return builders_.buffaloL(settings_.GetFacePackDir());
  }
  if (family == kFamilyMobileFaceNet) {
    if (!builders_.mobileFaceNet) return base::Fail(kErrEngineUnavailable);
    return builders_.mobileFaceNet();
  }
  // ActiveFamily yields only the two names above, so this answers for a family added there but not
  // here.
  return base::Fail(kErrUnknownFamily);
}

std::pair<bool, std::string> EngineCache::RunBuffaloLSmokeTest() {
  const std::string dir = settings_.GetFacePackDir();
  if (dir.empty()) return {false, "no Buffalo_L folder chosen"};
  if (!builders_.buffaloL) return {false, std::string(kErrEngineUnavailable.text)};
  auto engine = builders_.buffaloL(dir);
  if (!engine) return {false, engine.error().message()};
  auto picture = writeSmokeDetectJPEG();
  if (!picture) {
    (void)(*engine)->Close();
    return {false, picture.error().message()};
  }
  // The result is kept until the picture is removed and the engine closed, so both happen on
  // failure too.
  base::Status st = SmokeTest(*engine, *picture);
  ::unlink(picture->c_str());
  (void)(*engine)->Close();
  if (!st) return {false, st.error().message()};
  return {true, "OK"};
}

}  // namespace tolvo::facerec
