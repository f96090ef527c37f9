// The runtime sessions of the face models: one session per model file with the model's own
// input and output names, and runs whose outputs the runtime allocates.
//
// An OnnxModel may be run from several threads at once (the runtime allows concurrent runs
// of one session); sessions are opened in the process's one environment, which the caller
// has initialised (clipmodel::Runtime::EnsureRuntimeInitialized).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::face {

// One output of a run as the runtime gave it.
struct OnnxOutput {
  bool isFloat32 = false;  // a float32 tensor (values hold its data)
  std::vector<int64_t> shape;
  std::vector<float> values;
};

class OnnxModel {
  struct Impl;
  struct Key {};  // only Open makes models

 public:
  OnnxModel(Key, std::unique_ptr<Impl> impl);
  ~OnnxModel();
  OnnxModel(const OnnxModel&) = delete;
  OnnxModel& operator=(const OnnxModel&) = delete;

  // Opens a session on the file; the runtime's error text when it does not load as a model.
  // Face-index workers (up to four) run sessions side by side, so each run gets a quarter
  // of the machine's cores (at least one) and does not spin while idle.
  static base::Result<std::unique_ptr<OnnxModel>> Open(const std::string& path);

  const std::vector<std::string>& inputs() const { return inputs_; }
  const std::vector<std::string>& outputs() const { return outputs_; }

  // Runs the model with one float32 input of that shape and the named outputs, in that order.
  // The runtime's error text when the run fails.
  base::Result<std::vector<OnnxOutput>> Run(const std::string& input, std::span<const float> values,
                                            const std::vector<int64_t>& shape,
                                            const std::vector<std::string>& outputs) const;

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

// The first of the candidates that is one of names; empty candidates are skipped; "" when
// none is.
std::string pickFaceTensorName(const std::vector<std::string>& names, const std::vector<std::string>& candidates);

}  // namespace tolvo::face
