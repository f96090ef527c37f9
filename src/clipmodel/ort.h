// The ONNX Runtime C++ API as this program uses it: initialised by hand from the library
// that Runtime loads (no link-time dependency on the runtime), and the process's one
// environment and CPU memory description for every engine's sessions.
//
// Environment() and CpuMemoryInfo() are valid only after an EnsureRuntimeInitialized of
// clipmodel::Runtime succeeded; they live until the process ends and may be used from any
// thread (the runtime's environment is thread-safe).
#pragma once

#ifndef ORT_API_MANUAL_INIT
#define ORT_API_MANUAL_INIT
#endif
#include <onnxruntime_cxx_api.h>

namespace tolvo::clipmodel {

Ort::Env& Environment();
const Ort::MemoryInfo& CpuMemoryInfo();

}  // namespace tolvo::clipmodel
