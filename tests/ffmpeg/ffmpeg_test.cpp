/*
 * Checks how ffmpeg and ffprobe are put into the bin folder below a config folder, how the two
 * video probes read ffprobe's answers, and how a tool run reports its end. The set-up runs at the
 * first request for a tool, not when Tools is built, and its result is kept in that object; a
 * retry needs a new one. Each fixture test works in its own temporary folder. The probe tests
 * place recording scripts in the bin folder beforehand, so the set-up finds ffmpeg there and
 * copies nothing. Only the last test needs a real ffmpeg.
 */
#include "ffmpeg/ffmpeg.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ffmpeg/fake_tools.h"
#include "testutil/env_guard.h"
#include "testutil/tempdir.h"

namespace tolvo::ffmpeg {
namespace {

namespace fs = std::filesystem;
using testutil::ReadAll;
using testutil::WriteAll;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty set instead of an exception.
  // An empty result therefore does not prove that the folder was made.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

void WriteExecutable(const std::string& path, const std::string& body) {
  WriteAll(path, body);
  ::chmod(path.c_str(), 0755);
}

class FFmpegSetupTest : public ::testing::Test {
 protected:
  std::string cfg() const { return tmp_ / "cfg"; }
  // The layout is spelled out here and not asked from Tools, so the tests notice when the
  // product's folder moves.
  std::string bin() const { return tmp_ / "cfg/Tolvo/bin"; }

  testutil::TempDir tmp_;
};

TEST_F(FFmpegSetupTest, EmptyBinFolderGetsBothToolsFromPathOnce) {
  // An earlier PATH folder holds names that are no executable files; they are passed over.
  WriteAll(tmp_ / "a/ffmpeg", "not executable");
  fs::create_directories(tmp_ / "a/ffprobe");
  // The two scripts differ in content, so the comparison below would show a tool copied under the
  // other's name.
  WriteExecutable(tmp_ / "b/ffmpeg", "#!/bin/sh\necho ffmpeg image\n");
  WriteExecutable(tmp_ / "b/ffprobe", "#!/bin/sh\necho ffprobe image\n");
  testutil::EnvGuard path("PATH", tmp_ / "a" + ":" + (tmp_ / "b"));
  const Tools tools({.configDir = cfg()});

  // The vector has its full size before the threads start. Each thread writes only its own
  // element, and no reference can be moved away.
  std::vector<std::string> seen(8);
  std::vector<std::thread> callers;
  // Eight threads ask for the path at once, so the first set-up runs under contention. All must
  // get the finished path, and none an error or a half-made file.
  for (auto& s : seen) callers.emplace_back([&s, &tools] { s = tools.FFmpegPath().value_or("error"); });
  for (auto& t : callers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, bin() + "/ffmpeg");
  EXPECT_EQ(tools.FFprobePath().value_or("error"), bin() + "/ffprobe");
  // The exact listing also shows that no temporary file of the copy is left behind.
  EXPECT_EQ(Entries(bin()), (std::set<std::string>{"ffmpeg", "ffprobe"}));
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    EXPECT_EQ(ReadAll(bin() + "/" + tool), ReadAll(tmp_ / "b/" + tool)) << tool;
    struct stat st {};
    ASSERT_EQ(::stat((bin() + "/" + tool).c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << tool;
  }

  // A later start takes what is there and writes nothing, even when the sources changed.
  struct stat before {};
  ::stat((bin() + "/ffmpeg").c_str(), &before);
  WriteExecutable(tmp_ / "b/ffmpeg", "#!/bin/sh\necho newer\n");
  const Tools later({.configDir = cfg()});
  EXPECT_EQ(later.FFmpegPath().value_or("error"), bin() + "/ffmpeg");
  struct stat after {};
  ::stat((bin() + "/ffmpeg").c_str(), &after);
  // An unchanged inode shows that the file was not replaced by a rename, and the unchanged content
  // below shows that it was not rewritten in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadAll(bin() + "/ffmpeg"), "#!/bin/sh\necho ffmpeg image\n");
}

TEST_F(FFmpegSetupTest, ExistingFfmpegWithoutFfprobeNeverWritesFfprobe) {
  // The mere presence of a file named ffmpeg counts as a finished set-up. Its content does not
  // matter, and the usable ffprobe source below must stay untouched.
  WriteAll(bin() + "/ffmpeg", "whatever is there");
  WriteExecutable(tmp_ / "src/ffmpeg", "#!/bin/sh\n");
  WriteExecutable(tmp_ / "src/ffprobe", "#!/bin/sh\n");
  const Tools tools(
      {.configDir = cfg(), .ffmpegSource = tmp_ / "src/ffmpeg", .ffprobeSource = tmp_ / "src/ffprobe"});

  EXPECT_EQ(tools.FFmpegPath().value_or("error"), bin() + "/ffmpeg");
  auto probe = tools.FFprobePath();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "ffprobe not available");
  // Without ffprobe both probes fall back to their empty answers, 0 and "", and report no error.
  EXPECT_EQ(tools.GetVideoDuration(tmp_ / "clip.mp4"), 0);
  EXPECT_EQ(tools.GetVideoColorTransfer(tmp_ / "clip.mp4"), "");
  EXPECT_EQ(Entries(bin()), std::set<std::string>{"ffmpeg"});
  EXPECT_EQ(ReadAll(bin() + "/ffmpeg"), "whatever is there");
}

struct FailedCopyCase {
  const char* name;
  const char* source;  // relative to the test folder; "" searches an empty PATH
  const char* want;    // with <src> standing for the source's full path
};

// Without this function GoogleTest would print the parameter as raw bytes.
void PrintTo(const FailedCopyCase& c, std::ostream* os) { *os << c.name; }

class FailedCopyTest : public FFmpegSetupTest, public ::testing::WithParamInterface<FailedCopyCase> {};

TEST_P(FailedCopyTest, LeavesNoFileAndIsRetriedByTheNextStart) {
  const auto& c = GetParam();
  fs::create_directories(tmp_ / "some-dir");
  fs::create_directories(tmp_ / "empty-path");
  // The case with an empty source falls back to the PATH search, so PATH must hold no real ffmpeg
  // of the machine.
  testutil::EnvGuard path("PATH", tmp_ / "empty-path");
  std::string source = *c.source ? tmp_ / c.source : "";
  const Tools tools({.configDir = cfg(), .ffmpegSource = source, .ffprobeSource = source});

  std::string want = c.want;
  // The marker "<src>" is five characters long. The text for the PATH case has none and stays as
  // it is.
  if (auto at = want.find("<src>"); at != std::string::npos) want.replace(at, 5, source);
  auto got = tools.FFmpegPath();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want);
  // The set-up fails on ffmpeg before it gets to ffprobe, so asking for ffprobe gives the same
  // message about ffmpeg.
  EXPECT_EQ(tools.FFprobePath().error().message(), want);
  EXPECT_EQ(Entries(bin()), std::set<std::string>{});

