// The SigLIP2 engine: two sessions over a pack's image.onnx and text.onnx and its
// SentencePiece model. The image tensors live over buffers of the engine and are reused for
// every picture, so image runs take the engine lock; text runs make their tensors per call
// and take the same lock, which also keeps Close from releasing a session in use.
#include "aisearch/siglip2.h"

#include <sentencepiece_processor.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "aisearch/engine.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "clipmodel/clip.h"
#include "clipmodel/ort.h"
#include "clipmodel/runtime.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "modelpack/modelpack.h"

namespace tolvo::aisearch {
namespace {

using clipmodel::CpuMemoryInfo;
using clipmodel::Environment;

// Runs f, turning the runtime's exceptions into "<what>: <runtime's text>" (or the bare
// runtime text when what is empty).
template <typename F>
auto Guard(std::string_view what, F&& f) -> base::Result<decltype(f())> {
  // Ort::Exception is the one type turned into an error here; anything else, such as
  // std::bad_alloc, passes on to the caller. The run lambdas return true just so that the Result
  // has a value to hold.
  try {
    return f();
  } catch (const Ort::Exception& e) {
    if (what.empty()) return base::Fail(std::string(e.what()));
    return base::Fail(fmt::format("{}: {}", what, e.what()));
  }
}

class siglip2Engine final : public Engine {
 public:
  static base::Result<std::shared_ptr<siglip2Engine>> New(clipmodel::Runtime& runtime, const std::string& packDir);

  // Leaves both sessions and both image tensors null. New fills them in before anyone else can see
  // the engine, which is why it takes no lock. closed_ starts false, so an engine that skipped
  // those steps would go on to run a null session.
  explicit siglip2Engine(std::string packDir, SigLIP2Tokenizer tok)
      : packDir_(std::move(packDir)), tok_(std::move(tok)) {}

  base::Status Close() override {
    // Waits for a run in progress to end. A second Close finds everything null already and changes
    // nothing.
    std::lock_guard lock(mu_);
    textSess_.reset();
    imageSess_.reset();
    imageIn_ = Ort::Value(nullptr);
    imageOut_ = Ort::Value(nullptr);
    closed_ = true;
    return {};
  }

  aisearch::Descriptor Descriptor() const override { return SigLIP2Descriptor(); }

  base::Result<std::vector<float>> EncodeImage(const std::string& path) override {
    auto values = preprocessImage(path);  // outside the lock: pictures decode in parallel
    if (!values) return base::Fail(values.error());
    std::lock_guard lock(mu_);
    // Close may have come in while the picture was decoding, so the check belongs after the lock;
    // without it the run would go through a null imageSess_.
    if (closed_) return base::Fail(std::string(kEngineClosed));
    // Copied into inBuf_ rather than swapped in, since imageIn_ points at that vector's storage.
    // Both sides hold 3 * 256 * 256 = 196608 floats, so the copy fits exactly.
    std::copy(values->begin(), values->end(), inBuf_.begin());
    const char* inNames[] = {"pixel_values"};
    const char* outNames[] = {"pooler_output"};
    auto ran = Guard("siglip2: image run", [&] {
      imageSess_->Run(Ort::RunOptions{nullptr}, inNames, &imageIn_, 1, outNames, &imageOut_, 1);
      return true;
    });
    if (!ran) return base::Fail(ran.error());
    // The caller gets a copy made under the lock, because the next picture's run overwrites
    // outBuf_.
    std::vector<float> vec(outBuf_);
    clipmodel::Normalize(vec);
    return vec;
  }

