// Child processes on Linux: posix_spawn with pipes, no shell. A child run by RunProcess
// leads a process group of its own, so a time limit or a cancel takes its helpers down
// with it. We never write to a child, so its early exit cannot raise SIGPIPE in us.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/strings.h"
#include "platform/platform.h"

extern char** environ;

namespace tolvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Once the child has exited, helpers it left behind may still hold its pipes open; we read
// on for this long and then stop, so that such a helper cannot hold up the run.
constexpr auto kPipeGraceAfterExit = std::chrono::seconds(2);
// How often a context, or a child without a pidfd, is looked at while nothing arrives.
constexpr int kPollSliceMs = 25;

using base::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail("pipe: " + base::ErrnoText(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The posix_spawn attributes and file actions of one start, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Wires the child's standard streams (-1 means /dev/null), closes every other descriptor,
  // resets signal dispositions and mask, and sets the given group/session flag.
  base::Status Configure(int stdout_fd, int stderr_fd, short flags, const std::string& cwd) {
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = WireOutput(1, stdout_fd);
    if (rc == 0) rc = WireOutput(2, stderr_fd);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0 && !cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str());
    if (rc == 0) rc = ConfigureSignals(flags);
    if (rc != 0) return base::Fail("posix_spawn: " + base::ErrnoText(rc));
    return {};
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  int WireOutput(int child_fd, int fd) {
    if (fd < 0) return posix_spawn_file_actions_addopen(&actions_, child_fd, "/dev/null", O_WRONLY, 0);
    return posix_spawn_file_actions_adddup2(&actions_, fd, child_fd);
  }

  // Ignored signals (SIGPIPE in a server) and a blocked mask (the signal-watching thread)
  // would otherwise carry over into the child.
  int ConfigureSignals(short flags) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0 && (flags & POSIX_SPAWN_SETPGROUP)) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK |
                                                               POSIX_SPAWN_SETSIGDEF));
    }
    return rc;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts argv; glibc reports a failed exec (missing file, no permission) as the result.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnSetup& setup) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const std::string& path = argv[0];
  pid_t pid = -1;
  int rc = path.find('/') == std::string::npos
               ? posix_spawnp(&pid, path.c_str(), setup.actions(), setup.attr(), cargv.data(), environ)
               : posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), cargv.data(), environ);
  if (rc != 0) return base::Fail("fork/exec " + path + ": " + base::ErrnoText(rc));
  return pid;
}

// A working folder that cannot be found is named as such ("chdir <cwd>: <cause>") rather
// than as an exec failure, so the error says what is wrong.
base::Status CheckCwd(const std::string& cwd) {
  struct stat st;
  if (!cwd.empty() && ::stat(cwd.c_str(), &st) != 0) {
    return base::Fail("chdir " + cwd + ": " + base::ErrnoText(errno));
  }
  return {};
}

// Collects the child's wait status; nullopt when it was reaped elsewhere (SIGCHLD ignored).
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t rc = waitpid(pid, &status, 0);
    if (rc == pid) return status;
    if (rc < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// True once the child has ended. The zombie is left in place (WNOWAIT) so that its pid,
// and with it the process group id, cannot be reused before we are done signalling.
bool HasExited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;
  }
}

// One output stream of the child: what is kept goes to dst, up to limit bytes, or every
// chunk to sink when one is given.
struct Stream {
  UniqueFd fd;
  std::string* dst;
  size_t limit;
  std::function<void(std::string_view)> sink;
};

// Reads what is ready; false at the end of the stream.
bool ReadSome(Stream& s) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (s.sink) {
      s.sink(std::string_view(buf, static_cast<size_t>(n)));
      return true;
    }
    size_t room = s.limit - std::min(s.limit, s.dst->size());
    s.dst->append(buf, std::min(room, static_cast<size_t>(n)));
    return true;
  }
}

// glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
// -1 on kernels before 5.3.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int MillisUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

// Watches a running child: reads its pipes, notices its exit, and enforces the time limit
// and the context.
class Supervisor {
 public:
  Supervisor(pid_t pid, const ProcessOptions& opts, std::vector<Stream> streams)
      : pid_(pid),
        ownGroup_(opts.ownProcessGroup),
        ctx_(opts.ctx),
        streams_(std::move(streams)),
        pidfd_(PidfdOpen(pid)) {
    if (opts.timeout.count() > 0) deadline_ = Clock::now() + opts.timeout;
  }

  void Run(ProcessResult& res) {
    while (Step(res)) {
    }
    for (auto& s : streams_) s.fd.reset();
    std::optional<int> status = Reap(pid_);
    if (status && WIFEXITED(*status)) {
      res.exitCode = WEXITSTATUS(*status);
    } else if (status && WIFSIGNALED(*status)) {
      res.termSignal = WTERMSIG(*status);
    }
  }

