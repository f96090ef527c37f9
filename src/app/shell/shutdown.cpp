// The graceful shutdown, the once-only tray quit and the interrupt watcher.
//
// Signals reach the watcher through a pipe: the handler only writes one byte (which is
// async-signal-safe), and the watcher's task does the real work on an ordinary thread. The
// pipe and the handler's flags are process-wide because signal dispositions are; the pipe is
// made once and never closed, so a handler racing a Stop can never write to a reused
// descriptor.
#include "app/shell/shutdown.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "crashlog/crashlog.h"

namespace tolvo::app::shell {

TrayQuitter::TrayQuitter(std::function<void()> quit, std::chrono::milliseconds wait, SleepFunc sleep)
    : quit_(std::move(quit)), wait_(wait), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void TrayQuitter::ensureTrayQuit() {
  if (!asked_.exchange(true) && quit_) quit_();
  sleep_(wait_);
}

GracefulShutdown::GracefulShutdown(ShutdownHooks hooks) : hooks_(std::move(hooks)) {}

void GracefulShutdown::run() {
  if (started_.exchange(true)) return;
  base::LogPrint(kShutdownLogLine);
  if (hooks_.cancelSignaling) hooks_.cancelSignaling();
  if (hooks_.ensureTrayQuit) hooks_.ensureTrayQuit();
  if (hooks_.stopServer) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), hooks_.serverDeadline);
    hooks_.stopServer(ctx);
    cancel();
  }
}

namespace {

constexpr std::array<int, 2> kInterrupts = {SIGINT, SIGTERM};

// The process-wide side of signal delivery. Written only under Watchers().mu, read by the
// handler without locks.
int g_signalRead = -1;
int g_signalWrite = -1;
std::atomic<bool> g_listening{false};
std::atomic<bool> g_queued{false};  // the queue of one is full

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

extern "C" void OnInterrupt(int) {
  if (!g_listening.load() || g_queued.exchange(true)) return;
  const int saved = errno;
  ssize_t ignored = ::write(g_signalWrite, "s", 1);
  (void)ignored;
  errno = saved;
}

struct Watchers {
  std::mutex mu;
  bool active = false;
};

Watchers& TheWatchers() {
  static Watchers w;
  return w;
}

// Makes the signal pipe on first use; both ends non-blocking, never closed.
base::Status EnsureSignalPipe() {
  if (g_signalRead >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail("signal pipe: " + base::ErrnoText(errno));
  g_signalRead = fds[0];
  g_signalWrite = fds[1];
  return {};
}

// Drops bytes a signal left for an earlier watcher.
void DrainSignalPipe() {
  char buf[64];
  while (::read(g_signalRead, buf, sizeof(buf)) > 0) {
  }
}

// Waits for the first interrupt or the stop; true for an interrupt.
bool WaitForInterrupt(int stopFd) {
  for (;;) {
    std::array<pollfd, 2> fds = {pollfd{stopFd, POLLIN, 0}, pollfd{g_signalRead, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stop wins over a signal seen in the same round: that byte is the next watcher's.
    if (fds[0].revents != 0) return false;
    if (fds[1].revents != 0) {
      DrainSignalPipe();
      return true;
    }
  }
}

}  // namespace

struct InterruptWatcher::Shared {
  std::function<void()> onInterrupt;
  std::array<struct sigaction, kInterrupts.size()> previous{};
  int stopRead = -1;
  int stopWrite = -1;
  bool stopped = false;  // under TheWatchers().mu

  ~Shared() {
    if (stopRead >= 0) ::close(stopRead);
    if (stopWrite >= 0) ::close(stopWrite);
  }
};

namespace {

base::Status InstallHandlers(InterruptWatcher::Shared& s) {
  struct sigaction sa {};
  sa.sa_handler = &OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kInterrupts.size(); ++i) {
    if (::sigaction(kInterrupts[i], &sa, &s.previous[i]) != 0) {
      const int err = errno;
      for (size_t j = 0; j < i; ++j) ::sigaction(kInterrupts[j], &s.previous[j], nullptr);
      return base::Fail("sigaction: " + base::ErrnoText(err));
    }
  }
  return {};
}

void RestoreHandlers(const InterruptWatcher::Shared& s) {
  for (size_t i = 0; i < kInterrupts.size(); ++i) ::sigaction(kInterrupts[i], &s.previous[i], nullptr);
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

base::Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Start(std::function<void()> onInterrupt) {
  Watchers& w = TheWatchers();
  std::lock_guard lock(w.mu);
  if (w.active) return base::Fail("interrupt watcher: already listening");
  if (auto st = EnsureSignalPipe(); !st) return base::Fail(st.error());
  auto shared = std::make_shared<Shared>();
  shared->onInterrupt = std::move(onInterrupt);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("interrupt watcher: pipe: " + base::ErrnoText(errno));
  shared->stopRead = fds[0];
  shared->stopWrite = fds[1];

  DrainSignalPipe();
  g_queued.store(false);
  if (auto st = InstallHandlers(*shared); !st) return base::Fail(st.error());
  g_listening.store(true);
  try {
    crashlog::StartTask(kSignalHandlerTaskName, [shared] {
      if (WaitForInterrupt(shared->stopRead) && shared->onInterrupt) shared->onInterrupt();
    });
  } catch (const std::system_error& e) {
    g_listening.store(false);
    RestoreHandlers(*shared);
    return base::Fail(std::string("interrupt watcher: ") + e.what());
  }
  w.active = true;
  return std::make_unique<InterruptWatcher>(std::move(shared));
}

void InterruptWatcher::Stop() {
  Watchers& w = TheWatchers();
  std::lock_guard lock(w.mu);
  if (shared_->stopped) return;
  shared_->stopped = true;
  g_listening.store(false);
  RestoreHandlers(*shared_);
  ssize_t ignored = ::write(shared_->stopWrite, "q", 1);
  (void)ignored;
  w.active = false;
}

InterruptWatcher::~InterruptWatcher() { Stop(); }

void endProcess(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tolvo::app::shell
