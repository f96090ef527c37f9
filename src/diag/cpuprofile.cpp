/*
 * Records a CPU profile of the process into a new file under the configuration folder. A capture
 * takes the process-wide lock, creates the folder and an empty file, starts the gperftools
 * profiler on that path, waits, and stops it. A wait cut short by shutdown still returns the
 * shorter profile as a success.
 */
#include "diag/cpuprofile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <gperftools/profiler.h>

#include "base/files.h"
#include "base/paths.h"
#include "diag/activity.h"
#include "diag/debuglog.h"
#include "platform/platform.h"

namespace tolvo::diag {
namespace {

std::mutex& captureLock() {
  static std::mutex mu;
  return mu;
}

// Creates a new, empty "cpu-<decimal>.pprof" in dir without ever replacing a file.
base::Result<std::string> createProfileFile(const std::string& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t n = static_cast<uint32_t>(platform::RandomUint64());
    std::string path = base::JoinPath(dir, fmt::format("cpu-{}.pprof", n));
    // O_EXCL fails with EEXIST when the name is taken, even by a symbolic link; only that error
    // leads to another random name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
    }
  }
  return base::Fail(fmt::format("open {}: {}", base::JoinPath(dir, "cpu-*.pprof"), base::ErrnoText(EEXIST)));
}

void waitCapture(const base::Context* shutdown, std::chrono::milliseconds duration) {
  if (shutdown != nullptr) {
    shutdown->WaitFor(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace

base::Result<std::string> CaptureCPUProfile(const std::string& configDir, const base::Context* shutdown,
                                            std::chrono::milliseconds duration) {
  // Held until return, so the file creation, start and stop of one capture cannot mix with
  // another's.
  std::unique_lock lock(captureLock(), std::try_to_lock);
  if (!lock.owns_lock()) return base::Fail("a CPU capture is already running");

  std::string dir = base::JoinPath(configDir, "diagnostics");
  if (auto st = base::MkdirAll(dir, base::kPrivateDirMode); !st) return base::Fail(st.error());
  auto path = createProfileFile(dir);
  if (!path) return base::Fail(path.error());

  // Zero means the profiler did not start, so the empty file made for it is removed.
  if (ProfilerStart(path->c_str()) == 0) {
    ::unlink(path->c_str());
    return base::Fail("cpu profile: could not start the profiler");
  }
  {
    ActivityScope activity("Capturing CPU profile (15 seconds)");
    waitCapture(shutdown, duration);
    // Stopping inside the scope keeps the activity listed until the profiler has finished.
    ProfilerStop();
  }
  addDebugLog("CPU profile saved: {}", *path);
  return *path;
}

}  // namespace tolvo::diag
