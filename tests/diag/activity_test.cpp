/*
 * Covers the register of running background work: beginActivity adds a label and returns a handle
 * that ends it, and ActivityScope does the same for a block. The summary and the debug log, both
 * shared by the whole process, show the effect, so each test has to end what it began.
 */
#include "diag/activity.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "diag/debuglog.h"

namespace tolvo::diag {
namespace {

// Matches anywhere in the line, so the time stamp at its start does not matter.
int countLines(const std::string& needle) {
  auto lines = getDebugLogs();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                         [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

TEST(Activity, SummaryRules) {
  EXPECT_EQ(activitySummary("", ""), "No tracked background work");

  auto b = beginActivity("b");
  auto a = beginActivity("a");
  // "b" began first, so the order is by label and not by start. The "a" passed in merges with the
  // running "a" and shows once.
  EXPECT_EQ(activitySummary("", "a"), "a \u00b7 b");
  EXPECT_EQ(activitySummary("Upload face processing: 3 files pending completion", ""),
            "Upload face processing: 3 files pending completion \u00b7 a \u00b7 b");
  a();
  b();
  EXPECT_EQ(activitySummary("", ""), "No tracked background work");
}

TEST(Activity, SameLabelTwiceShowsOnceAndStaysWhileOneRuns) {
  auto first = beginActivity("Loading AI models");
  auto second = beginActivity("Loading AI models");
  EXPECT_EQ(activitySummary("", ""), "Loading AI models");
  // Ending one of two equal labels must not hide the other, so runs are counted and not just
  // names.
  first();
  EXPECT_EQ(activitySummary("", ""), "Loading AI models");
  second();
  EXPECT_EQ(activitySummary("", ""), "No tracked background work");
}

TEST(Activity, HandleEndsOnceAndLogsStartAndFinish) {
  clearDebugLogs();
  auto end = beginActivity("Refreshing album hierarchy");
  auto copy = end;
  end();
  // Copies share one end: three calls on two handles give a single finish line.
  copy();
  end();
  EXPECT_EQ(countLines("Activity started: Refreshing album hierarchy"), 1);
  EXPECT_EQ(countLines("Activity finished: Refreshing album hierarchy (took "), 1);
}

TEST(Activity, ScopeEndsOnException) {
  try {
    ActivityScope scope("Matching faces across albums");
    EXPECT_EQ(activitySummary("", ""), "Matching faces across albums");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(activitySummary("", ""), "No tracked background work");
}

}  // namespace
}  // namespace tolvo::diag