  base::Result<std::vector<float>> EmbedText(std::string_view text) override {
    std::vector<int64_t> ids = tok_.tokenize(text);  // outside the lock
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(std::string(kEngineClosed));
    const std::array<int64_t, 2> inShape{1, int64_t{kSigLIP2ContextLength}};
    const std::array<int64_t, 2> outShape{1, int64_t{kSigLIP2EmbeddingSize}};
    // ids and out are the memory behind the two tensors, which do not copy it, so both vectors
    // must stay alive and keep their size until the run ends. The run writes the embedding
    // straight into out.
    std::vector<float> out(kSigLIP2EmbeddingSize, 0.0f);
    auto in = Guard("", [&] {
      return Ort::Value::CreateTensor<int64_t>(CpuMemoryInfo(), ids.data(), ids.size(), inShape.data(),
                                               inShape.size());
    });
    if (!in) return base::Fail(in.error());
    auto outT = Guard("", [&] {
      return Ort::Value::CreateTensor<float>(CpuMemoryInfo(), out.data(), out.size(), outShape.data(),
                                             outShape.size());
    });
    if (!outT) return base::Fail(outT.error());
    const char* inNames[] = {"input_ids"};
    const char* outNames[] = {"pooler_output"};
    auto ran = Guard("siglip2: text run", [&] {
      textSess_->Run(Ort::RunOptions{nullptr}, inNames, &*in, 1, outNames, &*outT, 1);
      return true;
    });
    if (!ran) return base::Fail(ran.error());
    clipmodel::Normalize(out);
    return out;
  }

