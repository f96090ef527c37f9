// The process log sink. One mutex orders whole lines; each line goes out in one write so
// other processes appending to the same file never split it either.
#include "base/log.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/timefmt.h"

namespace tolvo::base {
namespace {

// The log file stays open until exit: closing it from a static destructor could hand its
// descriptor number to a later open while late threads still log.
class LogSink {
 public:
  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (capture_) {
      captured_ += line;
      return;
    }
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report a failing log
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Makes fd the output, closing a file opened before.
  void SetFd(int fd) {
    std::lock_guard lock(mu_);
    CloseFile();
    fd_ = fd;
  }

  void SetCapture(bool on) {
    std::lock_guard lock(mu_);
    capture_ = on;
  }

  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(captured_, std::string());
  }

 private:
  void CloseFile() {
    if (fd_ != STDERR_FILENO) ::close(fd_);
    fd_ = STDERR_FILENO;
  }

  std::mutex mu_;
  int fd_ = STDERR_FILENO;
  bool capture_ = false;
  std::string captured_;
};

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

int OpenNoIntr(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the log file; a file this call creates gets exactly mode, whatever the umask.
Result<int> OpenLogFile(const std::string& path, bool truncate, mode_t mode) {
  const int flags = O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = OpenNoIntr(path, flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode & 07777) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(fmt::format("chmod {}: {}", path, ErrnoText(err)));
      }
      return fd;
    }
    if (errno != EEXIST) break;
    fd = OpenNoIntr(path, flags, 0);
    if (fd >= 0) return fd;
    if (errno != ENOENT) break;  // removed between the two opens: try creating again
  }
  const int err = errno;
  return Fail(fmt::format("open {}: {}", path, ErrnoText(err)));
}

}  // namespace

void LogPrint(std::string_view msg) {
  std::string line = LogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  Sink().Write(line);
}

Status SetLogFile(const std::string& path, bool truncate, mode_t mode) {
  Result<int> fd = OpenLogFile(path, truncate, mode);
  if (!fd) return std::unexpected(fd.error());
  Sink().SetFd(*fd);
  return {};
}

void SetLogStderr() { Sink().SetFd(STDERR_FILENO); }

void SetLogCapture(bool on) { Sink().SetCapture(on); }

std::string TakeLogCapture() { return Sink().Take(); }

}  // namespace tolvo::base
