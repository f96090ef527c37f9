/*
 * Puts the carried ONNX Runtime library on disk and starts it in the process.
 * EnsureRuntimeInitialized drives the path: the extraction writes the file and records where it
 * is, then the init step opens that file and fills the environment. State lives on two levels:
 * Extraction and initialized_ belong to one Runtime, while TheProcess and InitLock are shared by
 * every Runtime. The accessors at the end hand out what the real init step filled.
 */
#include "clipmodel/runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "clipmodel/ort.h"
#include "platform/platform.h"

namespace tolvo::clipmodel {

namespace {

// The test whether the environment is initialised and the initialisation itself run under
// this one lock, so that a face engine and an embedding engine built at the same moment
// initialise the runtime once.
std::mutex& InitLock() {
  static std::mutex mu;
  return mu;
}

// The process's environment: made once, never destroyed. Its storage outlives every static
// destructor, so no worker still running a session at exit meets a freed environment.
struct Process {
  Ort::Env env{nullptr};
  Ort::MemoryInfo memory{nullptr};
  // Set last, once both handles above are filled. After a failure it stays false, so the next
  // attempt goes through the whole load again.
  bool made = false;
};

Process& TheProcess() {
  alignas(Process) static unsigned char storage[sizeof(Process)];
  // Both handles start empty, which needs no loaded library, so this object can exist before
  // Ort::InitApi has run.
  static Process* p = ::new (storage) Process();
  return *p;
}

base::Status LoadRuntimeLibrary(const std::string& libraryPath);

}  // namespace

// Filled only inside the call_once, so a caller that has returned from it can read the result and
// the path without a lock.
struct Runtime::Extraction {
  std::once_flag once;
  base::Status result;
  std::string libraryPath;
};

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)), extraction_(std::make_unique<Extraction>()) {}

Runtime::~Runtime() = default;

base::Result<std::string> Runtime::binDir() const {
  std::string cfg = options_.configDir;
  if (cfg.empty()) {
    auto dir = platform::UserConfigDir();
    if (!dir) return base::FailWrap("UserConfigDir: ", dir.error());
    cfg = *dir;
  }
  std::string bin = base::JoinPath(cfg, "Tolvo", "bin");
  if (auto ok = base::MkdirAll(bin, base::kDirMode); !ok) {
    return base::FailWrap(fmt::format("MkdirAll {}: ", bin), ok.error());
  }
  return bin;
}

base::Status Runtime::EnsureRuntimeExtracted() {
  std::call_once(extraction_->once, [this] { extraction_->result = doExtractRuntime(); });
  return extraction_->result;
}

std::string Runtime::RuntimeLibraryPath() {
  if (!EnsureRuntimeExtracted()) return "";
  return extraction_->libraryPath;
}

// Linux has no provider bridge beside the runtime: the runtime library is the one file.
base::Status Runtime::doExtractRuntime() {
  if (options_.block.empty()) return base::Fail(std::string(kRuntimeUnavailable));
  auto bin = binDir();
  if (!bin) return base::Fail(bin.error());
  std::string path = base::JoinPath(*bin, std::string(kRuntimeFileName));
  if (auto ok = writeIfMissing(path, options_.block); !ok) {
    return base::FailWrap("write libonnxruntime.so.1: ", ok.error());
  }
  extraction_->libraryPath = path;
  return {};
}

base::Status Runtime::EnsureRuntimeInitialized() {
  // Done before the lock is taken, so that writing a large library does not hold up another
  // Runtime's initialisation.
  if (auto ok = EnsureRuntimeExtracted(); !ok) return ok;
  std::lock_guard lock(InitLock());
  // This flag is per Runtime. A second Runtime still calls its init step, and LoadRuntimeLibrary
  // then returns at once because proc.made is set.
  if (initialized_) return {};
  // Both branches yield a temporary InitStep, and binding it to this const reference keeps it
  // alive until the function returns.
  const InitStep& init = options_.init ? options_.init : InitStep(LoadRuntimeLibrary);
  if (auto ok = init(extraction_->libraryPath); !ok) return ok;
  initialized_ = true;
  return {};
}

base::Status writeIfMissing(const std::string& path, std::span<const std::byte> data) {
  struct stat st {};
  // A failed stat counts as a missing file. A file of 10 bytes against a block of 12 is written
  // anew, which is how a library of another size gets replaced.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == data.size()) return {};
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  base::Status wrote = base::WriteAll(fd, tmp, bytes);
  // The descriptor is closed even after a failed write, but a close error is reported only when
  // the write went well, so the first cause is kept.
  if (::close(fd) != 0 && wrote) wrote = base::Fail(base::PathError("close", tmp, errno));
  if (!wrote) return wrote;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return base::Fail(base::Error(fmt::format("rename {} {}: {}", tmp, path, base::ErrnoText(err))));
  }
  return {};
}

namespace {

// Runs under InitLock.
base::Status LoadRuntimeLibrary(const std::string& libraryPath) {
  Process& proc = TheProcess();
  if (proc.made) return {};
  // The library stays loaded for the process: the environment and every session live in it.
  void* lib = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(fmt::format("clipmodel: load {}: {}", libraryPath, why ? why : "unknown error"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto getBase = reinterpret_cast<GetApiBase>(::dlsym(lib, "OrtGetApiBase"));
  if (getBase == nullptr) {
    ::dlclose(lib);
    return base::Fail(fmt::format("clipmodel: {} has no OrtGetApiBase", libraryPath));
  }
  const OrtApiBase* apiBase = getBase();
  const OrtApi* api = apiBase->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    // Copied into a string before dlclose, because the text belongs to the library and may vanish
    // with it.
    std::string have = apiBase->GetVersionString();
    ::dlclose(lib);
    return base::Fail(fmt::format("clipmodel: ONNX Runtime {} does not offer API version {} that this program needs",
                                  have, ORT_API_VERSION));
  }
  // Must come before any Ort object is created: with ORT_API_MANUAL_INIT the C++ wrappers have no
  // function table until this call.
  Ort::InitApi(api);
  try {
    proc.env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "tolvo");
    proc.memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  } catch (const Ort::Exception& e) {
    // CreateCpu can throw after the environment was made; assigning an empty one releases it, so a
    // retry starts from empty handles.
    proc.env = Ort::Env(nullptr);
    return base::Fail(fmt::format("clipmodel: ort environment: {}", e.what()));
  }
  proc.made = true;
  return {};
}

}  // namespace

Ort::Env& Environment() { return TheProcess().env; }

const Ort::MemoryInfo& CpuMemoryInfo() { return TheProcess().memory; }

}  // namespace tolvo::clipmodel
