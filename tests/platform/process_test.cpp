/*
 * Runs real programs through RunProcess, StartDetached and OpenFolder and checks what the caller
 * gets back: exit code or signal, kept output, time-out and cancel flags, start errors. Scripts
 * report facts through stdout or through files in a temporary folder, and the tests then poll
 * /proc with Eventually to learn what became of processes they have no handle on. MustRun serves
 * the cases where the start should succeed; RunProcess is called directly where an error is
 * expected or where the test has to put its own stdin back before checking.
 */
#include "base/strings.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/env_guard.h"
#include "testutil/tempdir.h"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits (up to a generous bound) for cond; the bound only keeps a broken build from hanging.
template <typename F>
bool Eventually(F cond) {
  // 1000 tries with 10 ms sleeps give a bound of about 10 seconds, plus the time cond itself
  // takes.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more try, so that a change during the last sleep still counts.
  return cond();
}

// "R", "S", "Z"... of a process, or nullopt when there is no such process.
std::optional<char> ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A missing /proc entry leaves the stream in a failed state, so getline fails and the process
  // counts as gone.
  if (!std::getline(in, line)) return std::nullopt;
  // The line reads like "12 (name) S 1 ...", and the name may itself hold spaces or brackets, so
  // only the last ')' is a sure mark. The state letter comes two characters after it, past one
  // space.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Gone, or a zombie left for init to collect: either way it no longer runs.
bool IsDead(pid_t pid) {
  auto st = ProcState(pid);
  return !st || *st == 'Z';
}

