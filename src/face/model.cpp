/*
 * Finds the face model file, opens it as one runtime session on demand and turns crops into
 * embeddings with it. EnsureModel takes the lock and calls loadModelONNX, which prepares the
 * runtime once, opens the file and settles the tensor names; the finished session is then
 * published together with the ready flag. EmbedFace relies on an earlier successful EnsureModel:
 * it does not load the model itself.
 */
#include "face/model.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "clipmodel/runtime.h"
#include "face/crop.h"

namespace tolvo::face {

std::string ModelPath(const std::string& folder) { return base::JoinPath(folder, std::string(kModelFileName)); }

bool ModelFileExists(const std::string& folder) {
  struct stat st {};
  // stat follows symbolic links, so a link to a model file counts; a stat that fails for whatever
  // reason reads as no file.
  return ::stat(ModelPath(folder).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

onnxSession::onnxSession(std::unique_ptr<OnnxModel> model, std::string input, std::string output)
    : model_(std::move(model)), input_(std::move(input)), output_(std::move(output)) {}

base::Result<std::vector<float>> onnxSession::EmbedFace(const std::vector<float>& input) const {
  // One output is asked for, so its result is element 0. A vector with fewer values than the shape
  // needs (3 * 112 * 112 = 37632) fails in Run and comes back as its error.
  auto out = model_->Run(input_, input, {1, 3, kCropSize, kCropSize}, {output_});
  if (!out) return base::Fail(out.error());
  if (out->empty() || !(*out)[0].isFloat32) return base::Fail("unexpected output type");
  return std::move((*out)[0].values);
}

DefaultModel::DefaultModel(clipmodel::Runtime& runtime) : runtime_(runtime) {}

base::Status DefaultModel::EnsureModel(const std::string& folder) {
  std::lock_guard lock(mu_);
  // Once loaded, the folder argument no longer matters: another folder does not switch models.
  if (ready_) return {};
  auto session = loadModelONNX(ModelPath(folder));
  if (!session) return base::FailWrap("load face model: ", session.error());
  session_ = std::move(*session);
  ready_ = true;
  return {};
}

bool DefaultModel::IsModelReady() {
  std::lock_guard lock(mu_);
  return ready_;
}

base::Result<std::vector<float>> DefaultModel::EmbedFace(const std::vector<float>& input) {
  // The copied pointer keeps the session alive after the lock is released, so inference runs
  // outside the lock.
  std::shared_ptr<const onnxSession> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (!session) return base::Fail("face model not loaded");
  return session->EmbedFace(input);
}

base::Result<std::shared_ptr<const onnxSession>> DefaultModel::loadModelONNX(const std::string& path) {
  // A failed runtime step stays this model's answer until the next start.
  std::call_once(runtimeOnce_, [this] {
    // Failure is stored rather than thrown: a normal return marks the once flag as done, while an
    // exception would let the next call run this step again.
    if (auto extracted = runtime_.EnsureRuntimeExtracted(); !extracted) {
      runtimeResult_ = base::FailWrap("face: ensure libonnxruntime.so.1: ", extracted.error());
      return;
    }
    runtimeResult_ = runtime_.EnsureRuntimeInitialized();
  });
  if (!runtimeResult_) return base::Fail(runtimeResult_.error());
  auto model = OnnxModel::Open(path);
  if (!model) return base::FailWrap("face model io info: ", model.error());
  // Counted before the tensor check, so a model refused for lacking inputs or outputs is counted
  // too.
  ++opened_;
  const std::vector<std::string>& ins = (*model)->inputs();
  const std::vector<std::string>& outs = (*model)->outputs();
  if (ins.empty() || outs.empty()) return base::Fail("face model has no I/O tensors");
  // The candidates' order decides, not the model's: inputs "data", "input.1" give "input.1".
  std::string in = pickFaceTensorName(ins, {"input.1", "data", "input"});
  if (in.empty()) in = ins.front();
  std::string out = pickFaceTensorName(outs, {"516", "683", "fc1", "output", "pre_fc1"});
  if (out.empty()) out = outs.front();
  return std::make_shared<const onnxSession>(std::move(*model), std::move(in), std::move(out));
}

int64_t DefaultModel::sessionsOpened() { return opened_.load(); }

}  // namespace tolvo::face