 private:
  // One round of waiting; false when the child is done with (or has been killed).
  bool Step(ProcessResult& res) {
    if (!exited_) exited_ = HasExited(pid_);
    bool open = std::any_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.fd.valid(); });
    if (exited_ && !open) return false;
    auto now = Clock::now();
    if (exited_ && !grace_) grace_ = now + kPipeGraceAfterExit;
    if (grace_ && now >= *grace_) return false;
    if (deadline_ && now >= *deadline_) {
      KillGroup();
      res.timedOut = true;
      return false;
    }
    if (ctx_ && ctx_->Done()) {
      KillGroup();
      res.canceled = true;
      return false;
    }
    Wait(now);
    return true;
  }

  void Wait(Clock::time_point now) {
    std::vector<pollfd> fds;
    std::vector<Stream*> owners;
    for (auto& s : streams_) {
      if (!s.fd.valid()) continue;
      fds.push_back({s.fd.get(), POLLIN, 0});
      owners.push_back(&s);
    }
    if (!exited_ && pidfd_.valid()) fds.push_back({pidfd_.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), PollTimeout(now)) <= 0) return;
    for (size_t i = 0; i < owners.size(); ++i) {
      if (fds[i].revents != 0 && !ReadSome(*owners[i])) owners[i]->fd.reset();
    }
  }

  int PollTimeout(Clock::time_point now) const {
    int ms = -1;
    auto lower = [&ms](int v) { ms = ms < 0 ? v : std::min(ms, v); };
    if (deadline_) lower(MillisUntil(*deadline_, now));
    if (grace_) lower(MillisUntil(*grace_, now));
    if (ctx_ || (!exited_ && !pidfd_.valid())) lower(kPollSliceMs);
    return ms;
  }

  void KillGroup() const { ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL); }

  pid_t pid_;
  bool ownGroup_;
  const base::Context* ctx_;
  std::vector<Stream> streams_;
  UniqueFd pidfd_;  // readable once the child has exited; not valid on kernels before 5.3
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> grace_;
  bool exited_ = false;
};

// The first executable file called name in a folder of $PATH.
std::optional<std::string> LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return std::nullopt;
  for (const auto& dir : base::Split(env, ":")) {
    if (dir.empty()) continue;  // never the current folder
    std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return base::Fail("exec: no command");
  ProcessResult res;
  if (opts.ctx && opts.ctx->Done()) {
    res.canceled = true;
    return res;
  }
  if (auto ok = CheckCwd(opts.cwd); !ok) return base::Fail(ok.error());
  auto err_pipe = MakePipe();
  if (!err_pipe) return base::Fail(err_pipe.error());
  std::optional<Pipe> out_pipe;
  if (opts.captureStdout) {
    auto p = MakePipe();
    if (!p) return base::Fail(p.error());
    out_pipe = std::move(*p);
  }
  SpawnSetup setup;
  int out_fd = out_pipe ? out_pipe->write.get() : -1;
  const short group = opts.ownProcessGroup ? POSIX_SPAWN_SETPGROUP : 0;
  if (auto ok = setup.Configure(out_fd, err_pipe->write.get(), group, opts.cwd); !ok) {
    return base::Fail(ok.error());
  }
  auto pid = Spawn(argv, setup);
  // Our copies of the write ends must go, or the pipes would never reach their end.
  err_pipe->write.reset();
  if (out_pipe) out_pipe->write.reset();
  if (!pid) return base::Fail(pid.error());

  std::vector<Stream> streams;
  streams.push_back({std::move(err_pipe->read), &res.err, opts.stderrLimit, opts.onStderr});
  if (out_pipe) streams.push_back({std::move(out_pipe->read), &res.out, opts.stdoutLimit, {}});
  Supervisor(*pid, opts, std::move(streams)).Run(res);
  return res;
}

base::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("exec: no command");
  SpawnSetup setup;
  if (auto ok = setup.Configure(-1, -1, POSIX_SPAWN_SETSID, ""); !ok) return ok;
  auto pid = Spawn(argv, setup);
  if (!pid) return base::Fail(pid.error());
  try {
    std::thread([p = *pid] { Reap(p); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to wait for it the child stays a zombie until we exit; it has started,
    // which is all the caller asked for.
  }
  return {};
}

base::Status OpenFolder(const std::string& path) {
  auto exe = LookPath("xdg-open");
  if (!exe) return base::Fail("open folder: xdg-open not found");
  if (auto ok = StartDetached({*exe, path}); !ok) return base::FailWrap("open folder: ", ok.error());
  return {};
}

}  // namespace tolvo::platform
