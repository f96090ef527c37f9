/*
 * Checks the process-wide log by pointing it at a memory capture or at a file in a temporary
 * folder, then reading back what arrived. Tests write through LogPrint and Logf, and Messages
 * verifies and strips the time stamp so that only stable text is compared. Since the destination
 * is shared by the whole process, the LogTest fixture resets it after each test.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

#include "base/files.h"
#include "testutil/tempdir.h"

namespace tolvo::base {
namespace {

namespace fs = std::filesystem;

// The closing blank belongs to the stamp, so a line for an empty message still matches and strips
// to an empty string.
const std::regex kStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// Every test leaves the log on standard error, whatever it switched to.
class LogTest : public ::testing::Test {
 protected:
  // Draining the capture after switching it off keeps leftover text out of the next test. This
  // runs before tmp_ is destroyed, so the log leaves its file first.
  void TearDown() override {
    SetLogCapture(false);
    TakeLogCapture();
    SetLogStderr();
  }

  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // The lines of a file, each checked for the stamp and returned without it.
  static std::vector<std::string> Messages(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // match_continuous ties the match to the start of the line. Without a match m.length() is 0,
      // and the line is returned whole.
      EXPECT_TRUE(std::regex_search(line, m, kStamp, std::regex_constants::match_continuous)) << line;
      out.push_back(line.substr(m.length()));
    }
    return out;
  }

  // Must stay declared before dir_, whose initializer calls tmp_.path().
  testutil::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(LogTest, OneLinePerMessageWithGoPrefix) {
  SetLogCapture(true);
  LogPrint("hello");
  LogPrint("already ended\n");
  LogPrint("");
  Logf("copied {} of {} files to {:?}", 3, 7, "Pixel");
  const std::string got = TakeLogCapture();
  EXPECT_EQ(Messages(got),
            (std::vector<std::string>{"hello", "already ended", "", "copied 3 of 7 files to \"Pixel\""}));
  // Four calls give four line ends: a message that already ends in one gets no second, and an
  // empty message still makes a line.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 4);
  EXPECT_TRUE(got.ends_with("files to \"Pixel\"\n"));
  EXPECT_EQ(TakeLogCapture(), "");
}

TEST_F(LogTest, FileIsCreatedWithExactModeAndAppendsOrTruncates) {
  const std::string path = Path("tolvo.log");
  // Under this mask a plain open with 0644 would yield 0600, so the exact mode checked below must
  // not depend on the mask. The mask is process-wide and is put back before any assertion can
  // leave the test.
  const mode_t old_mask = ::umask(077);
  Status opened = SetLogFile(path, /*truncate=*/false, 0644);
  ::umask(old_mask);
  ASSERT_TRUE(opened);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  LogPrint("first");
  ASSERT_TRUE(SetLogFile(path, /*truncate=*/false));
  LogPrint("second");
  EXPECT_EQ(Messages(ReadFile(path).value()), (std::vector<std::string>{"first", "second"}));

  ASSERT_TRUE(SetLogFile(path, /*truncate=*/true));
  LogPrint("third");
  EXPECT_EQ(Messages(ReadFile(path).value()), std::vector<std::string>{"third"});
}

TEST_F(LogTest, FailedOpenKeepsTheCurrentOutput) {
  const std::string path = Path("kept.log");
  ASSERT_TRUE(SetLogFile(path, true));
  const std::string missing = Path("no/such/dir/x.log");
  // The parent folders do not exist, so the open fails, and the message logged next must still
  // reach kept.log.
  Status st = SetLogFile(missing, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");
  LogPrint("still here");
  EXPECT_EQ(Messages(ReadFile(path).value()), std::vector<std::string>{"still here"});
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  const std::string path = Path("busy.log");
  ASSERT_TRUE(SetLogFile(path, true));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("thread {} line {} {}", t, i, std::string(100, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  SetLogStderr();

  const std::vector<std::string> got = Messages(ReadFile(path).value());
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  // Each thread repeats its own letter 100 times: one captured plus 99 back-references. A line
  // mixed from two threads breaks the pattern.
  const std::regex whole(R"(thread (\d) line \d+ ([a-h])\2{99})");
  for (const std::string& m : got) EXPECT_TRUE(std::regex_match(m, whole)) << m;
}

}  // namespace
}  // namespace tolvo::base
