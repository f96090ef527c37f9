/*
 * Holds recent diagnostic lines in two separate in-memory rings, one for debug and one for
 * actions. Adding a line stamps it with the time and drops the oldest once the ring is over its
 * limit; reading hands out a copy. A debug line goes to the process log first, then into its ring.
 */
#include "diag/debuglog.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/timefmt.h"

namespace tolvo::diag {
namespace {

// A bounded list of lines; appending to a full ring drops the oldest.
class Ring {
 public:
  void Append(std::string_view message) {
    // Stamped before the lock is taken, so lines from two threads may stand slightly out of time
    // order.
    std::string line = fmt::format("[{}] {}", base::ClockMillis(std::chrono::system_clock::now()), message);
    std::unique_lock lock(mu_);
    lines_.push_back(std::move(line));
    while (lines_.size() > kRingLines) lines_.pop_front();
  }
  std::vector<std::string> Copy() const {
    std::shared_lock lock(mu_);
    return {lines_.begin(), lines_.end()};
  }
  void Clear() {
    std::unique_lock lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<std::string> lines_;
};

Ring& debugRing() {
  static Ring r;
  return r;
}
Ring& actionRing() {
  static Ring r;
  return r;
}

}  // namespace

void addDebugLogMessage(std::string_view message) {
  base::LogPrint(fmt::format("[Tolvo] {}", message));
  debugRing().Append(message);
}
std::vector<std::string> getDebugLogs() { return debugRing().Copy(); }
void clearDebugLogs() { debugRing().Clear(); }

void addActionLogMessage(std::string_view message) { actionRing().Append(message); }
std::vector<std::string> getActionLogs() { return actionRing().Copy(); }
void clearActionLogs() { actionRing().Clear(); }

}  // namespace tolvo::diag