// The final newline shows that the script's echo has finished its line. The shell creates the file
// before echo writes, so a poller can meet it empty; that gives nullopt and the poller tries
// again. Text that is no number makes stol throw.
std::optional<pid_t> ReadPid(const std::string& path) {
  std::string text = testutil::ReadAll(path);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// A failed start marks the test as failed but does not stop it: gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with a default ProcessResult.
ProcessResult MustRun(const std::vector<std::string>& argv, const ProcessOptions& opts = {}) {
  auto res = RunProcess(argv, opts);
  EXPECT_TRUE(res.has_value()) << res.error().message();
  return res ? *res : ProcessResult{};
}

// Death by a signal gives exitCode -1 and the signal in termSignal; a normal exit gives termSignal
// 0. In the last case the shell sends SIGTERM to itself through $$.
TEST(RunProcessTest, ReportsExitCodeOrSignal) {
  struct Case {
    std::string script;
    int exitCode;
    int termSignal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = MustRun({"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.termSignal, c.termSignal);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.canceled);
  }
}

TEST(RunProcessTest, CollectsStderrAndStdoutWhenAsked) {
  const std::vector<std::string> argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 1"};
  ProcessOptions opts;
  opts.captureStdout = true;
  ProcessResult captured = MustRun(argv, opts);
  EXPECT_EQ(captured.out, "out\n");
  EXPECT_EQ(captured.err, "err\n");
  EXPECT_EQ(captured.exitCode, 1);

  // With default options stderr is still kept, while stdout is dropped and out stays empty.
  ProcessResult plain = MustRun(argv);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "err\n");
}

TEST(RunProcessTest, KeepsOnlyTheLimitAndDrainsTheRest) {
  ProcessOptions opts;
  // The script writes 1048576 bytes to stderr, of which 1024 are kept, and 17 bytes to stdout (16
  // characters and a newline), of which 10 are kept.
  opts.stderrLimit = 1024;
  opts.stdoutLimit = 10;
  opts.captureStdout = true;
  // Turns a child stuck on a full pipe into a failed timedOut check instead of a hanging test.
  opts.timeout = 60s;
  ProcessResult r = MustRun({"/bin/sh", "-c", "head -c 1048576 /dev/zero >&2; echo 0123456789abcdef"}, opts);
  EXPECT_FALSE(r.timedOut);
  // A writer we stopped reading from would have died of SIGPIPE or blocked; it ran to the end.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.size(), 1024u);
  EXPECT_EQ(r.out, "0123456789");
}

TEST(RunProcessTest, StderrSinkGetsEveryByteAndTheResultKeepsNone) {
  size_t seen = 0;
  std::string head;
  ProcessOptions opts;
  opts.stderrLimit = 16;
  // Chunk borders are arbitrary, so head collects its five bytes over as many calls as that takes.
  // The callback writes plain locals that are read after MustRun returns, so no call may come
  // later than that.
  opts.onStderr = [&](std::string_view chunk) {
    if (head.size() < 5) head.append(chunk.substr(0, 5 - head.size()));
    seen += chunk.size();
  };
  ProcessResult r = MustRun({"/bin/sh", "-c", "printf 'start' >&2; head -c 1048576 /dev/zero >&2"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(seen, 5u + 1048576u) << "the limit bounds what is kept, not what the sink sees";
  EXPECT_EQ(head, "start");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcessTest, ChildCanStayInOurProcessGroup) {
  // Field 5 of the stat line is the process group. Cutting at spaces works because the shell's
  // name, in field 2, contains none.
  const std::string cmd = "cut -d' ' -f5 /proc/$$/stat";
  ProcessOptions own;
  own.captureStdout = true;
  ProcessOptions ours = own;
  // own keeps the default, which puts the child in a new group; only ours turns that off.
  ours.ownProcessGroup = false;
  const std::string ourGroup = std::to_string(::getpgrp());
  EXPECT_EQ(base::TrimSpace(MustRun({"/bin/sh", "-c", cmd}, ours).out), ourGroup);
  EXPECT_NE(base::TrimSpace(MustRun({"/bin/sh", "-c", cmd}, own).out), ourGroup);

  // A time-out then ends the child alone.
  ours.captureStdout = false;
  ours.timeout = 200ms;
  // Here the child shares the group of the test process. A kill sent to the group would end the
  // test as well, so getting a result at all shows that the child alone was hit.
  ProcessResult r = MustRun({"sleep", "30"}, ours);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
}

TEST(RunProcessTest, ReadsLargeStdoutAndStderrTogether) {
  // Each order stalls a reader that waits for one stream's end before reading the other.
  const std::vector<std::string> scripts = {
      "head -c 4194304 /dev/zero >&2; head -c 4194304 /dev/zero",
      "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    ProcessOptions opts;
    opts.captureStdout = true;
    // Raised above the 4 MiB written, so that the full size can be compared. That amount is far
    // more than a pipe buffers, so the writer blocks unless both streams are read as they fill.
    opts.stderrLimit = 8 << 20;
    opts.timeout = 60s;
    ProcessResult r = MustRun({"/bin/sh", "-c", script}, opts);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.size(), 4194304u);
    EXPECT_EQ(r.err.size(), 4194304u);
  }
}

TEST(RunProcessTest, StdinIsDevNull) {
  // Our own stdin is a pipe that never ends: a child that inherited it would wait forever.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Copy of the real stdin, needed to put descriptor 0 back after the run.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[0], 0), 0);
  ProcessOptions opts;
  opts.captureStdout = true;
  opts.timeout = 30s;
  // Nothing between the dup2 above and the restore below may leave the test early, or later tests
  // would run with the pipe as stdin. So the result is only stored here and is checked after the
  // clean-up.
  auto res = RunProcess({"cat"}, opts);
  ::dup2(saved, 0);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_FALSE(res->timedOut);
  EXPECT_EQ(res->exitCode, 0);
  EXPECT_EQ(res->out, "");
}

TEST(RunProcessTest, TimeoutKillsTheChild) {
  ProcessOptions opts;
  opts.timeout = 200ms;
  ProcessResult r = MustRun({"sleep", "30"}, opts);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.termSignal, SIGKILL);
}

TEST(RunProcessTest, TimeoutKillsGrandchildrenHoldingThePipes) {
  testutil::TempDir dir;
  std::string pidfile = dir / "pid";
  ProcessOptions opts;
  // Has to leave the shell enough time to write the pid file before the kill.
  opts.timeout = 1s;
  // With sh -c, the argument after the script becomes $0, so the path reaches the script without
  // quoting. $! is the pid of the background sleep, which inherits the stderr pipe and could hold
  // it open for 30 seconds if only the shell were killed.
  ProcessResult r = MustRun({"/bin/sh", "-c", "sleep 30 & echo $! > \"$0\"; sleep 30", pidfile}, opts);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  auto grandchild = ReadPid(pidfile);
  ASSERT_TRUE(grandchild.has_value());
  // Polled because the grandchild is not ours to wait for: its death and its collection happen at
  // some time after the kill.
  EXPECT_TRUE(Eventually([&] { return IsDead(*grandchild); }));
}

TEST(RunProcessTest, CancelKillsTheWholeGroup) {
  testutil::TempDir dir;
  std::string pidfile = dir / "pid";
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling before the pid is on disk could leave no grandchild to check. If the wait runs
    // out, cancel is called all the same, so RunProcess is not left to its 60 second time-out.
    Eventually([&] { return ReadPid(pidfile).has_value(); });
    cancel();
  });
  ProcessOptions opts;
  opts.ctx = &ctx;
  opts.timeout = 60s;
  ProcessResult r = MustRun({"/bin/sh", "-c", "sleep 30 & echo $! > \"$0\"; sleep 30", pidfile}, opts);
  // The thread uses ctx's cancel and pidfile by way of this scope, and destroying a joinable
  // std::thread ends the program, so the join comes before the assertions that may return.
  canceller.join();
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  auto grandchild = ReadPid(pidfile);
  ASSERT_TRUE(grandchild.has_value());
  EXPECT_TRUE(Eventually([&] { return IsDead(*grandchild); }));
}

