/*
 * Turns image files and search queries into vectors of kEmbeddingSize floats with ONNX Runtime,
 * and holds the vector arithmetic to compare them. CLIPModel writes its model assets into the
 * runtime's folder, initialises the runtime and then opens a session on the written file. These
 * stages run behind the once flags in State, which keeps their outcome, errors included, for later
 * calls. Text extraction goes through the image side's extraction first, so it fails when that
 * fails. Each encoder runs its session under its own mutex. A query is wrapped into several
 * prompts whose unit vectors are summed and normalised into one.
 */
#include "clipmodel/clip.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "clipmodel/ort.h"
#include "clipmodel/preprocess.h"
#include "clipmodel/tokenizer.h"

namespace tolvo::clipmodel {
namespace {

// Each template needs exactly one "{}". They are formatted at run time, so the compiler does not
// check them: without it the query would be dropped, and a second one would make fmt throw.
constexpr std::string_view kPromptTemplates[] = {"a photo of {}.", "a photo of a {}.", "a photo containing {}.",
                                                 "a snapshot of {}.", "a picture of {}."};

base::Status MustExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return {};
}

// Any failure of stat counts as absent, and neither type nor size is looked at.
bool FileIn(const std::string& dir, std::string_view name) {
  struct stat st {};
  return ::stat(base::JoinPath(dir, std::string(name)).c_str(), &st) == 0;
}

// Runs f, turning the runtime's exceptions into "<what>: <runtime's text>".
template <typename F>
auto Guard(std::string_view what, F&& f) -> base::Result<decltype(f())> {
  // Only Ort::Exception becomes an error value; other exceptions, std::bad_alloc for example, pass
  // on to the caller.
  try {
    return f();
  } catch (const Ort::Exception& e) {
    return base::Fail(fmt::format("{}: {}", what, e.what()));
  }
}

// The image encoder: one session whose input and output tensors live over buffers of its
// own, reused for every image under mu.
class onnxEncoder final : public Encoder {
 public:
  static base::Result<std::shared_ptr<onnxEncoder>> New(const std::string& modelPath) {
    auto enc = std::make_shared<onnxEncoder>();
    // Both vectors get their final size before the tensors are made. CreateTensor does not copy a
    // caller's buffer, so the tensors point into this storage and the vectors must not be resized
    // or reassigned afterwards.
    enc->input_.assign(kInputValues, 0.0f);
    enc->output_.assign(kEmbeddingSize, 0.0f);
    const std::array<int64_t, 4> inShape{1, 3, kImageSize, kImageSize};
    const std::array<int64_t, 2> outShape{1, int64_t{kEmbeddingSize}};
    auto in = Guard("clipmodel: input tensor", [&] {
      return Ort::Value::CreateTensor<float>(CpuMemoryInfo(), enc->input_.data(), enc->input_.size(), inShape.data(),
                                             inShape.size());
    });
    if (!in) return base::Fail(in.error());
    enc->inTensor_ = std::move(*in);
    auto out = Guard("clipmodel: output tensor", [&] {
      return Ort::Value::CreateTensor<float>(CpuMemoryInfo(), enc->output_.data(), enc->output_.size(),
                                             outShape.data(), outShape.size());
    });
    if (!out) return base::Fail(out.error());  // the input tensor goes with enc
    enc->outTensor_ = std::move(*out);
    auto session = Guard("clipmodel: new session", [&] {
      return std::make_unique<Ort::Session>(Environment(), modelPath.c_str(), Ort::SessionOptions());
    });
    if (!session) return base::Fail(session.error());
    enc->session_ = std::move(*session);
    return enc;
  }

  // Waits on the lock for a running Encode to finish. Later Encode calls find no session and
  // answer kEncoderClosed, and a second Close changes nothing. NewEncoder hands the same object to
  // every caller, so closing it ends it for all holders.
  base::Status Close() override {
    std::lock_guard lock(mu_);
    session_.reset();
    inTensor_ = Ort::Value(nullptr);
    outTensor_ = Ort::Value(nullptr);
    return {};
  }

