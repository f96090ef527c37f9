// The default face model: the MobileFaceNet file face_embedding.onnx that the user places in
// the configuration folder's `bin`, loaded once into one runtime session and shared by every
// MobileFaceNet engine and worker of the process.
//
// face indexing makes the one DefaultModel of the process over the process's Runtime; tests
// make their own. Every method is safe from any thread. The face model lock guards the
// session and the ready flag: EnsureModel holds it while the model loads (concurrent loads
// wait, the model is loaded once); IsModelReady and EmbedFace hold it only to read the state,
// so several workers run the one session at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "face/onnx.h"

namespace tolvo::clipmodel {
class Runtime;
}  // namespace tolvo::clipmodel

namespace tolvo::face {

inline constexpr std::string_view kModelFileName = "face_embedding.onnx";

// folder/face_embedding.onnx.
std::string ModelPath(const std::string& folder);

// folder/face_embedding.onnx is a regular file (not a folder) of more than 0 bytes.
bool ModelFileExists(const std::string& folder);

// One runtime session over one model file with its chosen input and output names. Runs may
// overlap; the runtime allocates each run's output.
class onnxSession {
 public:
  onnxSession(std::unique_ptr<OnnxModel> model, std::string input, std::string output);

  // The model's output for a [1, 3, 112, 112] input: every float32 value in order, as the
  // model gives it. "unexpected output type" when the output is not float32.
  base::Result<std::vector<float>> EmbedFace(const std::vector<float>& input) const;

  const std::string& inputName() const { return input_; }
  const std::string& outputName() const { return output_; }

 private:
  std::unique_ptr<OnnxModel> model_;
  std::string input_;
  std::string output_;
};

class DefaultModel {
 public:
  explicit DefaultModel(clipmodel::Runtime& runtime);
  DefaultModel(const DefaultModel&) = delete;
  DefaultModel& operator=(const DefaultModel&) = delete;

  // Loads folder/face_embedding.onnx once; a loaded model is kept for the process. Errors:
  // "load face model: " + loadModelONNX's error; the model stays unloaded and a later call
  // tries again (but a failed runtime step stays loadModelONNX's answer).
  base::Status EnsureModel(const std::string& folder);

  // The model is loaded.
  bool IsModelReady();

  // The embedding of one crop made by CropFace; "face model not loaded" before a load.
  base::Result<std::vector<float>> EmbedFace(const std::vector<float>& input);

  // A session over the model file: input the first of "input.1", "data", "input" that the
  // model has (else its first input), output the first of "516", "683", "fc1", "output",
  // "pre_fc1" (else its first output). Errors: the runtime step's (kept for this model's
  // life: "face: ensure libonnxruntime.so.1: <cause>" for the extraction, the init error
  // unchanged), "face model io info: <cause>" for a file that does not load as a model,
  // "face model has no I/O tensors".
  base::Result<std::shared_ptr<const onnxSession>> loadModelONNX(const std::string& path);

  // How many sessions this model opened: one once loaded, however many callers raced.
  int64_t sessionsOpened();

 private:
  clipmodel::Runtime& runtime_;
  std::once_flag runtimeOnce_;
  base::Status runtimeResult_;
  std::mutex mu_;  // the face model lock
  std::shared_ptr<const onnxSession> session_;
  bool ready_ = false;
  std::atomic<int64_t> opened_{0};
};

}  // namespace tolvo::face
