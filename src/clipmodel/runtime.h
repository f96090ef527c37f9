// The ONNX Runtime set-up that every model engine shares: the carried runtime library
// written into the configuration folder's `bin` once per Runtime, then loaded from that file
// by absolute path and initialised once per process, whichever engine asks first.
//
// main makes the one Runtime of the process with the carried block (clipmodel/carried.h) and
// hands it to face indexing; tests make their own with blocks and init steps of their
// choosing. Every method is safe from any thread: concurrent first callers of
// EnsureRuntimeExtracted wait for the one extraction and read its outcome, and
// EnsureRuntimeInitialized runs its check and its init step under one process-wide lock,
// held only for that step, never while a session runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::clipmodel {

// The file name of the runtime library in `bin`, and the one the runtime is loaded from.
inline constexpr std::string_view kRuntimeFileName = "libonnxruntime.so.1";
// The extraction error of a build that carries no runtime.
inline constexpr std::string_view kRuntimeUnavailable =
    "clipmodel: embedded libonnxruntime.so.1 unavailable on this platform";

// Loads the runtime library at an absolute path and initialises the environment; its error
// is the runtime's (or the loader's) own.
using InitStep = std::function<base::Status(const std::string& libraryPath)>;

struct RuntimeOptions {
  std::string configDir;              // the user's configuration folder; empty: platform::UserConfigDir()
  std::span<const std::byte> block;   // the runtime library's bytes; empty: none carried
  InitStep init;                      // empty: the real loading (below)
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The model folder <config dir>/Tolvo/bin, created with its parents (0755) on every call.
  // "UserConfigDir: <cause>" without a configuration folder, "MkdirAll <dir>: <cause>" when
  // it cannot be made.
  base::Result<std::string> binDir() const;

  // Writes the carried library into `bin` as libonnxruntime.so.1 the first time it is asked;
  // every later call answers the first outcome without touching the disk. Errors:
  // kRuntimeUnavailable, binDir's, "write libonnxruntime.so.1: <cause>".
  base::Status EnsureRuntimeExtracted();

  // The absolute path of the written library; empty until an extraction succeeded.
  std::string RuntimeLibraryPath();

  // The step every engine runs before it opens a session: the extraction's error, else the
  // init step on the written file unless it already succeeded. A failed init is not kept:
  // the next call tries again. The real init step: dlopen of the written file by absolute
  // path, OrtGetApiBase, GetApi(ORT_API_VERSION), Ort::InitApi, then the process's one
  // environment and CPU memory description (clipmodel/ort.h), made once and never destroyed
  // (workers may still run sessions while the process exits). A library that does not offer
  // this program's API version fails with a text naming both versions.
  base::Status EnsureRuntimeInitialized();

 private:
  struct Extraction;
  base::Status doExtractRuntime();

  const RuntimeOptions options_;
  std::unique_ptr<Extraction> extraction_;
  bool initialized_ = false;  // guarded by the process-wide init lock
};

// When a file of exactly len(data) bytes stands at path, does nothing (the content is not
// compared: the library is large and every start after the first skips the write).
// Otherwise writes data to path + ".tmp" (created or truncated, 0644) and renames it onto
// path, so that a half-written library never stands under the final name. The write's or
// the rename's error is returned unchanged.
base::Status writeIfMissing(const std::string& path, std::span<const std::byte> data);

}  // namespace tolvo::clipmodel
