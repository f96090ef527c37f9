#include "app/core/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::app::core {
namespace {

// The re-sync's face phase borrows the face-index run: a claim starts at 0 of 0 in phase
// "indexing", counts and phase are traded for each other, and the release frees the run
// for the next claim while the snapshot keeps the last counts.
TEST(FaceIndexRunTest, TheFacePhaseBorrowsTheRun) {
  FaceIndexRun run;
  ASSERT_TRUE(run.claim("p", "trip"));
  EXPECT_EQ(run.setCounts(3, 7), "indexing");
  EXPECT_EQ(run.setPhase("clustering"), (std::pair<int64_t, int64_t>{3, 7}));
  EXPECT_EQ(run.runningPhase(), "clustering");

  run.release();
  FaceIndexState s = run.snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.done, 3);
  EXPECT_EQ(s.total, 7);
  EXPECT_EQ(s.deviceId, "p");
  EXPECT_EQ(run.runningPhase(), std::nullopt);

  ASSERT_TRUE(run.claim("q", "other"));
  s = run.snapshot();
  EXPECT_EQ(s.done, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.folder, "other");
}

// The time left is told only from a pace: none before any rebuild or while nothing or
// everything is done, 0 once the rebuild has ended.
TEST(GlobalFacesRebuildTest, TimeLeftNeedsAPace) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::string name;
    GlobalFacesRebuildState state;
    std::optional<int64_t> eta;  // nullopt: some number of seconds, 0 or more
  };
  const std::vector<Case> cases = {
      {"before any rebuild", {.done = 2, .total = 5, .running = true}, -1},
      {"nothing done yet", {.done = 0, .total = 5, .running = true, .startedAt = now}, -1},
      {"everything done, not yet ended", {.done = 5, .total = 5, .running = true, .startedAt = now}, -1},
      {"under way", {.done = 2, .total = 5, .running = true, .startedAt = now}, std::nullopt},
      {"ended", {.done = 2, .total = 5, .running = false, .startedAt = now}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalFacesRebuild job;
    job.setStateForTest(c.state);
    seams::GlobalFacesRebuildProgress p = job.progress();
    if (c.eta) {
      EXPECT_EQ(p.etaSeconds, *c.eta);
    } else {
      EXPECT_GE(p.etaSeconds, 0);
    }
    EXPECT_EQ(p.done, c.state.done);
    EXPECT_EQ(p.running, c.state.running);
  }
}

}  // namespace
}  // namespace tolvo::app::core
