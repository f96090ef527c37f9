// The real carried ONNX Runtime and the tiny face models that tests/face/make_face_models.py
// writes once per test run (the CTest fixture face_models): the models and a configuration
// folder whose `bin` already holds the runtime library, so no test writes it again.
// Tests that include this link tolvo_clipmodel_carried and get TOLVO_TEST_FACE_MODELS.
#pragma once

#include <string>

#include "clipmodel/carried.h"
#include "clipmodel/runtime.h"

// The runtime keeps a few bytes of its own until exit; only that library is excused.
extern "C" inline __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace tolvo::testutil {

// The folder of the tiny models.
inline std::string FaceModelsDir() { return TOLVO_TEST_FACE_MODELS; }
inline std::string FaceModel(const std::string& name) { return FaceModelsDir() + "/" + name; }

// The process's real runtime over the fixture's configuration folder.
inline clipmodel::Runtime& RealRuntime() {
  static clipmodel::Runtime rt(
      clipmodel::RuntimeOptions{.configDir = FaceModelsDir() + "/runtime", .block = clipmodel::CarriedRuntime()});
  return rt;
}

}  // namespace tolvo::testutil
