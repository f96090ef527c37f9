// The text of a crash record and the bytes of its back-office report.
#include "crashlog/internal.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timefmt.h"

namespace tolvo::crashlog::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// 2025-03-01T09:30:00Z
const base::SystemTime kWholeSecond = base::FromUnixSeconds(1740821400);

// Record times end in Z, so the zone is fixed to UTC to keep the expected texts the same on any
// machine.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(RecordTest, FormatsHeaderTitleAndDetail) {
  struct Case {
    const char* name;
    base::SystemTime at;
    std::string title;
    std::string detail;
    std::string want;
  };
  // 250 ms is written as .25 because trailing zeros are cut, while 1 ns needs all nine digits. A
  // record ends in exactly one line end: it is added after "frame" and not doubled after
  // "frame\n". An empty detail adds no line at all.
  const Case cases[] = {
      {"error record, whole second", kWholeSecond, ErrorTitle("startServer", "listen failed"), "",
       "\n========== 2025-03-01T09:30:00Z ==========\nscope: startServer\nerror: listen failed\n"},
      {"fraction without trailing zeros", kWholeSecond + milliseconds(250), "t", "",
       "\n========== 2025-03-01T09:30:00.25Z ==========\nt\n"},
      {"nanosecond fraction", kWholeSecond + nanoseconds(1), "t", "",
       "\n========== 2025-03-01T09:30:00.000000001Z ==========\nt\n"},
      {"detail gets a line end", kWholeSecond, PanicTitle("main"), "boom\nframe",
       "\n========== 2025-03-01T09:30:00Z ==========\nscope: main\npanic\nboom\nframe\n"},
      {"detail ending in a line end gets no second one", kWholeSecond, PanicTitle("main"), "boom\nframe\n",
       "\n========== 2025-03-01T09:30:00Z ==========\nscope: main\npanic\nboom\nframe\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRecord(c.at, c.title, c.detail), c.want) << c.name;
  }
}

TEST_F(RecordTest, ReportBodyIsGoJsonWithSortedKeys) {
  const base::Json body = ReportBody(kWholeSecond + milliseconds(900), "desk-1", ErrorTitle("main", "a<b"), "");
  EXPECT_EQ(base::Marshal(body),
            R"({"crashed_at":"2025-03-01T09:30:00Z","detail":"","device_id":"desk-1","source":"process",)"
            R"("title":"scope: main\nerror: a\u003cb"})");
}

TEST_F(RecordTest, StackTraceHasFramesEndingInLineEnd) {
  const std::string trace = CurrentStackTrace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), '\n');
  // The first line end must not be the last character, which means the trace has at least two
  // lines.
  EXPECT_NE(trace.find('\n'), trace.size() - 1) << "expected more than one frame:\n" << trace;
}

}  // namespace
}  // namespace tolvo::crashlog::internal
