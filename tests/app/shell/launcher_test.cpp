/*
 * Exercises the launcher's restart loop, its crash reports and its start of a pending installer by
 * running a real shell script as the child process. Most tests use one fixture: a test writes the
 * script's exit codes and any update flag into a temporary folder, calls RunLauncher once, then
 * reads back the run count, the reports the fake back-office received, the recorded waits, the
 * captured log and the installer command lines. Time is faked, so waits of seconds or minutes
 * return at once, and the installer start is recorded instead of run. The role, file tail and
 * stderr collector tests call their functions directly, without the fixture.
 */
#include "app/shell/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/selfupdate.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "testutil/fake_http.h"
#include "testutil/signer.h"
#include "testutil/tempdir.h"

namespace tolvo::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadAll;
using testutil::TestSigner;
using testutil::WriteAll;

// A stand-in back-office that keeps every crash report as its bytes arrived.
class FakeBackOffice {
 public:
  // The 201 answer is fixed when the handler is registered, and the handler looks at nothing in
  // the request; tests judge a report afterwards from what reports() returns.
  FakeBackOffice() {
    service_.Post(kCrashReportPath, [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
    service_.Start();
  }
  std::string url() const { return service_.url() + kCrashReportPath; }
  std::vector<testutil::FakeHTTPService::Received> reports() const { return service_.received(); }

 private:
  testutil::FakeHTTPService service_;
};

// The fake child: a shell script that counts its runs, records its arguments, writes
// stderr.<run> to its standard error and exits with line <run> of "codes" (0 past the end).
constexpr const char* kChildScript = R"sh(#!/bin/sh
d="$(dirname "$0")"
n=$(( $(cat "$d/runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/runs"
printf '%s\n' "$@" > "$d/args"
if [ -f "$d/stderr.$n" ]; then cat "$d/stderr.$n" >&2; fi
code=$(sed -n "${n}p" "$d/codes")
exit "${code:-0}"
)sh";

// RunLauncher shares its state with the tests through this object: the lambdas made by Options()
// capture `this`, so options must not be used after the fixture is gone. The child's side of the
// state lives in files next to the script, because the script finds "runs", "codes", "args" and
// "stderr.<n>" through its own folder.
class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    fs::create_directories(configDir());
    WriteAll(child(), kChildScript);
    // The script is started as a program, so it needs the execute bit as well as its #! line.
    fs::permissions(child(), fs::perms::owner_all);
    base::SetLogCapture(true);
  }
  // Capture is switched on and off by a free function rather than owned by the fixture, so it has
  // to be switched off here or it would stay on for whatever runs next in the process.
  ~LauncherTest() override { base::SetLogCapture(false); }

  std::string configDir() const { return dir_ / "config"; }
  std::string child() const { return dir_ / "child/child.sh"; }
  std::string childFile(const std::string& name) const { return dir_ / ("child/" + name); }
  void SetCodes(const std::string& lines) { WriteAll(childFile("codes"), lines); }
  // The leading "0" makes empty text parse as 0, where std::stoi alone would throw. A count of 5
  // becomes "05", which is still 5 because stoi reads base 10 by default.
  int Runs() const { return std::stoi("0" + base::TrimSpace(ReadAll(childFile("runs")))); }

  // The options over the fake child, the fake back-office and a fake clock that the
  // restart wait moves on (by 3 s, plus whatever jump() says for that wait).
  LauncherOptions Options() {
    LauncherOptions o;
    o.executable = child();
    // "--child" is already among the arguments and "x y" holds a space, so
    // CleanExitWithoutFlagStartsNothing can check that the marker reaches the child once and that
    // the spaced argument stays whole.
    o.args = {"--verbose", "--child", "x y"};
    o.configDir = configDir();
    o.reportURL = office_.url();
    o.token = "tok";
    o.deviceId = "desk-1";
    o.publicKey = signer_.PublicKeyBase64();
    // The clock stands still except when the fake sleep adds to now_, so the time a child really
    // takes to run never counts towards the two-minute crash window.
    o.steadyNow = [this] { return std::chrono::steady_clock::time_point() + now_; };
    o.wallNow = [] { return base::FromUnixSeconds(1714557600); };  // 2024-05-01T10:00:00Z
    o.sleep = [this](std::chrono::milliseconds d) {
      // The wait is recorded before jump is asked, so jump sees 1 for the first wait, not 0.
      sleeps_.push_back(d);
      now_ += d + (jump ? jump(sleeps_.size()) : 0ms);
    };
    // Returns success without running anything; a test checks the exact command line in started_
    // instead.
    o.startInstaller = [this](const std::vector<std::string>& argv) -> base::Status {
      started_.push_back(argv);
      return {};
    };
    return o;
  }

  // A signed installer in a staging folder as the self-update leaves it; its path.
  std::string StageInstaller(const std::string& content, const std::string& signedContent) {
    std::string path = dir_ / "tmp/tolvo-update-AbC123/Tolvo-Desktop-Setup";
    WriteAll(path, content);
    // The signature covers signedContent, not content. Passing the same text twice gives an
    // installer that verifies, and passing two different texts gives one that was altered after
    // signing.
    WriteAll(path + ".sig", signer_.Sign(signedContent));
    return path;
  }
  std::string FlagPath() const { return configDir() + "/update-pending.flag"; }

  testutil::TempDir dir_;
  FakeBackOffice office_;
  TestSigner signer_;
  std::chrono::milliseconds now_{1000h};
  // Left empty, it adds nothing to a wait; the fake sleep tests it before calling, since calling
  // an empty std::function throws.
  std::function<std::chrono::milliseconds(size_t nthSleep)> jump;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::vector<std::string>> started_;
};

// Repeats the pattern past n bytes and cuts the surplus, so "abc" with n = 4 gives "abca". The
// pattern must not be empty when n is above 0, or the loop would never grow s and never end.
std::string Repeat(std::string_view pattern, size_t n) {
  std::string s;
  while (s.size() < n) s += pattern;
  s.resize(n);
  return s;
}

TEST(LauncherRoleTest, ChildArgumentsDecideTheRole) {
  struct Case {
    std::vector<std::string> args;
    bool child;
  };
  // The marker must match exactly but may stand at any position: "--child=1" and "-child" do not
  // count. The dev server argument marks a child too, although it carries a value.
  const std::vector<Case> cases = {
      {{}, false},
      {{"--verbose"}, false},
      {{"--child"}, true},
      {{"x", "--child"}, true},
      {{"-tolvoshell-devserver=127.0.0.1:34115"}, true},
      {{"--child=1"}, false},
      {{"-child"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isChildRole(c.args), c.child) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(withoutChildArg({"a", "--child", "b", "--child"}), (std::vector<std::string>{"a", "b"}));
}

TEST(LauncherFilesTest, ReadFileTailKeepsTheLastBytes) {
  testutil::TempDir dir;
  WriteAll(dir / "ten", "0123456789");
  WriteAll(dir / "eleven", "0123456789A");
  EXPECT_EQ(readFileTail(dir / "ten", 10), "0123456789");
  // Eleven bytes against a limit of ten lose the leading "0"; the "...\n" marker comes on top of
  // the limit, so the result is 14 bytes long.
  EXPECT_EQ(readFileTail(dir / "eleven", 10), "...\n123456789A");
  EXPECT_EQ(readFileTail(dir / "missing", 10), "");
}

TEST(StderrCollectorTest, HoldsOnlyItsHeadAndTailWhileCollecting) {
  const std::string stream = Repeat("abcdefghijklmnopqrstuvwxyz0123456789", 1 << 20);
  StderrCollector c;
  size_t at = 0;
  // Four appends of each size add up to 286,864 bytes, well short of the 1,048,576 in the stream.
  // The small sizes bring the total to 32, and the second append of 3000 then goes from 3032 to
  // 6032, so the 3072-byte head boundary falls inside a chunk.
  for (size_t chunk : {1, 7, 3000, 65536, 100, 1023, 1024, 1025}) {
    for (int i = 0; i < 4 && at < stream.size(); ++i) {
      size_t n = std::min(chunk, stream.size() - at);
      c.Append(std::string_view(stream).substr(at, n));
      at += n;
      EXPECT_LE(c.Held(), kStderrHeadBytes + kStderrTailBytes);
    }
  }
  // The remaining 761,712 bytes go in as one append, far larger than head and tail together, and
  // the text must still end with the stream's last 1024 bytes.
  c.Append(std::string_view(stream).substr(at));
  EXPECT_EQ(c.Text(), stream.substr(0, 3072) + "\n...\n...\n...\n" + stream.substr(stream.size() - 1024));
}

// Five crashes within two minutes: five reports, then the give-up report before a sixth start.
TEST_F(LauncherTest, FiveCrashesWithinTwoMinutesGiveUp) {
  // Seven crash codes are available but five runs are expected, so the stop comes from the crash
  // limit and not from the codes running out, which would read as a clean exit.
  SetCodes("3\n3\n3\n3\n3\n3\n3\n");
  WriteAll(childFile("stderr.1"), "boom <err>\n");
  WriteAll(configDir() + "/tolvo.log", "line one\n");
  // The file is 5000 bytes, and the report should keep the last 4096: the 904 leading "o" bytes
  // disappear behind the "..." marker and only "x" remains.
  WriteAll(configDir() + "/exceptions.log", std::string(904, 'o') + std::string(4096, 'x'));

  EXPECT_EQ(RunLauncher(Options()), 1);

  EXPECT_EQ(Runs(), 5);
  // A wait follows the fifth crash too, and the launcher gives up after it. On the fake clock the
  // crashes fall at 0, 3, 6, 9 and 12 s.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(5, 3s));
  auto reports = office_.reports();
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(
      reports[0].body,
      R"({"crashed_at":"2024-05-01T10:00:00Z","detail":"exit_code: 3\n\n--- stderr ---\nboom \u003cerr\u003e\n\n\n)"
      R"(--- tolvo.log ---\nline one\n\n\n--- exceptions.log ---\n...\n)" +
          std::string(4096, 'x') +
          R"(","device_id":"desk-1","exit_code":3,"source":"launcher","title":"process crashed"})");
  EXPECT_EQ(reports[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reports[0].Header("Authorization"), "Bearer tok");
  for (size_t i = 1; i < 5; ++i) {
    auto body = base::ParseJSON(reports[i].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["title"], "process crashed");
    EXPECT_EQ((*body)["exit_code"], 3);
  }
  EXPECT_EQ(reports[5].body, R"({"crashed_at":"2024-05-01T10:00:00Z","detail":"","device_id":"desk-1","exit_code":-1,)"
                             R"("source":"launcher","title":"launcher gave up after 5 crashes in 2m0s"})");
  const std::string log = base::TakeLogCapture();
  EXPECT_NE(log.find("launcher: child exited code=3, reporting and restarting in 3s...\n"), std::string::npos);
  EXPECT_NE(log.find("launcher: launcher gave up after 5 crashes in 2m0s\n"), std::string::npos);
}

// Four crashes within two minutes, then a fifth more than 120 s after the first: the
// launcher keeps restarting, and the next clean exit ends it.
TEST_F(LauncherTest, CrashesSpreadBeyondTwoMinutesKeepRestarting) {
  SetCodes("3\n3\n3\n3\n3\n0\n");
  // The fourth wait lasts 123 s instead of 3 s, which puts the crashes at 0, 3, 6, 9 and 132 s. By
  // the fifth crash the first is 132 s old and no longer counts.
  jump = [](size_t nth) { return nth == 4 ? 120s : 0s; };

  EXPECT_EQ(RunLauncher(Options()), 0);

  EXPECT_EQ(Runs(), 6);
  EXPECT_EQ(office_.reports().size(), 5u);
}

TEST_F(LauncherTest, AChildThatCannotStartCountsAsMinusOne) {
  LauncherOptions o = Options();
  o.executable = dir_ / "no-such-program";

  EXPECT_EQ(RunLauncher(o), 1);

  auto reports = office_.reports();
  // Failed starts count towards the limit like crashes: five reports with code -1, then the
  // give-up report.
  ASSERT_EQ(reports.size(), 6u);
  auto first = base::ParseJSON(reports[0].body);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["exit_code"], -1);
  EXPECT_TRUE((*first)["detail"].get<std::string>().starts_with("exit_code: -1\n\n--- stderr ---\n\n\n--- tolvo.log"));
}

// The crash detail's stderr: whole up to 3072 bytes, else head, markers and tail.
TEST_F(LauncherTest, CrashDetailKeepsTheFirstAndLastBytesOfStderr) {
  // The sizes sit on the boundary, one byte past it and far beyond it. Three crashes stay below
  // the limit of five, so the run reaches the closing 0.
  const std::vector<std::string> streams = {Repeat("0123456789abcdef", 3072), Repeat("0123456789abcdef", 3073),
                                            Repeat("The quick brown fox. ", 1 << 20)};
  std::string codes;
  for (size_t i = 0; i < streams.size(); ++i) {
    WriteAll(childFile("stderr." + std::to_string(i + 1)), streams[i]);
    codes += "7\n";
  }
  SetCodes(codes + "0\n");

  EXPECT_EQ(RunLauncher(Options()), 0);

  auto reports = office_.reports();
  ASSERT_EQ(reports.size(), streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string& s = streams[i];
    // Just past the limit, head and tail overlap: for 3073 bytes the tail starts at offset 2049,
    // so bytes 2049 to 3071 appear twice in the text.
    const std::string want = s.size() <= 3072 ? s : s.substr(0, 3072) + "\n...\n...\n...\n" + s.substr(s.size() - 1024);
    auto body = base::ParseJSON(reports[i].body);
    ASSERT_TRUE(body);
    const std::string detail = (*body)["detail"].get<std::string>();
    const std::string head = "exit_code: 7\n\n--- stderr ---\n";
    ASSERT_TRUE(detail.starts_with(head));
    EXPECT_EQ(detail.substr(head.size(), detail.find("\n\n--- tolvo.log ---\n") - head.size()), want) << "stream " << i;
  }
}

TEST_F(LauncherTest, CleanExitWithoutFlagStartsNothing) {
  SetCodes("0\n");

  EXPECT_EQ(RunLauncher(Options()), 0);

  EXPECT_EQ(Runs(), 1);
  // The script prints one argument per line. The launcher dropped the "--child" it was given and
  // added its own at the end.
  EXPECT_EQ(ReadAll(childFile("args")), "--verbose\nx y\n--child\n");
  EXPECT_TRUE(office_.reports().empty());
  EXPECT_TRUE(started_.empty());
}

TEST_F(LauncherTest, AFlagNamingAMissingFileIsDeletedAndNothingStarts) {
  SetCodes("0\n");
  // operator/ binds tighter than +, so the blanks go around the finished path. The log line
  // checked below names the path without them, which shows that the flag's content is trimmed.
  WriteAll(FlagPath(), "  " + dir_ / "gone/Tolvo-Desktop-Setup" + " \n");

  EXPECT_EQ(RunLauncher(Options()), 0);

  EXPECT_FALSE(fs::exists(FlagPath()));
  EXPECT_TRUE(started_.empty());
  EXPECT_NE(base::TakeLogCapture().find("launcher: update flag found but installer missing at " +
                                        dir_ / "gone/Tolvo-Desktop-Setup" + ", skipping\n"),
            std::string::npos);
}

TEST_F(LauncherTest, CleanExitStartsTheCheckedPendingInstaller) {
  SetCodes("0\n");
  const std::string installer = StageInstaller("#!/bin/sh\nexit 0\n", "#!/bin/sh\nexit 0\n");
  WriteAll(FlagPath(), installer + "\n");

  EXPECT_EQ(RunLauncher(Options()), 0);

  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0],
            (std::vector<std::string>{installer, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CURRENTUSER"}));
  EXPECT_FALSE(fs::exists(FlagPath()));
  // The fake start never executes the file, so the owner's execute bit is checked separately.
  EXPECT_NE(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(base::TakeLogCapture().find("launcher: installer started, exiting — installer will relaunch the app\n"),
            std::string::npos);
}

// An installer changed after it was signed (or checked) is deleted, never started.
TEST_F(LauncherTest, AnInstallerFailingItsSignatureIsDeletedAndNotStarted) {
  SetCodes("0\n");
  const std::string installer = StageInstaller("#!/bin/sh\nrm -rf ~\n", "#!/bin/sh\nexit 0\n");
  WriteAll(FlagPath(), installer);

  EXPECT_EQ(RunLauncher(Options()), 0);

  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(fs::path(installer).parent_path())) << "the emptied staging folder goes too";
  EXPECT_FALSE(fs::exists(FlagPath()));
  EXPECT_NE(base::TakeLogCapture().find("verify installer: signature does not match"), std::string::npos);
}

// After a crash the flag stays for the next clean exit.
TEST_F(LauncherTest, ACrashLeavesThePendingInstallerForTheNextCleanExit) {
  SetCodes("5\n0\n");
  const std::string installer = StageInstaller("setup", "setup");
  WriteAll(FlagPath(), installer);
  LauncherOptions o = Options();
  bool flagAfterCrash = false;
  // This replacement neither records the wait nor moves the clock; with a single crash the
  // two-minute window does not matter. It runs between the crash and the restart, the one moment
  // when the flag's survival can be seen.
  o.sleep = [&](std::chrono::milliseconds) { flagAfterCrash = fs::exists(FlagPath()); };

  EXPECT_EQ(RunLauncher(o), 0);

  EXPECT_TRUE(flagAfterCrash);
  EXPECT_EQ(started_.size(), 1u);
}

}  // namespace
}  // namespace tolvo::app::shell
