// The SigLIP2 engine's pre-processing steps, apart so that they can be checked on their
// own: the picture squashed to 256 x 256 and normalised, and a text as 64 SentencePiece ids.
// Pure functions, and a tokenizer whose Encode may run from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sentencepiece {
class SentencePieceProcessor;
}  // namespace sentencepiece

namespace tolvo::aisearch {

inline constexpr int kSigLIP2ImageSize = 256;
inline constexpr size_t kSigLIP2ImageValues = 3 * kSigLIP2ImageSize * kSigLIP2ImageSize;
inline constexpr size_t kSigLIP2ContextLength = 64;
inline constexpr size_t kSigLIP2EmbeddingSize = 1024;

// The image input of a file: decoded as JPEG or PNG (no EXIF orientation), the whole
// picture scaled to 256 x 256 with Catmull-Rom whatever its aspect ("squash") over a
// transparent canvas (transparent counts as black), each 8-bit value v as (v / 255 - 0.5) * 2
// at c * 65536 + y * 256 + x. The read and decode errors are returned unchanged.
base::Result<std::vector<float>> preprocessImage(const std::string& path);

// A pack's SentencePiece model.
class SigLIP2Tokenizer {
 public:
  // Loads the model file. Errors: the library's text.
  static base::Result<SigLIP2Tokenizer> Load(const std::string& path);
  SigLIP2Tokenizer(SigLIP2Tokenizer&&) noexcept;
  SigLIP2Tokenizer& operator=(SigLIP2Tokenizer&&) noexcept;
  ~SigLIP2Tokenizer();

  // The model's pad id, 0 when the model has none (a negative id).
  int64_t padID() const { return padID_; }
  // The ids of the text as it stands (no trimming, case or template): the first 64 pieces,
  // filled up to 64 with padID.
  std::vector<int64_t> tokenize(std::string_view text) const;

 private:
  SigLIP2Tokenizer();
  std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_;
  int64_t padID_ = 0;
};

}  // namespace tolvo::aisearch