  WriteExecutable(tmp_ / "good", "#!/bin/sh\n");
  // The first object keeps its error, so only a new one can show that the failure left nothing in
  // the way of a retry.
  const Tools nextStart({.configDir = cfg(), .ffmpegSource = tmp_ / "good", .ffprobeSource = tmp_ / "good"});
  EXPECT_EQ(nextStart.FFmpegPath().value_or("error"), bin() + "/ffmpeg");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FailedCopyTest,
    ::testing::Values(
        FailedCopyCase{"missing", "no-such-file", "open ffmpeg image: open <src>: no such file or directory"},
        FailedCopyCase{"unreadable", "some-dir", "copy ffmpeg: read <src>: is a directory"},
        FailedCopyCase{"notOnPath", "", "open ffmpeg image: exec: \"ffmpeg\": executable file not found in $PATH"}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes a folder refuse new entries, also for root (immutable flag); false when it cannot.
bool MakeUnwritable(const std::string& dir) {
  // Mode bits are enough for an ordinary user, but root ignores them, so root needs the immutable
  // flag. Not every file system supports that flag.
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0555) == 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // The flag is added to those just read, so the folder's other flags survive. If the read failed,
  // the next line skips the write.
  flags |= FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Undoes both ways of locking without needing to know which was used. Where the flags cannot be
// read, the mode change alone has to do.
void MakeWritable(const std::string& dir) {
  ::chmod(dir.c_str(), 0755);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

TEST_F(FFmpegSetupTest, UnwritableBinFolderFailsCreateAndLeavesNothing) {
  fs::create_directories(bin());
  WriteExecutable(tmp_ / "good", "#!/bin/sh\n");
  if (!MakeUnwritable(bin())) GTEST_SKIP() << "cannot make a folder unwritable here";
  const Tools tools({.configDir = cfg(), .ffmpegSource = tmp_ / "good", .ffprobeSource = tmp_ / "good"});
  auto got = tools.FFmpegPath();
  // The folder is unlocked before any assertion can end the test; otherwise the temporary folder
  // could not be removed.
  MakeWritable(bin());
  ASSERT_FALSE(got);
  // The name after ".tmp-" varies, so only the start is compared. It shows that the copy is first
  // written to a temporary file inside the bin folder itself.
  EXPECT_TRUE(got.error().message().starts_with("create " + bin() + "/ffmpeg: open " + bin() + "/.tmp-"))
      << got.error().message();
  EXPECT_EQ(Entries(bin()), std::set<std::string>{});
}

TEST_F(FFmpegSetupTest, FailedFfprobeCopyIsSilentAndLeavesNoFfprobe) {
  WriteExecutable(tmp_ / "good", "#!/bin/sh\n");
  fs::create_directories(tmp_ / "some-dir");
  // Only the ffprobe source is a folder. Its copy fails after ffmpeg is in place, and that must
  // not spoil the set-up as a whole.
  const Tools tools({.configDir = cfg(), .ffmpegSource = tmp_ / "good", .ffprobeSource = tmp_ / "some-dir"});
  EXPECT_EQ(tools.FFmpegPath().value_or("error"), bin() + "/ffmpeg");
  EXPECT_EQ(tools.FFprobePath().error().message(), "ffprobe not available");
  EXPECT_EQ(Entries(bin()), std::set<std::string>{"ffmpeg"});
}

TEST_F(FFmpegSetupTest, BinFolderThatCannotBeMadeFailsSetUpAndBinDir) {
  // A plain file takes the place of the parent folder, so making the bin folder fails for root
  // too. FFmpegPath puts the step's name before the cause, while BinDir gives the bare cause.
  WriteAll(tmp_ / "cfg/Tolvo", "a file where the folder should be");
  const Tools tools({.configDir = cfg()});
  std::string cause = "mkdir " + cfg() + "/Tolvo: not a directory";
  EXPECT_EQ(tools.FFmpegPath().error().message(), "MkdirAll " + bin() + ": " + cause);
  EXPECT_EQ(tools.BinDir().error().message(), cause);
}

TEST_F(FFmpegSetupTest, SetUpErrorStaysForTheLifeOfTheSetUp) {
  // Built outside the block, so the object outlives the guards. The error inside the block shows
  // that the environment is read at the first request.
  const Tools tools;
  {
    testutil::EnvGuard home("HOME", std::nullopt);
    testutil::EnvGuard xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(tools.FFmpegPath().error().message(),
              "UserConfigDir: neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  // The environment is back, but the set-up is never retried.
  EXPECT_EQ(tools.FFprobePath().error().message(), "UserConfigDir: neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST_F(FFmpegSetupTest, BinDirFollowsTheConfigFolderAndCreatesIt) {
  testutil::EnvGuard xdg("XDG_CONFIG_HOME", cfg());
  const Tools tools;
  EXPECT_EQ(tools.BinDir().value_or("error"), bin());
  EXPECT_TRUE(fs::is_directory(bin()));
}

// The probes against a recording ffprobe.
class ProbeTest : public FFmpegSetupTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    // The scripts append to their logs through shell redirection, which creates no folders, so the
    // state folder must exist before the first run.
    fs::create_directories(tmp_ / "state");
  }
  // Built after the base fixture's temporary folder and before SetUp, so the scripts are written
  // while the members are being made.
  testutil::FakeTools fakes_{tmp_ / "cfg/Tolvo/bin", tmp_ / "state"};
  const Tools tools_{{.configDir = cfg()}};
};

TEST_F(ProbeTest, DurationIsTruncatedMillisecondsAndZeroOnAnyFailure) {
  struct Case {
    std::string out;
    int exit;
    int64_t want;
  };
  // 12.3456 s is 12345.6 ms and must give 12345, where rounding would give 12346. A good answer
  // with exit status 1 counts as a failure, and so do a duration that is a bare number and text
  // after the JSON.
  const Case cases[] = {
      {R"({"format": {"duration": "12.3456"}})", 0, 12345},
      {R"({"format": {"duration": "0.9999"}})", 0, 999},
      {R"({"format": {"duration": "12.3456"}})", 1, 0},
      {R"({"format": {"duration": ""}})", 0, 0},
      {R"({"format": {"duration": "abc"}})", 0, 0},
      {R"({"format": {"duration": 12.5}})", 0, 0},
      {R"({"format": {}})", 0, 0},
      {R"({"format": {"duration": "1.5"}} trailing)", 0, 0},
      {"not json", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    fakes_.SetDuration(c.out);
    fakes_.SetProbeExit(c.exit);
    EXPECT_EQ(tools_.GetVideoDuration("/v/clip.mp4"), c.want) << c.out << " exit " << c.exit;
  }
  // The log gathers the runs of all cases, and each used the same arguments, so the first run is
  // enough to check.
  EXPECT_EQ(fakes_.Runs("ffprobe").front(),
            (std::vector<std::string>{"-v", "quiet", "-show_entries", "format=duration", "-of", "json", "/v/clip.mp4"}));
}

TEST_F(ProbeTest, ColorTransferIsTrimmedOutputAndEmptyOnFailure) {
  fakes_.SetTransfer("  smpte2084\n");
  EXPECT_EQ(tools_.GetVideoColorTransfer("/v/clip.mov"), "smpte2084");
  // The answer file still holds smpte2084, so the script prints it again. The result must be empty
  // because of the exit status alone.
  fakes_.SetProbeExit(1);
  EXPECT_EQ(tools_.GetVideoColorTransfer("/v/clip.mov"), "");
  EXPECT_EQ(fakes_.Runs("ffprobe").front(),
            (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=color_transfer", "-of", "default=noprint_wrappers=1:nokey=1",
                                      "/v/clip.mov"}));
}

TEST(RunToolTest, ReportsExitSignalAndStartFailuresInTheRuntimesWords) {
  testutil::TempDir tmp;
  std::string sh = "/bin/sh";
  // The stream out holds standard output only, while combined holds both streams in the order they
  // were written.
  ToolRun ok = RunTool(sh, {"-c", "echo out; echo err >&2"}, std::chrono::seconds(30));
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.combined, "out\nerr\n");

  EXPECT_EQ(RunTool(sh, {"-c", "exit 3"}, std::chrono::seconds(30)).status.error().message(), "exit status 3");
  // $$ is the shell's own process ID, so the shell kills itself. That must be reported as a signal
  // and not as an exit status.
  EXPECT_EQ(RunTool(sh, {"-c", "kill -9 $$"}, std::chrono::seconds(30)).status.error().message(), "signal: killed");
  EXPECT_EQ(RunTool(tmp / "nope", {}, std::chrono::seconds(30)).status.error().message(),
            "fork/exec " + (tmp / "nope") + ": no such file or directory");
}

TEST_F(FFmpegSetupTest, RealProbesOfAGeneratedClip) {
  if (!testutil::FindOnPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on PATH";
  const Tools tools({.configDir = cfg()});
  auto ffmpeg = tools.FFmpegPath();
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().message();
  std::string clip = tmp_ / "clip.mp4";
  // Two seconds at 10 frames per second make 20 frames. The checks below allow 100 ms either way
  // for what the container stores as its length.
  ToolRun made = RunTool(*ffmpeg,
                         {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v",
                          "libx264", "-pix_fmt", "yuv420p", clip},
                         std::chrono::seconds(60));
  ASSERT_TRUE(made.status) << made.combined;
  int64_t ms = tools.GetVideoDuration(clip);
  EXPECT_GE(ms, 1900);
  EXPECT_LE(ms, 2100);
  EXPECT_EQ(tools.GetVideoColorTransfer(clip), "unknown");

  WriteAll(tmp_ / "broken.mp4", "not a video");
  EXPECT_EQ(tools.GetVideoDuration(tmp_ / "broken.mp4"), 0);
  EXPECT_EQ(tools.GetVideoColorTransfer(tmp_ / "broken.mp4"), "");
}

}  // namespace
}  // namespace tolvo::ffmpeg
