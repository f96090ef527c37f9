// The crash log's files, reports, named tasks and process-ending guards.
#include "crashlog/crashlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/env_guard.h"
#include "testutil/fake_http.h"
#include "testutil/tempdir.h"

namespace tolvo::crashlog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ReadAll;
using testutil::WriteAll;

// The time is in UTC. Its fraction is optional and one to nine digits long, because trailing zeros
// are cut and a whole second shows no fraction at all.
constexpr char kHeader[] = R"(\n========== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z ==========\n)";

// The pattern must cover the whole text, so a second record or stray output before or after the
// expected one fails the match.
bool Matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Waits (up to a generous bound) until path holds needle; for records written by other threads.
bool WaitForText(const std::string& path, const std::string& needle) {
  // 1000 tries with 10 ms between them give the writer about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (ReadAll(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The crash log keeps its state for the whole process, so it is reset before and after each test;
// otherwise the first Init would decide the file for all later tests.
class CrashlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Keep the fallback file out of the real temporary folder.
    std::filesystem::create_directories(dir_ / "tmp");
    // This has to be in place before a test calls Init, which may turn to the temporary folder.
    env_.Set("TMPDIR", dir_ / "tmp");
    ResetForTest();
  }
  // Runs before dir_ and env_ are destroyed, so the log is reset while its folder still exists.
  void TearDown() override { ResetForTest(); }

  // Holds for tests that pass dir_ / "config" to Init; the others build their own paths.
  std::string LogPath() const { return dir_ / "config/exceptions.log"; }

  testutil::TempDir dir_;
  testutil::EnvGuard env_;
};

TEST_F(CrashlogTest, ErrorRecordIsHeaderAndTwoTitleLines) {
  Init(dir_ / "config");
  ReportError(base::Error("listen tcp :8765: address already in use"), "startServer");

  const std::string text = ReadAll(LogPath());
  EXPECT_TRUE(Matches(text, std::string(kHeader) +
                                "scope: startServer\nerror: listen tcp :8765: address already in use\n"))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  // The log can hold error details, so no one but its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ReportError hands its argument back, so a caller can wrap it around a value being returned. It
// is tried with a status, a result holding a value and a bare error; the error must keep its
// identity, which Is checks, and not just its text.
TEST_F(CrashlogTest, ReportErrorReturnsWhatItWasGiven) {
  static constexpr base::ErrorId kErrBusy{"device busy"};
  Init(dir_ / "config");

  EXPECT_TRUE(ReportError(base::Status{}, "quiet").has_value());
  EXPECT_EQ(ReportError(base::Result<int>(7), "quiet").value(), 7);
  EXPECT_EQ(ReadAll(LogPath()), "") << "an ok result writes nothing";

  base::Status failed = ReportError(base::Status(base::Fail(kErrBusy)), "loud");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(kErrBusy));
  EXPECT_TRUE(ReportError(base::Error(kErrBusy), "loud").Is(kErrBusy));
  EXPECT_THAT(ReadAll(LogPath()), HasSubstr("scope: loud\nerror: device busy\n"));
}

TEST_F(CrashlogTest, PanicRecordHasValueAndStackTrace) {
  Init(dir_ / "config");
  ReportPanic("udp.sniffer", "");
  EXPECT_EQ(ReadAll(LogPath()), "") << "an empty panic value records nothing";

  ReportPanic("udp.sniffer", "index out of range");
  const std::string text = ReadAll(LogPath());
  // Header, the two title lines, the value, then at least one frame; one line end at the end.
  EXPECT_TRUE(Matches(text, std::string(kHeader) + R"(scope: udp\.sniffer\npanic\nindex out of range\n([^\n]+\n)+)"))
      << text;
  EXPECT_THAT(text, Not(::testing::EndsWith("\n\n")));
}

TEST_F(CrashlogTest, SecondInitKeepsTheFirstFile) {
  Init(dir_ / "first");
  Init(dir_ / "second");
  ReportError(base::Error("boom"), "main");

  EXPECT_THAT(ReadAll(dir_ / "first/exceptions.log"), HasSubstr("error: boom"));
  // The second call does not even create its folder, so the first caller alone decides where
  // records go.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "second"));
}