TEST(RunProcessTest, HelpersLeftBehindDoNotHoldUsUp) {
  testutil::TempDir dir;
  std::string pidfile = dir / "pid";
  ProcessOptions opts;
  opts.captureStdout = true;
  // The background sleep inherits the output pipes and outlives the shell, so end-of-file on them
  // cannot be the sign that the command is done. The text written before the shell's exit must
  // still arrive.
  ProcessResult r = MustRun({"/bin/sh", "-c", "sleep 30 & echo $! > \"$0\"; echo done", pidfile}, opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "done\n");
  auto helper = ReadPid(pidfile);
  // Guards the kill below, which needs a real pid. The test ends the sleep itself so that it does
  // not linger for its 30 seconds.
  ASSERT_TRUE(helper.has_value());
  ::kill(*helper, SIGKILL);
}

TEST(RunProcessTest, DoneContextStartsNothing) {
  testutil::TempDir dir;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the run, so no child should exist: exitCode is -1 as after a kill, and the
  // missing file "ran" proves that the script never began.
  cancel();
  ProcessOptions opts;
  opts.ctx = &ctx;
  ProcessResult r = MustRun({"/bin/sh", "-c", "touch \"$0\"", dir / "ran"}, opts);
  EXPECT_TRUE(r.canceled);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(RunProcessTest, StartFailuresUseGoTexts) {
  testutil::TempDir dir;
  std::string plain = dir / "not-executable";
  testutil::WriteAll(plain, "#!/bin/sh\n");
  // The file exists but has no execute bit, which gives "permission denied", even for root, rather
  // than "no such file".
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string want;
  };
  // A program that cannot be started is named as given in argv[0], also when it was looked up by
  // bare name. A bad working folder is reported as a chdir error instead, and an empty argv has
  // its own text.
  const std::vector<Case> cases = {
      {{"/nonexistent/prog"}, "", "fork/exec /nonexistent/prog: no such file or directory"},
      {{"tolvo-no-such-program", "x"}, "", "fork/exec tolvo-no-such-program: no such file or directory"},
      {{plain}, "", "fork/exec " + plain + ": permission denied"},
      {{"/bin/true"}, dir / "missing", "chdir " + (dir / "missing") + ": no such file or directory"},
      {{}, "", "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ProcessOptions opts;
    opts.cwd = c.cwd;
    auto res = RunProcess(c.argv, opts);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.want);
  }
}

