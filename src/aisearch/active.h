// The active embedding engine: the one cached engine of the configured family, built on
// demand (the built-in CLIP model, or a SigLIP2 engine over the configured pack folder),
// the family switch, and the calls that go through the active engine every time.
//
// The application layer makes the one ActiveEngines of the process over the settings
// store, the shared ONNX Runtime set-up and the built-in CLIP model, all of which must
// outlive it; tests make their own. Every method is safe from any thread. One cache lock
// serialises ActiveEngine, ActiveEngineLoaded and InvalidateActiveEngine and is held while
// an engine is built (concurrent first callers wait for one build); it is never held while
// an engine is used, so an engine handed out may be closed by a switch while its holder
// still calls it, and then answers kEngineClosed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "aisearch/descriptor.h"
#include "aisearch/engine.h"
#include "base/error.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::aisearch {

class ActiveEngines {
 public:
  ActiveEngines(config::Settings& settings, clipmodel::Runtime& runtime, clipmodel::CLIPModel& clip);
  ActiveEngines(const ActiveEngines&) = delete;
  ActiveEngines& operator=(const ActiveEngines&) = delete;
  // Closes the cached engine.
  ~ActiveEngines();

  // ActiveFamily and ActiveDescriptor of the settings store; build nothing.
  Family activeFamily() const;
  Descriptor activeDescriptor() const;

  // The cached engine when it was built for the configured family; otherwise the cached one
  // is closed and dropped and the configured family's engine is built and cached. CLIP: the
  // image encoder must be had (its error is returned); SigLIP2: newSigLIP2Engine over
  // SigLIP2PackDir. A failed build caches nothing, so the next call tries again.
  base::Result<std::shared_ptr<Engine>> ActiveEngine();
  // An engine is cached and was built for the family configured now; builds nothing.
  bool ActiveEngineLoaded();
  // Closes the cached engine, if any, and empties the cache.
  void InvalidateActiveEngine();
  // Exactly "clip" or "siglip2" (else kUnknownFamily, nothing changed) is stored as the
  // configured family (the settings save's error is returned, the cache left alone); then
  // the cached engine is closed and dropped, also when the family did not change.
  base::Status SwitchFamily(std::string_view family);

  // Forwards to the settings store.
  base::Status SetActiveFamily(const std::string& family);
  std::string SigLIP2PackDir() const;

  // ActiveEngine, then its EmbedText / EncodeImage; errors unchanged.
  base::Result<std::vector<float>> EmbedQuery(std::string_view text);
  base::Result<std::vector<float>> EncodeImage(const std::string& path);

  // The smoke test of the configured pack folder on an engine of its own (never the cached
  // one), closed afterwards: (false, "No SigLIP2 folder chosen") without a folder, (false,
  // the pack's issues joined by "; ") when it is not ready, (false, the build's or the
  // test's error text), else (true, "").
  struct SmokeResult {
    bool passed = false;
    std::string message;
  };
  SmokeResult RunSigLIP2SmokeTest();

 private:
  config::Settings& settings_;
  clipmodel::Runtime& runtime_;
  clipmodel::CLIPModel& clip_;
  std::mutex mu_;  // the cache
  std::shared_ptr<Engine> cached_;
  Family cachedFamily_;
};

}  // namespace tolvo::aisearch
