// The operating-system layer (Linux): user folders, host facts, randomness, child
// processes and opening a folder in the desktop's file manager. It keeps no state: folders
// are read from the environment at each call, and RunProcess owns its child until it has
// reaped it. Safe from any thread; any number of calls may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvo::platform {

// The user's configuration folder: $XDG_CONFIG_HOME when set (a relative one is an error),
// else $HOME/.config. Error "neither $XDG_CONFIG_HOME nor $HOME are defined".
base::Result<std::string> UserConfigDir();
// $HOME; error "$HOME is not defined" when unset or empty.
base::Result<std::string> UserHomeDir();
// $TMPDIR when set, else "/tmp".
std::string TempDir();
// The host name (gethostname); an error when it cannot be read.
base::Result<std::string> Hostname();
// Logical processors this process may run on (the affinity mask), at least 1.
int CPUCount();
// The full path of the running executable (/proc/self/exe, without a " (deleted)" mark).
base::Result<std::string> ExecutablePath();

// Keeps the heap from holding on to freed memory in a long run: a large block (from
// 128 KiB, the allocator's own starting threshold) is mapped on its own and given back to
// the system when freed, and each arena gives back its free top beyond 128 KiB. Without it
// the allocator raises both thresholds after the first large block is freed (up to 32 MiB
// and 64 MiB), so that every connection thread's arena can keep a decoded picture's worth of
// free memory resident for good. Call once at the start of main, before other threads run.
void KeepHeapBounded();

// Cryptographically secure random bytes (getrandom); aborts only if the kernel refuses.
void RandomBytes(void* buf, size_t n);
// Eight random bytes as one number.
uint64_t RandomUint64();
// n characters drawn uniformly from [A-Za-z0-9].
std::string RandomAlnum(size_t n);

struct ProcessOptions {
  // Kill the child (SIGKILL to its process group) after this long; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Stops the child early (SIGKILL to its group) when it is done; a context that is done
  // already means the child is not started at all (canceled, exitCode -1).
  const base::Context* ctx = nullptr;
  bool captureStdout = false;
  // Bounds on what is kept of each stream; the rest is read and dropped.
  size_t stdoutLimit = 64 * 1024 * 1024;
  size_t stderrLimit = 64 * 1024;
  // When set, standard error goes to this sink chunk by chunk as it arrives instead of being
  // kept in the result (so a child that writes without end costs no memory here).
  std::function<void(std::string_view)> onStderr;
  // A process group of its own (a time-out or cancel then kills the whole group). False keeps
  // the child in ours, so a terminal's interrupt reaches it too; then only the child is killed.
  bool ownProcessGroup = true;
  // Working folder; empty keeps ours.
  std::string cwd;
};

struct ProcessResult {
  int exitCode = -1;      // the exit status, or -1 when killed by a signal
  int termSignal = 0;     // the signal that ended it, 0 when it exited
  bool timedOut = false;  // killed because the time limit passed
  bool canceled = false;  // killed because ctx was done
  std::string out;        // standard output when captured
  std::string err;        // standard error, up to stderrLimit bytes
};

// Runs argv[0] (an absolute path, or a name looked up on PATH) with argv, no shell, standard
// input from /dev/null, in a process group of its own, and waits for it. An error only when
// it cannot be started ("fork/exec <path>: <cause>", "chdir <cwd>: <cause>"); a non-zero exit
// is a result. Output that helpers left behind keep writing after the child's exit is read
// for two more seconds at most.
base::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                       const ProcessOptions& opts = {});

// Starts argv detached: its own session, all standard streams on /dev/null, reaped in the
// background so no zombie stays; the caller does not wait. For xdg-open and installers.
base::Status StartDetached(const std::vector<std::string>& argv);

// Opens a folder or file in the desktop's file manager (xdg-open found on $PATH); error
// "open folder: xdg-open not found" when there is none.
base::Status OpenFolder(const std::string& path);

}  // namespace tolvo::platform