// The fallback lies in a folder that other users share; only a regular file of ours is used.
TEST_F(CrashlogTest, FallbackFileInTempFolderMustBeOurOwnRegularFile) {
  struct Case {
    const char* name;
    // Puts something at the fallback path before Init runs; victim is the file that must come
    // through unchanged.
    std::function<void(const std::string& fallback, const std::string& victim)> plant;
    bool used;
  };
  // A hard link to the victim is itself a regular file with the right owner, so checking type and
  // owner alone would let it pass. Opening a fifo for writing normally blocks until a reader
  // appears, so for that case it also counts that ReportError returns at all.
  const Case cases[] = {
      {"nothing planted", [](const std::string&, const std::string&) {}, true},
      {"symlink to another file",
       [](const std::string& fallback, const std::string& victim) {
         std::filesystem::create_symlink(victim, fallback);
       },
       false},
      {"hard link to another file",
       [](const std::string& fallback, const std::string& victim) {
         std::filesystem::create_hard_link(victim, fallback);
       },
       false},
      {"fifo", [](const std::string& fallback, const std::string&) { ASSERT_EQ(::mkfifo(fallback.c_str(), 0666), 0); },
       false},
  };
  // A path under a regular file cannot be created, so the primary file is unusable.
  WriteAll(dir_ / "blocker", "");
  const std::string unusable = dir_ / "blocker/config";
  const std::string fallback = dir_ / "tmp/Tolvo-exceptions.log";
  const std::string victim = dir_ / "victim.txt";
  for (const Case& c : cases) {
    // Without this, Init would keep the file chosen in the previous round.
    ResetForTest();
    // Removing a link leaves its target alone. It comes before the victim is rewritten, so each
    // round starts with a free fallback path.
    std::filesystem::remove(fallback);
    WriteAll(victim, "precious\n");
    c.plant(fallback, victim);

    Init(unusable);
    ReportError(base::Error("boom"), "main");

    EXPECT_EQ(ReadAll(victim), "precious\n") << c.name;
    // The fallback is read back just where it should have been used; reading the planted fifo
    // could block the test.
    if (c.used) {
      EXPECT_THAT(ReadAll(fallback), HasSubstr("scope: main\nerror: boom\n")) << c.name;
    }
  }
}

TEST_F(CrashlogTest, FallbackFileOwnedBySomeoneElseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string fallback = dir_ / "tmp/Tolvo-exceptions.log";
  WriteAll(fallback, "");
  // Root may write to a file whoever owns it, so permissions would not keep this one empty; the
  // log has to look at the owner itself.
  ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
  WriteAll(dir_ / "blocker", "");

  Init(dir_ / "blocker/config");
  ReportError(base::Error("boom"), "main");

  EXPECT_EQ(ReadAll(fallback), "");
}

