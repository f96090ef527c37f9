// Internal to the seams package: the process-wide holder behind each seam (the inert default
// until a subsystem installs its implementation) and the plain-text error answer of routes.
// Slot's Get and Set may run on any threads at once; a reader keeps the object it got alive.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/seams/records.h"

namespace tolvo::app::seams::internal {

template <typename T>
class Slot {
 public:
  Slot() : inert_(std::make_shared<T>()), current_(inert_) {}

  // The installed implementation, else the inert default; never null.
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  // Makes impl the implementation for later readers; null brings back the inert default.
  // The one replaced is released outside the lock, after any reader has let it go.
  void Set(std::shared_ptr<T> impl) {
    if (!impl) impl = inert_;
    std::lock_guard lock(mu_);
    std::swap(current_, impl);
  }

 private:
  mutable std::mutex mu_;
  const std::shared_ptr<T> inert_;
  std::shared_ptr<T> current_;
};

// The slot of one seam, made on first use (safe from any thread).
template <typename T>
Slot<T>& SlotOf() {
  static Slot<T> slot;
  return slot;
}

// A plain-text error answer as the local server writes one: the text plus a line end,
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
RouteAnswer PlainError(int status, std::string_view text);

}  // namespace tolvo::app::seams::internal
