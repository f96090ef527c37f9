/*
 * Caches at most one embedding engine, tagged with its family, and sends query and image embedding
 * through it. The family is read from the settings on each call; a match reuses the cached engine,
 * a mismatch replaces it under mu_. Storing a family and dropping the engine are separate steps,
 * so the cached tag can lag behind the setting until the next ActiveEngine call.
 */
#include "aisearch/active.h"

#include "aisearch/siglip2.h"
#include "clipmodel/clip.h"
#include "base/strings.h"
#include "config/config.h"
#include "modelpack/modelpack.h"

namespace tolvo::aisearch {

ActiveEngines::ActiveEngines(config::Settings& settings, clipmodel::Runtime& runtime, clipmodel::CLIPModel& clip)
    : settings_(settings), runtime_(runtime), clip_(clip) {}

ActiveEngines::~ActiveEngines() { InvalidateActiveEngine(); }

Family ActiveEngines::activeFamily() const { return ActiveFamily(settings_); }
Descriptor ActiveEngines::activeDescriptor() const { return ActiveDescriptor(settings_); }

base::Result<std::shared_ptr<Engine>> ActiveEngines::ActiveEngine() {
  const Family family = activeFamily();
  std::lock_guard lock(mu_);
  // Only the family is compared, not the pack folder: with "siglip2" cached, a newly configured
  // folder takes effect only after an invalidation.
  if (cached_ && cachedFamily_ == family) return cached_;
  // Dropping the pointer alone would not release the engine while a caller still shares it, hence
  // the explicit Close.
  if (cached_) (void)cached_->Close();
  cached_.reset();
  cachedFamily_.clear();
  std::shared_ptr<Engine> built;
  if (family == kFamilySigLIP2) {
    auto eng = newSigLIP2Engine(runtime_, settings_.GetSigLIP2PackDir());
    if (!eng) return base::Fail(eng.error());
    built = std::move(*eng);
  } else {
    // The encoder itself is discarded; asking for it here keeps an engine that cannot encode
    // images out of the cache.
    if (auto enc = clip_.NewEncoder(); !enc) return base::Fail(enc.error());
    built = NewCLIPEngine(clip_);
  }
  cached_ = built;
  cachedFamily_ = family;
  return built;
}

bool ActiveEngines::ActiveEngineLoaded() {
  const Family family = activeFamily();
  std::lock_guard lock(mu_);
  return cached_ && cachedFamily_ == family;
}

void ActiveEngines::InvalidateActiveEngine() {
  std::lock_guard lock(mu_);
  if (cached_) (void)cached_->Close();
  cached_.reset();
  cachedFamily_.clear();
}

base::Status ActiveEngines::SwitchFamily(std::string_view family) {
  if (family != kFamilyCLIP && family != kFamilySigLIP2) return base::Fail(std::string(kUnknownFamily));
  // Saved before the invalidation, so a caller that rebuilds right after it already reads the new
  // family.
  if (auto st = settings_.SetActiveAISearchFamily(std::string(family)); !st) return st;
  InvalidateActiveEngine();
  return {};
}

base::Status ActiveEngines::SetActiveFamily(const std::string& family) {
  return settings_.SetActiveAISearchFamily(family);
}

std::string ActiveEngines::SigLIP2PackDir() const { return settings_.GetSigLIP2PackDir(); }

base::Result<std::vector<float>> ActiveEngines::EmbedQuery(std::string_view text) {
  // The shared pointer keeps the engine object alive during the embedding, which runs after mu_ is
  // released.
  auto eng = ActiveEngine();
  if (!eng) return base::Fail(eng.error());
  return (*eng)->EmbedText(text);
}

base::Result<std::vector<float>> ActiveEngines::EncodeImage(const std::string& path) {
  auto eng = ActiveEngine();
  if (!eng) return base::Fail(eng.error());
  return (*eng)->EncodeImage(path);
}

ActiveEngines::SmokeResult ActiveEngines::RunSigLIP2SmokeTest() {
  const std::string dir = SigLIP2PackDir();
  if (dir.empty()) return {false, "No SigLIP2 folder chosen"};
  modelpack::PackStatus pack = modelpack::ValidateSigLIP2(dir);
  if (!pack.Ready) return {false, base::JoinStrings(pack.Issues, "; ")};
  auto eng = newSigLIP2Engine(runtime_, dir);
  if (!eng) return {false, eng.error().message()};
  // The result is held back so that the engine is closed on failure as well as on success.
  base::Status st = SmokeTest(eng->get());
  (void)(*eng)->Close();
  if (!st) return {false, st.error().message()};
  return {true, ""};
}

}  // namespace tolvo::aisearch
