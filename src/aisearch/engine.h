// What every embedding family offers (Engine), the adaptor of the built-in CLIP encoders,
// the SigLIP2 engine over a model pack, the smoke test and the vectors' cosine.
//
// Engines are handed out as shared pointers: whoever holds one may call it from any thread
// at any time, also after Close (a closed engine refuses work with an error instead of
// touching released sessions). A SigLIP2 engine runs one model call at a time under its own
// lock, while images are decoded and texts tokenised in parallel before it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aisearch/descriptor.h"
#include "base/error.h"

namespace tolvo::clipmodel {
class CLIPModel;
class Runtime;
}  // namespace tolvo::clipmodel

namespace tolvo::aisearch {

inline constexpr std::string_view kEngineUnavailable = "aisearch: engine unavailable";
inline constexpr std::string_view kSmokeDimMismatch = "aisearch: smoke test text dim mismatch";
inline constexpr std::string_view kUnknownFamily = "aisearch: unknown model family";
inline constexpr std::string_view kPackNotValidated = "aisearch: SigLIP2 pack not validated";
// A SigLIP2 engine still in a caller's hands after a switch or invalidation closed it.
inline constexpr std::string_view kEngineClosed = "siglip2: engine closed";

// An image/text embedding engine.
class Engine {
 public:
  virtual ~Engine() = default;
  // Releases what the engine holds; never fails.
  virtual base::Status Close() = 0;
  // The engine's family description.
  virtual aisearch::Descriptor Descriptor() const = 0;
  // The vector of a search text.
  virtual base::Result<std::vector<float>> EmbedText(std::string_view text) = 0;
  // The vector of an image file (in practice an album thumbnail, a JPEG).
  virtual base::Result<std::vector<float>> EncodeImage(const std::string& path) = 0;
};

// The built-in CLIP model as an engine: holds nothing of its own and forwards to the
// process's CLIP encoders (which live as long as clip); Close does nothing. Image vectors
// are the encoder's own, text vectors CLIPModel::EmbedText's.
std::shared_ptr<Engine> NewCLIPEngine(clipmodel::CLIPModel& clip);

// A SigLIP2 engine over the pack folder. Errors: kPackNotValidated + ": " + the pack's
// issues joined by "; "; the runtime extraction's unchanged; "siglip2: ort init: <cause>";
// "siglip2: tokenizer: <cause>"; tensor creation failures unchanged; "siglip2: image
// session: <cause>"; "siglip2: text session: <cause>". The engine's image vectors are the
// image model's pooler_output for the squashed picture, its text vectors the text model's
// for the first 64 SentencePiece ids (padded), both scaled to unit length. Run errors:
// "siglip2: image run: <cause>", "siglip2: text run: <cause>", kEngineClosed; an image
// file's read and decode errors unchanged.
base::Result<std::shared_ptr<Engine>> newSigLIP2Engine(clipmodel::Runtime& runtime, const std::string& packDir);

// Embeds "smoke test" and checks the vector's length against the engine's descriptor.
// Errors: kEngineUnavailable for no engine, EmbedText's, kSmokeDimMismatch.
base::Status SmokeTest(Engine* engine);

// The cosine of the built-in CLIP model (clipmodel::Cosine): 0 for vectors of different
// length, empty vectors and a zero norm.
float Cosine(std::span<const float> a, std::span<const float> b);

}  // namespace tolvo::aisearch
