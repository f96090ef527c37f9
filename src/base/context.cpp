// Context state: one mutex and condition variable per context. A parent holds its children
// weakly so an abandoned child is freed with its last copy; cancelling walks down the tree
// taking one lock at a time, so no lock order between parent and child exists.
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tolvo::base {

const ErrorId kErrCanceled{"context canceled"};
const ErrorId kErrDeadlineExceeded{"context deadline exceeded"};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  const ErrorId* err = nullptr;  // set once, when the context becomes done
  std::optional<Clock::time_point> deadline;
  bool cancellable = true;  // false for Background: nothing registers with it
  std::weak_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 8;  // children count at which expired entries are dropped

  // The error once done, latching a passed deadline; mu must be held.
  const ErrorId* ErrLocked() {
    if (!err && deadline && Clock::now() >= *deadline) {
      err = &kErrDeadlineExceeded;
      cv.notify_all();
    }
    return err;
  }
};

namespace {

using State = Context::State;

bool SameState(const std::weak_ptr<State>& a, const std::shared_ptr<State>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

void Unregister(const std::shared_ptr<State>& child) {
  std::shared_ptr<State> parent = child->parent.lock();
  if (!parent) return;
  std::lock_guard lock(parent->mu);
  std::erase_if(parent->children, [&](const std::weak_ptr<State>& w) { return SameState(w, child); });
}

// Marks s done with err unless it already is done, passes its own error on to its
// children, then leaves its parent. A second call finds nothing left to do.
void CancelState(const std::shared_ptr<State>& s, const ErrorId* err) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(s->mu);
    if (const ErrorId* already = s->ErrLocked()) err = already;
    s->err = err;
    children.swap(s->children);
    s->cv.notify_all();
  }
  for (const auto& w : children) {
    if (auto child = w.lock()) CancelState(child, err);
  }
  Unregister(s);
}

// Adds child to parent's list, or cancels child at once when parent is already done.
void Register(const std::shared_ptr<State>& parent, const std::shared_ptr<State>& child) {
  if (!parent->cancellable) return;
  const ErrorId* parent_err = nullptr;
  {
    std::lock_guard lock(parent->mu);
    parent_err = parent->ErrLocked();
    if (!parent_err) {
      if (parent->children.size() >= parent->prune_at) {
        std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        parent->prune_at = std::max<size_t>(8, 2 * parent->children.size());
      }
      parent->children.push_back(child);
      child->parent = parent;
    }
  }
  if (parent_err) CancelState(child, parent_err);
}

std::optional<Context::Clock::time_point> ParentDeadline(const std::shared_ptr<State>& parent) {
  std::lock_guard lock(parent->mu);
  return parent->deadline;
}

// now + limit, held at the clock's end instead of overflowing.
Context::Clock::time_point AfterLimit(Context::Clock::duration limit) {
  const auto now = Context::Clock::now();
  if (limit > Context::Clock::time_point::max() - now) return Context::Clock::time_point::max();
  return now + limit;
}

}  // namespace

Context Context::Background() {
  auto s = std::make_shared<State>();
  s->cancellable = false;
  return Context(std::move(s));
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = ParentDeadline(parent.state_);
  Register(parent.state_, s);
  CancelFunc cancel = [s] { CancelState(s, &kErrCanceled); };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration limit) {
  auto s = std::make_shared<State>();
  const Clock::time_point own = AfterLimit(limit);
  const auto inherited = ParentDeadline(parent.state_);
  s->deadline = inherited ? std::min(*inherited, own) : own;
  Register(parent.state_, s);
  CancelFunc cancel = [s] { CancelState(s, &kErrCanceled); };
  return {Context(std::move(s)), std::move(cancel)};
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->ErrLocked() != nullptr;
}

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (const ErrorId* err = state_->ErrLocked()) return Fail(*err);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  const Clock::time_point until = AfterLimit(d);
  std::unique_lock lock(state_->mu);
  while (!state_->ErrLocked()) {
    const Clock::time_point wake = state_->deadline ? std::min(*state_->deadline, until) : until;
    if (Clock::now() >= until) return false;
    state_->cv.wait_until(lock, wake);
  }
  return true;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  while (!state_->ErrLocked()) {
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

}  // namespace tolvo::base