  base::Result<std::vector<float>> Encode(const std::string& imagePath) override {
    auto values = preprocess(imagePath);  // outside the lock: images decode in parallel
    if (!values) return base::Fail(values.error());
    std::lock_guard lock(mu_);
    if (!session_) return base::Fail(std::string(kEncoderClosed));
    // Copied into the existing storage, because inTensor_ points there. values must hold no more
    // than kInputValues floats.
    std::copy(values->begin(), values->end(), input_.begin());
    const char* inNames[] = {"pixel_values"};
    const char* outNames[] = {"image_embeds"};
    auto ran = Guard("clipmodel: session.Run", [&] {
      // The result lands in output_ through outTensor_. The input and output names must match
      // those inside the model file.
      session_->Run(Ort::RunOptions{nullptr}, inNames, &inTensor_, 1, outNames, &outTensor_, 1);
      return true;
    });
    if (!ran) return base::Fail(ran.error());
    // Copied while the lock is still held, since the next Encode overwrites output_. The values
    // are returned as the model gave them, without Normalize.
    return output_;
  }

  std::string ModelVersion() const override { return std::string(kCLIPModelVersion); }

 private:
  std::mutex mu_;
  std::unique_ptr<Ort::Session> session_;  // null once closed
  std::vector<float> input_;
  std::vector<float> output_;
  // Declared after the vectors, so the tensors are destroyed before the storage they point into.
  Ort::Value inTensor_{nullptr};
  Ort::Value outTensor_{nullptr};
};

// The text encoder: one session given fresh tensors per prompt (their length varies).
class textEncoder {
 public:
  textEncoder(std::unique_ptr<Ort::Session> session, clipTokenizer tok)
      : session_(std::move(session)), tok_(std::move(tok)) {}

  // The unit vector of one prompt.
  base::Result<std::vector<float>> embed(const std::string& prompt) {
    std::vector<int64_t> ids = tok_.Encode(prompt);
    // ids and out are declared before the tensors that point into them, so they outlive them;
    // neither may be resized before the run is over.
    std::vector<float> out(kEmbeddingSize, 0.0f);
    std::lock_guard lock(mu_);
    const std::array<int64_t, 2> inShape{1, static_cast<int64_t>(ids.size())};
    const std::array<int64_t, 2> outShape{1, int64_t{kEmbeddingSize}};
    auto in = Guard("clipmodel: input tensor", [&] {
      return Ort::Value::CreateTensor<int64_t>(CpuMemoryInfo(), ids.data(), ids.size(), inShape.data(),
                                               inShape.size());
    });
    if (!in) return base::Fail(in.error());
    auto outT = Guard("clipmodel: output tensor", [&] {
      return Ort::Value::CreateTensor<float>(CpuMemoryInfo(), out.data(), out.size(), outShape.data(),
                                             outShape.size());
    });
    if (!outT) return base::Fail(outT.error());
    const char* inNames[] = {"input_ids"};
    const char* outNames[] = {"text_embeds"};
    auto ran = Guard("clipmodel: text session run", [&] {
      session_->Run(Ort::RunOptions{nullptr}, inNames, &*in, 1, outNames, &*outT, 1);
      return true;
    });
    if (!ran) return base::Fail(ran.error());
    // Unit length gives each prompt the same weight in EmbedText's sum.
    Normalize(out);
    return out;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Ort::Session> session_;
  const clipTokenizer tok_;
};

}  // namespace

// Each once flag guards the status and the product declared after it: they are written inside its
// call_once and read after that returns, which orders the threads without another lock. A stored
// failure is final for this CLIPModel. The stages call each other in one direction only, from
// encoder set-up to text extraction to base extraction; a call back would deadlock on a flag
// already in progress.
struct CLIPModel::State {
  std::once_flag extractOnce;
  base::Status extractErr;
  std::string visionPath;

  std::once_flag textExtractOnce;
  base::Status textExtractErr;
  std::string textPath;

  std::once_flag encoderOnce;
  base::Status encoderErr;
  std::shared_ptr<onnxEncoder> encoder;

