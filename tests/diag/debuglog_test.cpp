/*
 * Tests two in-memory logs that each keep their newest 200 messages: the debug log, which also
 * copies its lines to the process log, and the action log, which does not. Both are shared by the
 * process, so tests clear them before counting.
 */
#include "diag/debuglog.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/log.h"

namespace tolvo::diag {
namespace {

TEST(DebugLog, RingKeepsTheNewest200Lines) {
  clearDebugLogs();
  for (int i = 1; i <= 201; ++i) addDebugLog("line {}", i);
  auto lines = getDebugLogs();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_TRUE(lines.front().ends_with("] line 2"));
  EXPECT_TRUE(lines.back().ends_with("] line 201"));

  clearDebugLogs();
  EXPECT_TRUE(getDebugLogs().empty());
  addDebugLog("again");
  ASSERT_EQ(getDebugLogs().size(), 1u);
  EXPECT_TRUE(getDebugLogs()[0].ends_with("] again"));
}

TEST(DebugLog, LineShapeAndProcessLogCopy) {
  clearDebugLogs();
  base::SetLogCapture(true);
  addDebugLog("upload {} failed: {}", "a.jpg", "disk full");
  std::string logged = base::TakeLogCapture();
  base::SetLogCapture(false);

  auto lines = getDebugLogs();
  ASSERT_EQ(lines.size(), 1u);
  // The kept line has milliseconds but no date; the process log copy below has a date, whole
  // seconds, a tag and a newline.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] upload a\.jpg failed: disk full)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(logged, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Tolvo\] upload a\.jpg failed: disk full\n)")))
      << logged;
}

TEST(ActionLog, IsSeparateAndKeepsMultiLineMessagesWhole) {
  clearDebugLogs();
  clearActionLogs();
  base::SetLogCapture(true);
  addActionLog("health from {}\nsecond line", "phone-1");
  EXPECT_EQ(base::TakeLogCapture(), "") << "the action log never reaches the process log";
  base::SetLogCapture(false);
  auto lines = getActionLogs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] health from phone-1\nsecond line"));
  EXPECT_TRUE(getDebugLogs().empty());
  // With the earlier message that makes 251 additions, of which 200 stay.
  for (int i = 0; i < 250; ++i) addActionLog("a{}", i);
  EXPECT_EQ(getActionLogs().size(), 200u);
  clearActionLogs();
  EXPECT_TRUE(getActionLogs().empty());
}

}  // namespace
}  // namespace tolvo::diag