TEST(RunProcessTest, PassesArgumentsLiterally) {
  testutil::TempDir dir;
  std::string marker = dir / "touched";
  const std::vector<std::string> args = {"a b", "it's \"quoted\"", "$(touch " + marker + ")", "*", "; echo x", ""};
  // printf gets a backslash and an n, and repeats its format for the arguments left over: six
  // arguments give six lines, "a b" becoming [a b] and the empty one [].
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.captureStdout = true;
  ProcessResult r = MustRun(argv, opts);
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.out, want);
  // The file would exist if a shell had expanded the $(touch ...) argument.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProcessTest, RunsInTheGivenFolder) {
  testutil::TempDir dir;
  ProcessOptions opts;
  opts.captureStdout = true;
  opts.cwd = dir.path();
  ProcessResult r = MustRun({"/bin/pwd", "-P"}, opts);
  // pwd -P prints the path with symbolic links resolved, so the expected path is resolved too.
  EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n");
}

TEST(StartDetachedTest, RunsInOwnSessionAndIsReaped) {
  testutil::TempDir dir;
  // The script writes "ids.tmp" and renames it. A rename is atomic, so once the file exists it
  // holds the complete line.
  std::string out = dir / "ids";
  // The child reports its pid and session id, then exits at once.
  ASSERT_TRUE(StartDetached({"/bin/sh", "-c",
                             "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out})
                  .has_value());
  ASSERT_TRUE(Eventually([&] { return fs::exists(out); }));
  std::ifstream in(out);
  pid_t pid = 0;
  pid_t sid = 0;
  in >> pid >> sid;
  EXPECT_GT(pid, 0);
  // A process whose session id equals its own pid leads that session, so it did not stay in ours.
  EXPECT_EQ(sid, pid);
  // Reaped by us: a zombie would keep its /proc entry.
  EXPECT_TRUE(Eventually([&] { return !ProcState(pid).has_value(); }));
}

TEST(StartDetachedTest, ReportsStartFailure) {
  // Although nobody waits for a detached program, a failed start still reaches the caller.
  auto st = StartDetached({"/nonexistent/installer"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "fork/exec /nonexistent/installer: no such file or directory");
}

TEST(OpenFolderTest, RunsXdgOpenWithThePath) {
  testutil::TempDir dir;
  std::string tool = dir / "bin/xdg-open";
  testutil::WriteAll(tool, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  // The temporary folder comes first, so this script is found before an installed xdg-open. The
  // system folders stay in PATH because the script needs mv.
  testutil::EnvGuard path("PATH", dir / "bin" + ":/usr/bin:/bin");
  // The space shows that the path arrives as one argument. The folder is not created, so the call
  // succeeds without it.
  std::string folder = dir / "My Photos";
  ASSERT_TRUE(OpenFolder(folder).has_value());
  ASSERT_TRUE(Eventually([&] { return fs::exists(tool + ".out"); }));
  EXPECT_EQ(testutil::ReadAll(tool + ".out"), folder);
}

TEST(OpenFolderTest, FailsWithoutXdgOpen) {
  testutil::TempDir dir;
  // PATH holds nothing but an empty folder, so an installed xdg-open cannot be found.
  testutil::EnvGuard path("PATH", dir.path());
  auto st = OpenFolder(dir.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open folder: xdg-open not found");
}

}  // namespace
}  // namespace tolvo::platform
