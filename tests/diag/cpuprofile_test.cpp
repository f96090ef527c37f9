#include "diag/cpuprofile.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "diag/activity.h"
#include "testutil/tempdir.h"

namespace tolvo::diag {
namespace {

TEST(CPUProfile, CapturesIntoPrivateFolderAndRefusesASecondCapture) {
  testutil::TempDir dir;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto running = std::async(std::launch::async, [&, c = ctx] { return CaptureCPUProfile(dir.path(), &c); });

  // Once the first capture shows as an activity it holds the lock: a second one fails at once.
  for (int i = 0; i < 1000 && activityLabels().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(activityLabels(), std::vector<std::string>{"Capturing CPU profile (15 seconds)"});
  auto second = CaptureCPUProfile(dir.path(), nullptr, std::chrono::milliseconds(1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a CPU capture is already running");

  // Shutting down ends the capture early; the profile so far is kept.
  cancel();
  auto path = running.get();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(std::regex_match(std::filesystem::path(*path).filename().string(), std::regex(R"(cpu-\d+\.pprof)")));
  EXPECT_EQ(std::filesystem::path(*path).parent_path().string(), dir / "diagnostics");
  EXPECT_TRUE(std::filesystem::exists(*path));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "diagnostics").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CPUProfile, FolderErrorIsReturned) {
  testutil::TempDir dir;
  testutil::WriteAll(dir / "file", "x");
  auto r = CaptureCPUProfile(dir / "file", nullptr, std::chrono::milliseconds(1));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace tolvo::diag
