/*
 * Keeps a process-wide table of running background work. beginActivity stores a label under a
 * fresh id and returns a handle; calling the handle removes that entry and logs the time taken.
 * activitySummary copies the labels out under the lock and builds one display line from them.
 */
#include "diag/activity.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/gofmt.h"
#include "base/strings.h"
#include "diag/debuglog.h"

namespace tolvo::diag {

// Shared by the copies of a handle, so the once flag holds across them: whichever copy is called
// first ends the activity.
struct ActivityHandle::State {
  uint64_t id = 0;
  std::string label;
  std::chrono::steady_clock::time_point start;
  std::once_flag once;
};

namespace {

struct Registry {
  std::mutex mu;
  uint64_t last = 0;
  std::map<uint64_t, std::string> labels;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ActivityHandle beginActivity(std::string label) {
  auto s = std::make_shared<ActivityHandle::State>();
  s->start = std::chrono::steady_clock::now();
  s->label = std::move(label);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // Ids are not reused, so two activities with the same label stay separate entries and ending
    // one leaves the other.
    s->id = ++r.last;
    r.labels.emplace(s->id, s->label);
  }
  addDebugLog("Activity started: {}", s->label);
  return ActivityHandle(std::move(s));
}

void ActivityHandle::operator()() const {
  if (!state_) return;
  State& s = *state_;
  std::call_once(s.once, [&s] {
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      r.labels.erase(s.id);
    }
    auto took = std::chrono::steady_clock::now() - s.start;
    // Rounded to the millisecond, halves away from zero, as a compact duration.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    // Adding half a millisecond before the division does the rounding: 1,499,999 ns gives 1 ms,
    // 1,500,000 ns gives 2 ms.
    std::chrono::milliseconds ms((ns + 500000) / 1000000);
    addDebugLog("Activity finished: {} (took {})", s.label, base::FormatDuration(ms));
  });
}

std::vector<std::string> activityLabels() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  out.reserve(r.labels.size());
  for (const auto& [id, label] : r.labels) out.push_back(label);
  return out;
}

std::string activitySummary(const std::string& faceQueueStatus, const std::string& busyReason) {
  std::vector<std::string> texts = activityLabels();
  if (!faceQueueStatus.empty()) texts.push_back(faceQueueStatus);
  if (!busyReason.empty()) texts.push_back(busyReason);
  // Sorting must come first because unique only removes equal neighbours: Scan, Copy, Scan becomes
  // Copy, Scan.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  if (texts.empty()) return "No tracked background work";
  return base::JoinStrings(texts, " \u00b7 ");
}

}  // namespace tolvo::diag
