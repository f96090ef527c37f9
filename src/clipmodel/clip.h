// The built-in CLIP ViT-B/32 model of AI search: the four assets the build may carry (image
// model, text model, tokenizer vocabulary and merge list), written into `bin` as
// clip-vit-b32-vision.onnx and clip-vit-b32-text.onnx, one image encoder and one text
// encoder per CLIPModel, and the vectors' cosine.
//
// main makes the one CLIPModel of the process over the Runtime that face indexing shares and
// the carried assets (clipmodel/clip_assets.h), and keeps it until the process ends; tests
// make their own. Every step is made once, at its first use, and its outcome (a failure too)
// answers every later call until the process ends. Every method is safe from any thread:
// concurrent first callers wait for the one creation. The image encoder runs one image at a
// time (its tensors are reused) while images are decoded in parallel before it; the text
// encoder runs one prompt at a time, so concurrent queries interleave prompt by prompt.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clipmodel/runtime.h"

namespace tolvo::clipmodel {

inline constexpr std::string_view kVisionModelFile = "clip-vit-b32-vision.onnx";
inline constexpr std::string_view kTextModelFile = "clip-vit-b32-text.onnx";
inline constexpr std::string_view kCLIPModelVersion = "clip-vit-b32-quantized-v1";
// The size of the image and text vectors.
inline constexpr size_t kEmbeddingSize = 512;

inline constexpr std::string_view kVisionUnavailable =
    "clipmodel: embedded default vision model unavailable in this build";
inline constexpr std::string_view kTextUnavailable = "clipmodel: embedded text model unavailable on this platform";
inline constexpr std::string_view kEncoderClosed = "clipmodel: encoder closed";
inline constexpr std::string_view kNoPrompts = "clipmodel: no prompts to embed";

// The carried assets; each block may be empty.
struct CLIPAssets {
  std::span<const std::byte> vision;  // ONNX: pixel_values float [1,3,224,224] -> image_embeds float [1,512]
  std::span<const std::byte> text;    // ONNX: input_ids int64 [1,n] -> text_embeds float [1,512]
  std::span<const std::byte> vocab;   // JSON object from token text to id
  std::span<const std::byte> merges;  // one merge per line, best first
};

// The image encoder. Encode may run from any threads at once.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Releases the session; later Encodes fail with kEncoderClosed. Never fails.
  virtual base::Status Close() = 0;
  // The model's 512 values for the image file, not normalised. Errors: preprocess's,
  // kEncoderClosed, "clipmodel: session.Run: <cause>".
  virtual base::Result<std::vector<float>> Encode(const std::string& imagePath) = 0;
  // Always kCLIPModelVersion.
  virtual std::string ModelVersion() const = 0;
};

// Where EnsureTextExtracted put the text model, and the runtime library beside it.
struct ExtractedText {
  std::string textModelPath;
  std::string runtimePath;
};

class CLIPModel {
 public:
  CLIPModel(Runtime& runtime, CLIPAssets assets);
  ~CLIPModel();
  CLIPModel(const CLIPModel&) = delete;
  CLIPModel& operator=(const CLIPModel&) = delete;

  // Both the image and the text model are carried.
  bool DefaultModelsEmbedded() const;
  // Writes the image model into `bin` the first time (after the runtime library). Errors:
  // kVisionUnavailable, the runtime extraction's and binDir's, "write model: <cause>".
  base::Status EnsureExtracted();
  // EnsureExtracted, then the text model the first time. Errors: EnsureExtracted's,
  // kTextUnavailable, binDir's, "write text model: <cause>".
  base::Result<ExtractedText> EnsureTextExtracted();
  // `bin` can be had and holds the image model and the runtime library.
  bool Available() const;
  // `bin` holds the text model.
  bool TextAvailable() const;
  // The image model's path in `bin`; empty when `bin` cannot be had.
  std::string ModelPath() const;

  // The image encoder, made at the first call. Errors: EnsureExtracted's, "clipmodel: model
  // missing: <cause>", "clipmodel: ort init: <cause>", "clipmodel: input tensor: <cause>",
  // "clipmodel: output tensor: <cause>", "clipmodel: new session: <cause>".
  base::Result<std::shared_ptr<Encoder>> NewEncoder();
  // The unit vector of a search query: the normalised sum of its prompts' unit vectors. The
  // text encoder is made at the first call. Errors: EnsureTextExtracted's, "clipmodel: text
  // model missing: <cause>", the tokenizer's, "clipmodel: ort init: <cause>", "clipmodel: new
  // text session: <cause>", kNoPrompts, "clipmodel: input tensor: <cause>", "clipmodel:
  // output tensor: <cause>", "clipmodel: text session run: <cause>".
  base::Result<std::vector<float>> EmbedText(std::string_view query);

 private:
  struct State;
  base::Status doExtract();
  base::Status doExtractText();
  base::Status initEncoder();
  base::Status initTextEncoder();

  Runtime& runtime_;
  const CLIPAssets assets_;
  std::unique_ptr<State> state_;
};

// The prompts of a query: one per template, "a photo of %s.", "a photo of a %s.", "a photo
// containing %s.", "a snapshot of %s.", "a picture of %s.", with the trimmed query inserted
// as it is, and the query itself sixth when it has more than 3 words; none for a blank query.
std::vector<std::string> buildSearchPrompts(std::string_view query);

// Scales v in place to unit length (sums in double); a zero vector stays as it is.
void Normalize(std::span<float> v);
// The cosine of a and b computed in double and returned in single precision; 0 for vectors
// of different length, an empty vector or a zero norm. Not clamped.
float Cosine(std::span<const float> a, std::span<const float> b);

}  // namespace tolvo::clipmodel
