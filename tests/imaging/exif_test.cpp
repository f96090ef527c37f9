/*
 * Checks how the capture time and the orientation are read from EXIF data written by the fixtures.
 * Dated cases splice their fields into one small JPEG and compare the result in Unix seconds, with
 * nullopt where no usable date exists. The time zone is set before that, since a date without an
 * offset is read as local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "imaging/exif.h"
#include "imaging/fixtures.h"
#include "testutil/env_guard.h"

namespace tolvo::imaging {
namespace {

using namespace fixtures;

constexpr int64_t k20210615_0830Z = 1623745800;  // 2021-06-15T08:30:00Z

TEST(ExifTest, DateTakenFromTags) {
  testutil::EnvGuard tz("TZ", "EST5EDT,M3.2.0,M11.1.0");  // June is EDT, UTC-4, without needing tzdata
  const std::string jpeg = MustJPEG(Solid(8, 8, 1, 2, 3));
  struct Case {
    std::string name;
    ExifFields fields;
    std::optional<int64_t> want;
  };
  // An offset is subtracted to reach UTC: 08:30 at +02:00 is 06:30Z, two hours less, and at -03:30
  // it is 12:00Z, three and a half hours more. Without an offset the zone set above applies, so
  // 08:30 becomes 12:30Z.
  const std::vector<Case> cases = {
      {"original, local zone", {.dateTimeOriginal = "2021:06:15 08:30:00"}, k20210615_0830Z + 4 * 3600},
      {"original with its offset", {.dateTimeOriginal = "2021:06:15 08:30:00", .offsetTimeOriginal = "+02:00"},
       k20210615_0830Z - 2 * 3600},
      {"original wins over DateTime", {.dateTimeOriginal = "2021:06:15 08:30:00", .dateTime = "1999:01:01 00:00:00",
                                       .offsetTimeOriginal = "+00:00"}, k20210615_0830Z},
      {"DateTime with OffsetTime", {.dateTime = "2021:06:15 08:30:00", .offsetTime = "-03:30"},
       k20210615_0830Z + 3 * 3600 + 1800},
      {"trailing NULs", {.dateTimeOriginal = std::string("2021:06:15 08:30:00\0\0\0", 22), .offsetTimeOriginal = "Z"},
       k20210615_0830Z + 4 * 3600},  // "Z" is no offset text: local zone
      {"zero date", {.dateTimeOriginal = "0000:00:00 00:00:00"}, std::nullopt},
      {"month 13", {.dateTimeOriginal = "2021:13:01 00:00:00"}, std::nullopt},
      {"no leap day", {.dateTimeOriginal = "2021:02:29 10:00:00"}, std::nullopt},
      {"blank", {.dateTimeOriginal = "    :  :     :  :  "}, std::nullopt},
      {"unparsable original does not fall back", {.dateTimeOriginal = "junk", .dateTime = "2021:06:15 08:30:00"},
       std::nullopt},
      {"orientation only", {.orientation = 6}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExifDateTaken(WithExif(jpeg, c.fields)), c.want) << c.name;
  }
  EXPECT_EQ(ExifDateTaken(jpeg), std::nullopt) << "no EXIF block";
  EXPECT_EQ(ExifDateTaken(""), std::nullopt);
  EXPECT_EQ(ExifDateTaken(PNGHeaderOnly(4, 4)), std::nullopt);
}

TEST(ExifTest, OrientationReadFromJPEGOrBareBlock) {
  EXPECT_EQ(ExifOrientation(WithExif(MustJPEG(Solid(8, 8, 1, 2, 3)), ExifFields{.orientation = 8})), 8);
  EXPECT_EQ(ExifOrientation(ExifBlock(ExifFields{.orientation = 3})), 3);
  // ExifBlock leaves out an orientation of 0, so this block has no such tag, whereas 42 below is
  // written and is out of range. Both must read as 1, the upright default.
  EXPECT_EQ(ExifOrientation(ExifBlock(ExifFields{.orientation = 0})), 1);
  EXPECT_EQ(ExifOrientation(ExifBlock(ExifFields{.orientation = 42})), 1);
  EXPECT_EQ(ExifOrientation("not exif at all"), 1);
}

}  // namespace
}  // namespace tolvo::imaging
