/*
 * Checks the conversion between clock times and text: RFC 3339 in UTC and in local time, parsing
 * it back, log and clock stamps, and whole Unix seconds. Many expected values hang on one fixed
 * moment, to which a case adds a fraction of a second. Tests of local output first put a zone
 * string in TZ, which the formatters pick up on the next call, so the results do not depend on the
 * machine's own zone.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "testutil/env_guard.h"

namespace tolvo::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The tests' zones are POSIX zone strings, which need no tzdata.

// 2025-03-01 09:30:00 UTC plus extra.
SystemTime March1(system_clock::duration extra = {}) {
  return SystemTime(sys_days(2025y / March / 1) + 9h + 30min) + extra;
}

TEST(FormatRFC3339, UTCWholeSeconds) {
  testutil::EnvGuard tz("TZ", "CET-1");  // the local zone must not matter
  EXPECT_EQ(FormatRFC3339UTC(March1()), "2025-03-01T09:30:00Z");
  EXPECT_EQ(FormatRFC3339UTC(March1(999ms)), "2025-03-01T09:30:00Z");
  // Half a second before the epoch lies in second -1, so flooring gives 23:59:59; truncating
  // towards zero would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(FormatRFC3339UTC(SystemTime{} - 500ms), "1969-12-31T23:59:59Z");
}

TEST(FormatRFC3339, LocalZoneOffsets) {
  struct Case {
    const char* tz;
    std::string whole;
    std::string nano;
  };
  // POSIX zone strings count hours west of Greenwich, so CET-1 is written as +01:00 and NEG+9:45
  // as -09:45. In that last case 09:30 minus 9:45 crosses midnight back to 28 February, so date
  // and time must shift together.
  const std::vector<Case> cases = {
      {"UTC0", "2025-03-01T09:30:00Z", "2025-03-01T09:30:00.25Z"},
      {"CET-1", "2025-03-01T10:30:00+01:00", "2025-03-01T10:30:00.25+01:00"},
      {"XXX-5:30", "2025-03-01T15:00:00+05:30", "2025-03-01T15:00:00.25+05:30"},
      {"ABC3", "2025-03-01T06:30:00-03:00", "2025-03-01T06:30:00.25-03:00"},
      {"NEG+9:45", "2025-02-28T23:45:00-09:45", "2025-02-28T23:45:00.25-09:45"},
  };
  for (const Case& c : cases) {
    testutil::EnvGuard tz("TZ", c.tz);
    EXPECT_EQ(FormatRFC3339Local(March1(250ms)), c.whole) << c.tz;
    EXPECT_EQ(FormatRFC3339NanoLocal(March1(250ms)), c.nano) << c.tz;
  }
}

TEST(FormatRFC3339, NanoFractionDropsTrailingZeros) {
  testutil::EnvGuard tz("TZ", "UTC0");
  struct Case {
    system_clock::duration extra;
    std::string want;
  };
  // Leading zeros of the nine digits count and trailing ones go: 10us is 000010000 ns, written
  // .00001. With no digit left the point goes too, as for 0ns.
  const std::vector<Case> cases = {
      {0ns, "2025-03-01T09:30:00Z"},
      {500ms, "2025-03-01T09:30:00.5Z"},
      {120ms, "2025-03-01T09:30:00.12Z"},
      {1ns, "2025-03-01T09:30:00.000000001Z"},
      {123456789ns, "2025-03-01T09:30:00.123456789Z"},
      {10us, "2025-03-01T09:30:00.00001Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC3339NanoLocal(March1(c.extra)), c.want);
  EXPECT_EQ(FormatRFC3339NanoLocal(SystemTime{} - 500ms), "1969-12-31T23:59:59.5Z");
}

TEST(ParseRFC3339, AcceptsWhatGoAccepts) {
  struct Case {
    std::string in;
    SystemTime want;
  };
  // The offset is subtracted to reach UTC: 04:00 at -05:30 is 09:30, and 09:30 on 2 March at
  // +24:00 is 09:30 on 1 March. A tenth fraction digit is cut, not rounded, so .1234567899 still
  // gives 123456789 ns.
  const std::vector<Case> cases = {
      {"2025-03-01T09:30:00Z", March1()},
      {"2025-03-01T10:30:00+01:00", March1()},
      {"2025-03-01T04:00:00-05:30", March1()},
      {"2025-03-01T09:30:00.5Z", March1(500ms)},
      {"2025-03-01T09:30:00,5Z", March1(500ms)},
      {"2025-03-01T09:30:00.123456789Z", March1(123456789ns)},
      {"2025-03-01T09:30:00.1234567899Z", March1(123456789ns)},
      {"2025-03-01T9:30:00Z", March1()},
      {"2025-03-02T09:30:00+24:00", March1()},
      {"2024-02-29T00:00:00Z", SystemTime(sys_days(2024y / February / 29))},
      {"1969-12-31T23:59:59.5Z", SystemTime{} - 500ms},
  };
  for (const Case& c : cases) {
    std::optional<SystemTime> got = ParseRFC3339(c.in);
    // ASSERT ends the test here, since reading an empty optional below would be undefined.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseRFC3339, RejectsMalformed) {
  // Several entries sit right beside accepted input: 29 February passes in 2024 but not in 2025, a
  // one-digit hour passes but not a one-digit month or minute, and an offset of 24 hours passes
  // but not one of 25.
  const std::vector<std::string> bad = {
      "",
      "2025-03-01",
      "2025-03-01T09:30:00",
      "2025-03-01 09:30:00Z",
      "2025-03-01t09:30:00Z",
      "2025-03-01T09:30:00z",
      "2025-3-01T09:30:00Z",
      "25-03-01T09:30:00Z",
      "2025-13-01T09:30:00Z",
      "2025-00-01T09:30:00Z",
      "2025-02-29T09:30:00Z",
      "2025-04-31T09:30:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T09:60:00Z",
      "2025-03-01T09:30:60Z",
      "2025-03-01T09:3:00Z",
      "2025-03-01T09:30:00.Z",
      "2025-03-01T09:30:00+0100",
      "2025-03-01T09:30:00+01",
      "2025-03-01T09:30:00+25:00",
      "2025-03-01T09:30:00Zjunk",
      "2025-03-01T09:30:00+01:00 ",
      "+025-03-01T09:30:00Z",
      "9999-12-31T23:59:59Z",  // beyond what the clock holds
  };
  for (const std::string& s : bad) EXPECT_FALSE(ParseRFC3339(s).has_value()) << s;
}

TEST(ParseRFC3339, RoundTripsWhatWeWrite) {
  for (const char* zone : {"UTC0", "CET-1", "XXX-5:30", "ABC3"}) {
    testutil::EnvGuard tz("TZ", zone);
    for (auto extra : {system_clock::duration(0ns), system_clock::duration(1ns),
                       system_clock::duration(987654321ns)}) {
      const SystemTime t = March1(extra);
      // The nano form comes back exactly; the other two drop the fraction, so 987654321ns comes
      // back as the whole second 09:30:00.
      EXPECT_EQ(ParseRFC3339(FormatRFC3339NanoLocal(t)), t) << zone;
      EXPECT_EQ(ParseRFC3339(FormatRFC3339Local(t)), floor<seconds>(t)) << zone;
      EXPECT_EQ(ParseRFC3339(FormatRFC3339UTC(t)), floor<seconds>(t)) << zone;
    }
  }
}

TEST(ClockAndLogStamp, UseLocalTime) {
  testutil::EnvGuard tz("TZ", "CET-1");
  // 08:05:03 UTC is 09:05:03 in CET-1, and 42900us is 42.9 ms, which is cut to .042 and not
  // rounded to .043.
  const SystemTime t = SystemTime(sys_days(2025y / January / 2) + 8h + 5min + 3s) + 42900us;
  EXPECT_EQ(ClockMillis(t), "09:05:03.042");
  EXPECT_EQ(LogStamp(t), "2025/01/02 09:05:03");
  EXPECT_EQ(LocalMillisStamp(t), "2025-01-02 09:05:03.042");
}

TEST(UnixSeconds, FloorsAndRoundTrips) {
  EXPECT_EQ(UnixSeconds(March1()), 1740821400);
  EXPECT_EQ(UnixSeconds(March1(999ms)), 1740821400);
  // -0.5 s floors to -1, where a plain integer cast would give 0.
  EXPECT_EQ(UnixSeconds(SystemTime{} - 500ms), -1);
  EXPECT_EQ(FromUnixSeconds(1740821400), March1());
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(-86400)), -86400);
}

}  // namespace
}  // namespace tolvo::base