// A stand-in back-office that keeps every crash report it receives.
class FakeBackOffice {
 public:
  // The route is registered before the service starts, so the first report already finds it.
  FakeBackOffice() {
    service_.Post("/api/exceptions/desktop", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    service_.Start();
  }

  std::string url() const { return service_.url() + "/api/exceptions/desktop"; }
  std::vector<testutil::FakeHTTPService::Received> received() const { return service_.received(); }

 private:
  testutil::FakeHTTPService service_;
};

TEST_F(CrashlogTest, ReportCarriesTheRecordAndBearerTokenOnlyWhenSet) {
  struct Case {
    std::string token;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {{"s3cret-token", "Bearer s3cret-token"}, {"", std::nullopt}};
  for (const Case& c : cases) {
    ResetForTest();
    // Built anew for each case, so the count of one report below does not include the previous
    // case.
    FakeBackOffice office;
    Init(dir_ / "config");
    SetReporter(office.url(), c.token, "desk-42");

    ReportError(base::Error("listen failed"), "startServer");
    // The report is sent in the background. Drain waits until it is done, for ten seconds at most,
    // so the requests must be read after it.
    Drain(std::chrono::seconds(10));

    const auto got = office.received();
    ASSERT_EQ(got.size(), 1u) << "token " << c.token;
    // The time has whole seconds here, unlike the header in the log file. The line end inside the
    // title arrives as the two characters of its JSON escape, hence the doubled backslash.
    EXPECT_TRUE(Matches(got[0].body,
                        R"(\{"crashed_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","detail":"","device_id":"desk-42",)"
                        R"("source":"process","title":"scope: startServer\\nerror: listen failed"\})"))
        << got[0].body;
    EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
    // Compared as an optional: without a token the header must be absent, not present and empty.
    EXPECT_EQ(got[0].Header("Authorization"), c.authorization);
    // An empty string is found in any text, so this check makes sense just for the case with a
    // token.
    if (!c.token.empty()) {
      EXPECT_THAT(ReadAll(LogPath()), Not(HasSubstr(c.token)));
    }
  }
}

TEST_F(CrashlogTest, EmptyAddressSendsNothing) {
  SetReporter("", "s3cret-token", "desk-42");
  ReportError(base::Error("boom"), "main");
  EXPECT_EQ(ReportsInFlight(), 0);
  Drain(std::chrono::hours(1));  // returns at once: nothing is in flight
}

TEST_F(CrashlogTest, PanickingTaskIsReportedUnderItsNameAndLaterTasksRun) {
  struct Case {
    const char* task;
    std::function<void()> fn;
    const char* value;
  };
  // The text comes from what() when a standard exception is thrown; anything else, such as the 42,
  // is recorded as "unknown exception".
  const Case cases[] = {
      {"albumScan", [] { throw std::runtime_error("album vanished"); }, "album vanished"},
      {"face.index.worker", [] { throw 42; }, "unknown exception"},
  };
  Init(dir_ / "config");
  for (const Case& c : cases) {
    StartTask(c.task, c.fn);
    std::promise<void> ran;
    // The task holds ran by reference, so the wait has to come before the end of this round. That
    // it runs at all shows the throwing task did not end the process.
    StartTask("after", [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.task;
    // The record is written on the task's own thread, perhaps after the second task has finished,
    // so the file is polled.
    EXPECT_TRUE(WaitForText(LogPath(), std::string("scope: ") + c.task + "\npanic\n" + c.value + "\n")) << c.task;
  }
}

// A listener that completes connections and never answers: a back-office that hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads it back. No accept
    // is needed: the kernel completes connections from the listen queue, and the client then waits
    // for an answer that never comes.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/exceptions/desktop"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using CrashlogDeathTest = CrashlogTest;

// GoogleTest runs suites whose names end in DeathTest before the others, because starting a child
// process is best done before other tests leave threads running.
TEST_F(CrashlogDeathTest, FatalSignalAppendsRecordAndEndsTheProcess) {
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT}) {
    // A folder for each signal keeps the file at exactly one record, so the whole text can be
    // compared.
    const std::string config = dir_ / ("sig" + std::to_string(sig));
    // The block runs in a child process, so its Init leaves this process alone, and the file is
    // read after the child has ended. The child must die of the signal itself; a handler that
    // called exit would fail here. The header holds fixed words where other records have a time.
    EXPECT_EXIT(
        {
          Init(config);
          InstallFatalSignalHandler();
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), "fatal signal " + std::to_string(sig))
        << sig;
    EXPECT_EQ(ReadAll(config + "/exceptions.log"),
              "\n========== fatal signal ==========\nscope: main\nfatal signal " + std::to_string(sig) + "\n");
  }
}

// The main thread's outermost function: an exception leaving it ends the process.
void RunMain(const std::function<void()>& body) noexcept { CatchPanic("main", body); }

TEST_F(CrashlogDeathTest, CatchPanicReportsThenEndsTheProcessDespiteAHangingBackOffice) {
  // Lives in the parent, so the child can connect to it for as long as it likes. The child must
  // still end, and the record must be in the file although the report was never answered.
  SilentListener office;
  EXPECT_DEATH(
      {
        Init(dir_ / "config");
        SetReporter(office.url(), "s3cret-token", "desk-42");
        RunMain([] { throw std::runtime_error("boom"); });
      },
      "scope: main");
  EXPECT_THAT(ReadAll(LogPath()), HasSubstr("scope: main\npanic\nboom\n"));
}

// The body must run and return normally, and the log must gain no record.
TEST_F(CrashlogTest, CatchPanicWithoutAPanicDoesNothing) {
  Init(dir_ / "config");
  bool ran = false;
  CatchPanic("main", [&ran] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(ReadAll(LogPath()), "");
}

}  // namespace
}  // namespace tolvo::crashlog