  std::once_flag textEncoderOnce;
  base::Status textEncoderErr;
  std::unique_ptr<textEncoder> text;
};

CLIPModel::CLIPModel(Runtime& runtime, CLIPAssets assets)
    : runtime_(runtime), assets_(assets), state_(std::make_unique<State>()) {}

// Defined here because destroying state_ needs the complete State type.
CLIPModel::~CLIPModel() = default;

bool CLIPModel::DefaultModelsEmbedded() const { return !assets_.vision.empty() && !assets_.text.empty(); }

base::Status CLIPModel::EnsureExtracted() {
  std::call_once(state_->extractOnce, [this] { state_->extractErr = doExtract(); });
  return state_->extractErr;
}

base::Status CLIPModel::doExtract() {
  // Tested first, so without a vision model the runtime is not extracted from here either.
  if (assets_.vision.empty()) return base::Fail(std::string(kVisionUnavailable));
  if (auto st = runtime_.EnsureRuntimeExtracted(); !st) return st;
  auto bin = runtime_.binDir();
  if (!bin) return base::Fail(bin.error());
  const std::string path = base::JoinPath(*bin, std::string(kVisionModelFile));
  if (auto st = writeIfMissing(path, assets_.vision); !st) return base::FailWrap("write model: ", st.error());
  // Set only after the write step succeeded, so callers must check extractErr before using the
  // path.
  state_->visionPath = path;
  return {};
}

base::Result<ExtractedText> CLIPModel::EnsureTextExtracted() {
  // Needed first because doExtractText does not extract the runtime itself. A missing vision model
  // therefore fails the text side too, even when the text model is present.
  if (auto st = EnsureExtracted(); !st) return base::Fail(st.error());
  std::call_once(state_->textExtractOnce, [this] { state_->textExtractErr = doExtractText(); });
  if (!state_->textExtractErr) return base::Fail(state_->textExtractErr.error());
  return ExtractedText{state_->textPath, runtime_.RuntimeLibraryPath()};
}

base::Status CLIPModel::doExtractText() {
  if (assets_.text.empty()) return base::Fail(std::string(kTextUnavailable));
  auto bin = runtime_.binDir();
  if (!bin) return base::Fail(bin.error());
  const std::string path = base::JoinPath(*bin, std::string(kTextModelFile));
  if (auto st = writeIfMissing(path, assets_.text); !st) return base::FailWrap("write text model: ", st.error());
  state_->textPath = path;
  return {};
}

bool CLIPModel::Available() const {
  auto bin = runtime_.binDir();
  // Looks at the folder and not at State, so files from an earlier run count before this object
  // has extracted anything. Nothing is written here.
  return bin && FileIn(*bin, kVisionModelFile) && FileIn(*bin, kRuntimeFileName);
}

bool CLIPModel::TextAvailable() const {
  auto bin = runtime_.binDir();
  // Asks for the text model alone; the runtime library is covered by Available.
  return bin && FileIn(*bin, kTextModelFile);
}

std::string CLIPModel::ModelPath() const {
  auto bin = runtime_.binDir();
  if (!bin) return "";
  return base::JoinPath(*bin, std::string(kVisionModelFile));
}

base::Result<std::shared_ptr<Encoder>> CLIPModel::NewEncoder() {
  std::call_once(state_->encoderOnce, [this] { state_->encoderErr = initEncoder(); });
  if (!state_->encoderErr) return base::Fail(state_->encoderErr.error());
  return std::shared_ptr<Encoder>(state_->encoder);
}

base::Status CLIPModel::initEncoder() {
  if (auto st = EnsureExtracted(); !st) return st;
  // Extraction may have happened long before, so the file is looked for again and its absence gets
  // its own error text instead of a session failure.
  if (auto st = MustExist(state_->visionPath); !st) return base::FailWrap("clipmodel: model missing: ", st.error());
  // Has to come before onnxEncoder::New, which creates tensors and a session.
  if (auto st = runtime_.EnsureRuntimeInitialized(); !st) return base::FailWrap("clipmodel: ort init: ", st.error());
  auto enc = onnxEncoder::New(state_->visionPath);
  if (!enc) return base::Fail(enc.error());
  state_->encoder = std::move(*enc);
  return {};
}

base::Status CLIPModel::initTextEncoder() {
  auto paths = EnsureTextExtracted();
  if (!paths) return base::Fail(paths.error());
  if (auto st = MustExist(paths->textModelPath); !st) {
    return base::FailWrap("clipmodel: text model missing: ", st.error());
  }
  // Built before the runtime is initialised, so vocabulary or merges that the tokenizer rejects
  // end the set-up early.
  auto tok = clipTokenizer::New(assets_.vocab, assets_.merges);
  if (!tok) return base::Fail(tok.error());
  if (auto st = runtime_.EnsureRuntimeInitialized(); !st) return base::FailWrap("clipmodel: ort init: ", st.error());
  auto session = Guard("clipmodel: new text session", [&] {
    return std::make_unique<Ort::Session>(Environment(), paths->textModelPath.c_str(), Ort::SessionOptions());
  });
  if (!session) return base::Fail(session.error());
  state_->text = std::make_unique<textEncoder>(std::move(*session), std::move(*tok));
  return {};
}

base::Result<std::vector<float>> CLIPModel::EmbedText(std::string_view query) {
  // Set-up comes before the query is looked at, so a set-up error wins over kNoPrompts for a blank
  // query.
  std::call_once(state_->textEncoderOnce, [this] { state_->textEncoderErr = initTextEncoder(); });
  if (!state_->textEncoderErr) return base::Fail(state_->textEncoderErr.error());
  const std::vector<std::string> prompts = buildSearchPrompts(query);
  if (prompts.empty()) return base::Fail(std::string(kNoPrompts));
  std::vector<float> sum(kEmbeddingSize, 0.0f);
  for (const std::string& prompt : prompts) {
    auto vec = state_->text->embed(prompt);
    // One failing prompt fails the whole query; no partial sum is returned.
    if (!vec) return base::Fail(vec.error());
    for (size_t i = 0; i < kEmbeddingSize; ++i) sum[i] += (*vec)[i];
  }
  // Dividing by the number of prompts is not needed, as only the direction counts: (1, 0) and (0,
  // 1) add up to (1, 1), which becomes about (0.707, 0.707).
  Normalize(sum);
  return sum;
}

std::vector<std::string> buildSearchPrompts(std::string_view query) {
  const std::string q = base::TrimSpace(query);
  std::vector<std::string> prompts;
  if (q.empty()) return prompts;
  // The query is passed as an argument, so braces in it are copied as they are. "red car" gives "a
  // photo of red car." first.
  for (std::string_view t : kPromptTemplates) prompts.push_back(fmt::format(fmt::runtime(t), q));
  // Words as white-space separated fields of the query.
  size_t words = 0;
  bool inWord = false;
  for (size_t i = 0; i < q.size();) {
    base::DecodedRune d = base::DecodeRune(std::string_view(q).substr(i));
    const bool space = base::IsSpaceRune(d.rune);
    // A word is counted where a non-space follows a space or the start, so runs of spaces count
    // once.
    if (!space && !inWord) ++words;
    inWord = !space;
    i += d.size;
  }
  // From four words on, the query is also used as typed: "dog on the beach" gives six prompts,
  // "red car" only the five templates.
  if (words > 3) prompts.push_back(q);
  return prompts;
}

void Normalize(std::span<float> v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  // A zero vector has no direction and stays as it is, which avoids a division by zero. Otherwise
  // (3, 4) has the sum 25, is scaled by 0.2 and becomes (0.6, 0.8).
  if (sum == 0) return;
  const auto inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : v) x *= inv;
}

float Cosine(std::span<const float> a, std::span<const float> b) {
  // Vectors that cannot be compared give 0, the same value as perpendicular ones, so callers
  // cannot tell these cases apart.
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  if (na == 0 || nb == 0) return 0;
  // Dividing by both lengths means the inputs need not be normalised: (3, 4) and (6, 8) give 50 /
  // (5 * 10) = 1.
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

}  // namespace tolvo::clipmodel