 private:
  // Guards the sessions, the image buffers and tensors, and closed_. tok_ needs no guard: after
  // construction it is used only through its const tokenize.
  std::mutex mu_;
  const std::string packDir_;
  std::unique_ptr<Ort::Session> imageSess_;  // bound to imageIn_ and imageOut_
  // Both buffers are declared before the tensors and so are destroyed after them. Neither may be
  // resized once New has made the tensors, or these would point at freed storage.
  std::vector<float> inBuf_ = std::vector<float>(kSigLIP2ImageValues, 0.0f);    // under imageIn_
  std::vector<float> outBuf_ = std::vector<float>(kSigLIP2EmbeddingSize, 0.0f);  // under imageOut_
  Ort::Value imageIn_{nullptr};
  Ort::Value imageOut_{nullptr};
  std::unique_ptr<Ort::Session> textSess_;
  SigLIP2Tokenizer tok_;
  bool closed_ = false;
};

base::Result<std::shared_ptr<siglip2Engine>> siglip2Engine::New(clipmodel::Runtime& runtime,
                                                               const std::string& packDir) {
  modelpack::PackStatus pack = modelpack::ValidateSigLIP2(packDir);
  if (!pack.Ready) {
    return base::Fail(fmt::format("{}: {}", kPackNotValidated, base::JoinStrings(pack.Issues, "; ")));
  }
  // The runtime must be up before the first tensor or session is made. The tokenizer is loaded
  // before the engine exists because the constructor takes it.
  if (auto st = runtime.EnsureRuntimeExtracted(); !st) return base::Fail(st.error());
  if (auto st = runtime.EnsureRuntimeInitialized(); !st) {
    return base::Fail(base::Wrap("siglip2: ort init: ", st.error()));
  }
  auto tok = SigLIP2Tokenizer::Load(base::JoinPath(packDir, "tokenizer.model"));
  if (!tok) return base::Fail(base::Wrap("siglip2: tokenizer: ", tok.error()));
  auto eng = std::make_shared<siglip2Engine>(packDir, std::move(*tok));

  // The image tensors over the engine's buffers; whatever was made goes with eng on failure.
  const std::array<int64_t, 4> inShape{1, 3, kSigLIP2ImageSize, kSigLIP2ImageSize};
  const std::array<int64_t, 2> outShape{1, int64_t{kSigLIP2EmbeddingSize}};
  // The shape has to multiply out to the buffer's size: 1 * 3 * 256 * 256 = 196608 floats for the
  // input, 1 * 1024 for the output.
  auto in = Guard("", [&] {
    return Ort::Value::CreateTensor<float>(CpuMemoryInfo(), eng->inBuf_.data(), eng->inBuf_.size(), inShape.data(),
                                           inShape.size());
  });
  if (!in) return base::Fail(in.error());
  eng->imageIn_ = std::move(*in);
  auto out = Guard("", [&] {
    return Ort::Value::CreateTensor<float>(CpuMemoryInfo(), eng->outBuf_.data(), eng->outBuf_.size(),
                                           outShape.data(), outShape.size());
  });
  if (!out) return base::Fail(out.error());
  eng->imageOut_ = std::move(*out);

  const std::string imagePath = base::JoinPath(packDir, "image.onnx");
  // The Session constructor loads the model and reports a bad one by throwing, hence the guard. On
  // failure eng goes out of scope with whatever it already owns.
  auto image = Guard("siglip2: image session", [&] {
    return std::make_unique<Ort::Session>(Environment(), imagePath.c_str(), Ort::SessionOptions());
  });
  if (!image) return base::Fail(image.error());
  eng->imageSess_ = std::move(*image);
  const std::string textPath = base::JoinPath(packDir, "text.onnx");
  auto text = Guard("siglip2: text session", [&] {
    return std::make_unique<Ort::Session>(Environment(), textPath.c_str(), Ort::SessionOptions());
  });
  if (!text) return base::Fail(text.error());
  eng->textSess_ = std::move(*text);
  return eng;
}

}  // namespace

base::Result<std::vector<float>> preprocessImage(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  // The pixels as stored: the pack's embeddings were made without turning the picture.
  auto decoded = imaging::Decode(*data, imaging::DecodeOptions{.applyOrientation = false});
  if (!decoded) return base::Fail(decoded.error());
  if (decoded->image.empty()) return base::Fail("image: empty image");
  const imaging::Image square =
      imaging::ScaleCatmullRomPremultiplied(decoded->image, kSigLIP2ImageSize, kSigLIP2ImageSize);
  std::vector<float> out(kSigLIP2ImageValues);
  // One colour plane is 65536 values, and the planes follow each other instead of interleaving:
  // channel 1 at x = 3, y = 2 lands at 65536 + 2 * 256 + 3 = 66051.
  constexpr size_t plane = size_t{kSigLIP2ImageSize} * kSigLIP2ImageSize;
  for (int y = 0; y < kSigLIP2ImageSize; ++y) {
    for (int x = 0; x < kSigLIP2ImageSize; ++x) {
      const uint8_t* p = square.at(x, y);
      for (int c = 0; c < 3; ++c) {
        // Maps 0..255 onto -1..1: 0 gives -1, 51 gives (0.2 - 0.5) * 2 = -0.6, and 255 gives 1.
        out[c * plane + size_t(y) * kSigLIP2ImageSize + x] = (float(p[c]) / 255.0f - 0.5f) * 2.0f;
      }
    }
  }
  return out;
}

SigLIP2Tokenizer::SigLIP2Tokenizer() : sp_(std::make_unique<sentencepiece::SentencePieceProcessor>()) {}
SigLIP2Tokenizer::SigLIP2Tokenizer(SigLIP2Tokenizer&&) noexcept = default;
SigLIP2Tokenizer& SigLIP2Tokenizer::operator=(SigLIP2Tokenizer&&) noexcept = default;
// Defined here, like the moves, because the header only forward-declares SentencePieceProcessor
// and unique_ptr needs the full type to delete it. A moved-from tokenizer has a null sp_ and must
// not tokenize.
SigLIP2Tokenizer::~SigLIP2Tokenizer() = default;

base::Result<SigLIP2Tokenizer> SigLIP2Tokenizer::Load(const std::string& path) {
  SigLIP2Tokenizer tok;
  if (auto st = tok.sp_->Load(path); !st.ok()) return base::Fail(st.ToString());
  const int pad = tok.sp_->pad_id();
  tok.padID_ = pad < 0 ? 0 : pad;
  return tok;
}

std::vector<int64_t> SigLIP2Tokenizer::tokenize(std::string_view text) const {
  std::vector<int> pieces;
  // An encoding failure (the model is loaded, so only on broken input) leaves no pieces: the
  // query is then all padding, as an empty one.
  (void)sp_->Encode(text, &pieces);
  // Starting from 64 pad ids makes the length fixed whatever the text: 3 pieces leave 61 pads
  // behind them, while of 70 pieces the last 6 are dropped. EmbedText relies on this length for
  // its 1 x 64 tensor.
  std::vector<int64_t> ids(kSigLIP2ContextLength, padID_);
  const size_t n = std::min(pieces.size(), kSigLIP2ContextLength);
  for (size_t i = 0; i < n; ++i) ids[i] = pieces[i];
  return ids;
}

base::Result<std::shared_ptr<Engine>> newSigLIP2Engine(clipmodel::Runtime& runtime, const std::string& packDir) {
  auto eng = siglip2Engine::New(runtime, packDir);
  if (!eng) return base::Fail(eng.error());
  // The engine class is local to this source, so callers get it as an Engine; the move hands over
  // the same ownership.
  return std::shared_ptr<Engine>(std::move(*eng));
}

}  // namespace tolvo::aisearch
