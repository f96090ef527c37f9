// The child's way out: the once-only graceful shutdown (signaling cancelled, tray quit,
// local server stopped within 5 s), the tray quit that happens at most once, and the
// interrupt watcher that turns SIGINT or SIGTERM into that shutdown.
// GracefulShutdown and TrayQuitter may be called from any thread at once. At most one
// InterruptWatcher listens at a time in a process (signal dispositions are process-wide).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace tolvo::app::shell {

// The line every shutdown starts with, whatever asked for it.
inline constexpr const char* kShutdownLogLine = "Tolvo Desktop: Signal received, running graceful shutdown...";
// The name of the interrupt watcher's task.
inline constexpr const char* kSignalHandlerTaskName = "signalHandler";

using SleepFunc = std::function<void(std::chrono::milliseconds)>;

// `ensureTrayQuit`: asks the tray to quit once per object, then always waits (800 ms), so
// the tray's own thread can take its icon down before the program goes on.
class TrayQuitter {
 public:
  // quit asks the tray to quit; sleep defaults to std::this_thread::sleep_for.
  explicit TrayQuitter(std::function<void()> quit, std::chrono::milliseconds wait = std::chrono::milliseconds(800),
                       SleepFunc sleep = {});

  // Quits the tray on the first call only; every call then waits.
  void ensureTrayQuit();

 private:
  std::function<void()> quit_;
  std::chrono::milliseconds wait_;
  SleepFunc sleep_;
  std::atomic<bool> asked_{false};
};

// What the shutdown stops, in this order. An empty hook is skipped.
struct ShutdownHooks {
  std::function<void()> cancelSignaling;                 // the signaling client's cancel
  std::function<void()> ensureTrayQuit;                  // TrayQuitter::ensureTrayQuit
  std::function<void(const base::Context&)> stopServer;  // the local server's stop function
  std::chrono::milliseconds serverDeadline = std::chrono::seconds(5);
};

// The graceful shut-down: runs its steps at most once, whoever calls first (the window shell's
// shut-down hook, the interrupt watcher); later and concurrent calls return at once.
class GracefulShutdown {
 public:
  explicit GracefulShutdown(ShutdownHooks hooks);

  // Logs kShutdownLogLine, cancels signaling, quits the tray, then stops the server with a
  // context that ends after serverDeadline. Only the first call does anything.
  void run();
  void operator()() { run(); }
  // Whether some call has started the steps.
  bool started() const { return started_.load(); }

 private:
  ShutdownHooks hooks_;
  std::atomic<bool> started_{false};
};

// Listens for SIGINT and SIGTERM and hands the first one to onInterrupt on the task
// "signalHandler". One signal is queued; further ones before it is taken, and every one
// after, are dropped (they no longer end the process while the watcher listens).
class InterruptWatcher {
 public:
  // Installs the handlers and starts the task. onInterrupt runs at most once; the product's
  // runs the graceful shutdown and then endProcess(0). Fails when a watcher already listens,
  // or when the handlers or the task cannot be set up.
  static base::Result<std::unique_ptr<InterruptWatcher>> Start(std::function<void()> onInterrupt);

  // Stops listening: the earlier dispositions come back and the task ends if it is still
  // waiting. Called by the destructor; later calls do nothing.
  void Stop();
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The state shared with the watcher's task; only Start makes one.
  struct Shared;
  explicit InterruptWatcher(std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

// Ends the process at once with code, after flushing stdio, without running static
// destructors or exit handlers while other threads (UI, server) are still running.
[[noreturn]] void endProcess(int code);

}  // namespace tolvo::app::shell
