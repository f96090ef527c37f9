// The crash log's process-wide state, its records and the named-task starter.
#include "crashlog/crashlog.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "crashlog/internal.h"
#include "platform/platform.h"

namespace tolvo::crashlog {
namespace {

constexpr auto kReportTimeout = std::chrono::seconds(8);
constexpr auto kMainDrainLimit = std::chrono::seconds(5);
constexpr char kPrimaryLogName[] = "exceptions.log";
constexpr char kFallbackLogName[] = "Tolvo-exceptions.log";

// Report threads and tasks may still run while the process exits, so the process-wide
// state is never destroyed.
template <typename T>
class NoDestructor {
 public:
  NoDestructor() { ::new (static_cast<void*>(storage_)) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

struct Reporter {
  std::string url;
  std::string token;
  std::string device_id;
};

struct State {
  std::mutex mu;
  int fd = -1;  // the crash log, -1 when none is open
  Reporter reporter;
};

State& GetState() {
  static NoDestructor<State> state;
  return state.get();
}

// Reports in flight: a wait counter of its own, never under the state mutex.
class InFlightCounter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  void WaitZero(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    zero_.wait_for(lock, limit, [this] { return count_ == 0; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

InFlightCounter& Reports() {
  static NoDestructor<InFlightCounter> counter;
  return counter.get();
}

void WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

// Opens path for appending, refusing anything but a regular file with one link that we own:
// the fallback lies in the shared temporary folder, where another user may have planted a
// link, a FIFO or a file of their own under our name. O_NONBLOCK keeps a FIFO from blocking.
int OpenOwnedLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        base::kTokenMode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::vector<std::string> LogCandidates(const std::string& configDir) {
  std::vector<std::string> out;
  if (!configDir.empty()) {
    (void)base::MkdirAll(configDir, base::kDirMode);  // a failure just leaves the fallback
    out.push_back(base::JoinPath(configDir, kPrimaryLogName));
  }
  out.push_back(base::JoinPath(platform::TempDir(), kFallbackLogName));
  return out;
}

void SendInBackground(Reporter reporter, base::Json body) {
  Reports().Add();
  auto send = [reporter = std::move(reporter), body = std::move(body)] {
    try {
      PostReport(reporter.url, reporter.token, body, kReportTimeout);
    } catch (...) {
      // A report that cannot be made is dropped; the crash log never fails on its own.
    }
    Reports().Done();
  };
  try {
    std::thread(std::move(send)).detach();
  } catch (const std::system_error&) {
    Reports().Done();
  }
}

// Appends the record to the crash log and stderr, and reports it when an address is set.
void WriteRecord(std::string_view title, std::string_view detail) {
  const auto now = std::chrono::system_clock::now();
  const std::string block = internal::FormatRecord(now, title, detail);
  State& s = GetState();
  Reporter reporter;
  {
    std::lock_guard lock(s.mu);
    if (s.fd >= 0) {
      WriteFully(s.fd, block);
      ::fsync(s.fd);
    }
    reporter = s.reporter;
  }
  WriteFully(STDERR_FILENO, block);
  if (reporter.url.empty()) return;
  base::Json body = internal::ReportBody(now, reporter.device_id, title, detail);
  SendInBackground(std::move(reporter), std::move(body));
}

// Records a panic even when its text is empty (an exception with an empty what()).
void RecordPanic(std::string_view scope, std::string_view value) {
  WriteRecord(internal::PanicTitle(scope), fmt::format("{}\n{}", value, internal::CurrentStackTrace()));
}

// The panic value of the exception being handled; call only inside a catch block.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.message();
  } catch (...) {
    return "unknown exception";
  }
}

void NameThisThread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void RunTask(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    RecordPanic(name, CurrentExceptionText());
  }
}

}  // namespace

void Init(const std::string& configDir) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) return;
  for (const std::string& path : LogCandidates(configDir)) {
    const int fd = OpenOwnedLog(path);
    if (fd < 0) continue;
    s.fd = fd;
    internal::SetSignalLogFd(fd);
    return;
  }
}

void SetReporter(std::string url, std::string token, std::string deviceId) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.reporter = Reporter{std::move(url), std::move(token), std::move(deviceId)};
}

base::Error ReportError(base::Error err, std::string_view scope) {
  WriteRecord(internal::ErrorTitle(scope, err.message()), "");
  return err;
}

void ReportPanic(std::string_view scope, std::string_view panicValue) {
  if (panicValue.empty()) return;
  RecordPanic(scope, panicValue);
}

void CatchPanic(std::string_view scope, const std::function<void()>& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    RecordPanic(scope, CurrentExceptionText());
    Drain(kMainDrainLimit);
    throw;
  }
}

void StartTask(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    NameThisThread(name);
    RunTask(name, fn);
  }).detach();
}

void Drain(std::chrono::milliseconds limit) { Reports().WaitZero(limit); }

int ReportsInFlight() { return Reports().Count(); }

void ResetForTest() {
  Drain(std::chrono::seconds(10));
  State& s = GetState();
  std::lock_guard lock(s.mu);
  internal::SetSignalLogFd(-1);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.reporter = Reporter{};
}

}  // namespace tolvo::crashlog
