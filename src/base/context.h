// A cancellable context with an optional deadline, passed down a call chain: long jobs
// and network calls poll it or wait on it, and a child is done when its parent is. Copies
// share one state; any thread may cancel or wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tolvo::base {

extern const ErrorId kErrCanceled;          // "context canceled"
extern const ErrorId kErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context Background();
  // A child that is done when cancel is called or the parent is done.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is also done once the time limit has passed.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration limit);

  bool Done() const;
  // Ok while not done; kErrCanceled or kErrDeadlineExceeded once done.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Blocks up to d; returns true as soon as the context is done (false when d passed first).
  bool WaitFor(Clock::duration d) const;
  // Blocks until done.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tolvo::base
