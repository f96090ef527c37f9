// The last word of a process killed by a fatal signal: a short record in the crash log and
// on stderr, written with async-signal-safe calls only (no allocation, no locks), after which
// the signal's default action ends the process so the launcher can restart it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "crashlog/crashlog.h"
#include "crashlog/internal.h"

namespace tolvo::crashlog {
namespace {

std::atomic<int> g_log_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr char kRecordHead[] = "\n========== fatal signal ==========\nscope: main\nfatal signal ";

// A stack overflow leaves no stack to run the handler on; this one is kept aside for it.
alignas(16) char g_alt_stack[64 * 1024];

void WriteFully(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes the decimal digits of v at out; returns how many.
size_t FormatUnsigned(unsigned v, char* out) {
  char digits[16];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

void OnFatalSignal(int sig) {
  char text[sizeof(kRecordHead) + 16];
  size_t n = sizeof(kRecordHead) - 1;
  std::memcpy(text, kRecordHead, n);
  n += FormatUnsigned(static_cast<unsigned>(sig), text + n);
  text[n++] = '\n';
  const int fd = g_log_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    WriteFully(fd, text, n);
    ::fsync(fd);
  }
  WriteFully(STDERR_FILENO, text, n);
  // The action was reset to the default on entry; the signal stays blocked until we return,
  // then it ends the process.
  ::raise(sig);
}

void EnsureAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack_t ours{};
  ours.ss_sp = g_alt_stack;
  ours.ss_size = sizeof(g_alt_stack);
  ::sigaltstack(&ours, nullptr);
}

}  // namespace

namespace internal {
void SetSignalLogFd(int fd) { g_log_fd.store(fd, std::memory_order_relaxed); }
}  // namespace internal

void InstallFatalSignalHandler() {
  EnsureAltStack();
  struct sigaction action {};
  action.sa_handler = &OnFatalSignal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace tolvo::crashlog
