// The activity registry: labelled pieces of background work running now, summed up in the
// one line that the UI's activity bar polls.
//
// Process-wide, like the log whose "Activity started" lines it writes: any package marks its
// long work here from any thread, and only the activity line reads it. Any thread may call
// every function.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvo::diag {

// Ends its activity on the first call; later calls do nothing. Copies share the activity.
class ActivityHandle {
 public:
  ActivityHandle() = default;
  void operator()() const;

  struct State;
  explicit ActivityHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Registers an activity under label, logs "Activity started: <label>" and returns its handle.
ActivityHandle beginActivity(std::string label);

// Ends the activity when it goes out of scope, on every way out, exceptions included.
class ActivityScope {
 public:
  explicit ActivityScope(std::string label) : end_(beginActivity(std::move(label))) {}
  ~ActivityScope() { end_(); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  ActivityHandle end_;
};

// The labels of the running activities, in no set order (one per activity).
std::vector<std::string> activityLabels();

// The activity line: the running labels plus the face-queue status and the busy reason when
// not empty, sorted by bytes, duplicates dropped, joined with " · "; "No tracked background
// work" when nothing is left.
std::string activitySummary(const std::string& faceQueueStatus, const std::string& busyReason);

}  // namespace tolvo::diag
