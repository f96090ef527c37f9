/*
 * Wraps ONNX Runtime so that its exceptions end here and callers see only result values. Open
 * configures and creates a session and copies its tensor names; Run wraps the caller's floats as a
 * tensor, runs the session and copies the float outputs into plain vectors. pickFaceTensorName
 * helps a caller choose among the names that Open collected.
 */
#include "face/onnx.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "clipmodel/ort.h"

namespace tolvo::face {

struct OnnxModel::Impl {
  Ort::Session session{nullptr};
};

OnnxModel::OnnxModel(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
OnnxModel::~OnnxModel() = default;

base::Result<std::unique_ptr<OnnxModel>> OnnxModel::Open(const std::string& path) {
  try {
    Ort::SessionOptions opts;
    // Integer division, raised to at least 1: 16 cores give 4 threads, 6 give 1, and 0 (the core
    // count is unknown) gives 1.
    opts.SetIntraOpNumThreads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 4)));
    opts.SetInterOpNumThreads(1);
    opts.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    opts.AddConfigEntry("session.intra_op.allow_spinning", "0");
    auto impl = std::make_unique<Impl>();
    impl->session = Ort::Session(clipmodel::Environment(), path.c_str(), opts);
    auto model = std::make_unique<OnnxModel>(Key{}, std::move(impl));
    Ort::AllocatorWithDefaultOptions alloc;
    Ort::Session& s = model->impl_->session;
    // The runtime's name buffer is freed at the end of the statement, so the string must copy it
    // here.
    for (size_t i = 0; i < s.GetInputCount(); ++i) model->inputs_.emplace_back(s.GetInputNameAllocated(i, alloc).get());
    for (size_t i = 0; i < s.GetOutputCount(); ++i) {
      model->outputs_.emplace_back(s.GetOutputNameAllocated(i, alloc).get());
    }
    return model;
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

base::Result<std::vector<OnnxOutput>> OnnxModel::Run(const std::string& input, std::span<const float> values,
                                                     const std::vector<int64_t>& shape,
                                                     const std::vector<std::string>& outputs) const {
  try {
    // The runtime only reads an input tensor; it wants a mutable pointer all the same.
    Ort::Value in = Ort::Value::CreateTensor<float>(clipmodel::CpuMemoryInfo(), const_cast<float*>(values.data()),
                                                    values.size(), shape.data(), shape.size());
    const char* inNames[] = {input.c_str()};
    // These pointers borrow from the caller's strings, which outlive the run.
    std::vector<const char*> outNames;
    for (const std::string& o : outputs) outNames.push_back(o.c_str());
    std::vector<Ort::Value> got = impl_->session.Run(Ort::RunOptions{nullptr}, inNames, &in, 1, outNames.data(),
                                                     outNames.size());
    // One slot per requested output, so positions match the request even when a slot is skipped
    // below: a non-tensor stays empty, and a tensor of another type keeps only its shape.
    std::vector<OnnxOutput> out(got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (!got[i].IsTensor()) continue;
      auto info = got[i].GetTensorTypeAndShapeInfo();
      out[i].shape = info.GetShape();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) continue;
      out[i].isFloat32 = true;
      const float* data = got[i].GetTensorData<float>();
      // Copied because the runtime's buffer is released with got when this function returns.
      out[i].values.assign(data, data + info.GetElementCount());
    }
    return out;
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

std::string pickFaceTensorName(const std::vector<std::string>& names, const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (!c.empty() && std::find(names.begin(), names.end(), c) != names.end()) return c;
  }
  return "";
}

}  // namespace tolvo::face
