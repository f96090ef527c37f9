/*
 * Adapts the process-wide CLIP model to the Engine interface and checks an engine by embedding one
 * fixed text.
 */
#include "aisearch/engine.h"

#include "clipmodel/clip.h"

namespace tolvo::aisearch {
namespace {

// The CLIP encoders belong to the CLIPModel for the whole process; the engine only points
// the search at them.
class clipEngine final : public Engine {
 public:
  explicit clipEngine(clipmodel::CLIPModel& clip) : clip_(clip) {}

  // Closing leaves the encoders to their owner, so a CLIP engine still held after a family switch
  // goes on answering.
  base::Status Close() override { return {}; }
  aisearch::Descriptor Descriptor() const override { return CLIPDescriptor(); }

  base::Result<std::vector<float>> EmbedText(std::string_view text) override { return clip_.EmbedText(text); }

  base::Result<std::vector<float>> EncodeImage(const std::string& path) override {
    auto enc = clip_.NewEncoder();
    if (!enc) return base::Fail(enc.error());
    return (*enc)->Encode(path);
  }

 private:
  clipmodel::CLIPModel& clip_;
};

}  // namespace

std::shared_ptr<Engine> NewCLIPEngine(clipmodel::CLIPModel& clip) { return std::make_shared<clipEngine>(clip); }

base::Status SmokeTest(Engine* engine) {
  if (engine == nullptr) return base::Fail(std::string(kEngineUnavailable));
  auto vec = engine->EmbedText("smoke test");
  if (!vec) return base::Fail(vec.error());
  // Compared as signed 64-bit, the descriptor's type: a CLIP text vector must have 512 values, and
  // one of 1024 is reported as a mismatch.
  if (static_cast<int64_t>(vec->size()) != engine->Descriptor().EmbeddingDim) {
    return base::Fail(std::string(kSmokeDimMismatch));
  }
  return {};
}

float Cosine(std::span<const float> a, std::span<const float> b) { return clipmodel::Cosine(a, b); }

}  // namespace tolvo::aisearch
