/*
 * Checks the date chosen for a media file. Photos are dated from EXIF alone and give 0 without it,
 * while videos use the creation time reported by ffprobe and otherwise the file's modification
 * time. The video tests pass in the probe's path through a callback, so a shell script, a failure
 * or the real program can take its place. Files get a fixed modification time that differs from
 * the embedded dates, which shows the source of each result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/error.h"
#include "ffmpeg/ffmpeg.h"
#include "imaging/fixtures.h"
#include "metadata/internal.h"
#include "metadata/metadata.h"
#include "testutil/tempdir.h"

namespace tolvo::metadata {
namespace {

using namespace imaging::fixtures;

constexpr int64_t kMTime = 1600000000;

void setMTime(const std::string& path, int64_t secs) {
  const struct timeval times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  // A failed ASSERT returns from this helper only; the calling test carries on, marked as failed.
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(MetadataTest, PhotoDatesComeFromEXIFOnly) {
  testutil::TempDir dir;
  const std::string jpeg = MustJPEG(Solid(8, 8, 1, 2, 3));
  testutil::WriteAll(dir / "dated.jpg",
                     WithExif(jpeg, ExifFields{.dateTimeOriginal = "2023:07:01 10:20:30", .offsetTimeOriginal = "+00:00"}));
  testutil::WriteAll(dir / "plain.jpg", jpeg);
  // Gives the photo a known modification time, so that a result of 0 proves it was not used.
  setMTime(dir / "plain.jpg", kMTime);
  const ffmpeg::Tools tools({.configDir = dir / "cfg"});  // photos never ask for it

  // 2023-07-01 10:20:30 at offset +00:00 is 1688206830 seconds since the epoch.
  EXPECT_EQ(GetMediaDateTaken(tools, dir / "dated.jpg", ".jpg"), 1688206830);
  EXPECT_EQ(GetMediaDateTaken(tools, dir / "dated.jpg", ".JPEG"), 1688206830) << "extension case does not matter";
  EXPECT_EQ(GetMediaDateTaken(tools, dir / "plain.jpg", ".jpg"), 0) << "no fallback for photos";
  // The extension argument decides the kind of file, not the name in the path.
  EXPECT_EQ(GetMediaDateTaken(tools, dir / "dated.jpg", ".txt"), 0) << "not a media extension";
  EXPECT_EQ(GetMediaDateTaken(tools, dir / "missing.heic", ".heic"), 0);
}

// A fake ffprobe that records its arguments and prints what the case gives it.
std::string fakeProbe(const testutil::TempDir& dir, const std::string& body) {
  const std::string path = dir / "ffprobe";
  // The arguments are written one per line before the body runs, so they are recorded even when
  // the body exits with an error.
  testutil::WriteAll(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args") + "'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(MetadataTest, VideoDateFromProbeElseModificationTime) {
  struct Case {
    std::string name, script;
    int64_t want;
  };
  // Both places for the creation time are covered, directly under "format" and in its tags.
  // 12:20:30+02:00 is the same instant as 10:20:30Z. The failed run prints a valid date yet exits
  // 1, so its output must be ignored.
  const std::vector<Case> cases = {
      {"creation time with fraction",
       R"(echo '{"format": {"creation_time": "2023-07-01T10:20:30.000000Z"}}')", 1688206830},
      {"creation time with offset", R"(echo '{"format": {"creation_time": "2023-07-01T12:20:30+02:00"}}')",
       1688206830},
      {"creation time as a container tag",
       R"(echo '{"format": {"tags": {"creation_time": "2023-07-01T10:20:30.000000Z"}}}')", 1688206830},
      {"no creation time", R"(echo '{"format": {}}')", kMTime},
      {"not a time", R"(echo '{"format": {"creation_time": "yesterday"}}')", kMTime},
      {"bad json", "echo '{'", kMTime},
      {"failed run", R"(echo '{"format": {"creation_time": "2023-07-01T10:20:30Z"}}'; exit 1)", kMTime},
  };
  for (const auto& c : cases) {
    // A new folder per case keeps an args file from an earlier case from satisfying the check
    // below.
    testutil::TempDir dir;
    const std::string video = dir / "clip.MOV";
    testutil::WriteAll(video, "not really a video");
    setMTime(video, kMTime);
    const std::string probe = fakeProbe(dir, c.script);
    EXPECT_EQ(internal::GetMediaDateTakenWith(video, ".MOV", [&] { return base::Result<std::string>(probe); }),
              c.want)
        << c.name;
    EXPECT_EQ(testutil::ReadAll(dir / "args"),
              "-v\nquiet\n-show_entries\nformat=creation_time:format_tags=creation_time\n-of\njson\n" + video + "\n")
        << c.name;
  }
}

TEST(MetadataTest, VideoWithoutProbeIsDatedByModificationTime) {
  testutil::TempDir dir;
  testutil::WriteAll(dir / "a.mp4", "x");
  setMTime(dir / "a.mp4", kMTime);
  const internal::ProbePathFn unavailable = [] { return base::Result<std::string>(base::Fail("ffprobe not available")); };
  EXPECT_EQ(internal::GetMediaDateTakenWith(dir / "a.mp4", ".mp4", unavailable), kMTime);
  // With neither a probe nor a file there is no date left to use, and the result is 0.
  EXPECT_EQ(internal::GetMediaDateTakenWith(dir / "gone.mkv", ".mkv", unavailable), 0);
}

// The real ffprobe reports a clip's creation time as a container tag.
TEST(MetadataTest, RealProbeReadsTheCreationTimeTag) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0 || ::access("/usr/bin/ffprobe", X_OK) != 0) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  testutil::TempDir dir;
  const std::string clip = dir / "clip.mp4";
  const std::string cmd = "/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=5 -t 1 "
                          "-metadata creation_time=2023-07-01T10:20:30Z '" + clip + "' </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Set after ffmpeg has written the clip, since writing would replace it; the tag and the file
  // time then differ.
  setMTime(clip, kMTime);
  auto probe = []() -> base::Result<std::string> { return std::string("/usr/bin/ffprobe"); };
  EXPECT_EQ(internal::GetMediaDateTakenWith(clip, ".MP4", probe), 1688206830);
}

}  // namespace
}  // namespace tolvo::metadata
