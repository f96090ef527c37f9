/*
 * Checks that shutdown work happens once, however often and from whichever thread it is asked for.
 * Hooks write into a call log or a file and the test compares the whole sequence, so a repeated or
 * swapped step fails just as a missing one does. The signal tests raise real signals in their own
 * process, which a watcher must be there to catch. The last test ends its process, so it runs in a
 * child.
 */
#include "app/shell/shutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testutil/call_log.h"
#include "testutil/tempdir.h"

namespace tolvo::app::shell {
namespace {

using namespace std::chrono_literals;


// Appends a line to a file with one write, so a forked process leaves its trace behind.
void AppendLine(const std::string& path, const std::string& line) {
  // O_APPEND puts each write at the current end of the file, so successive opens add lines instead
  // of overwriting earlier ones.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

TEST(TrayQuitterTest, QuitsOnceAndWaitsEveryTime) {
  testutil::CallLog rec;
  // The injected wait only records its length, so the test sees 800 three times without spending
  // 2.4 seconds.
  TrayQuitter tray([&] { rec.Add("quit"); }, 800ms,
                   [&](std::chrono::milliseconds d) { rec.Add(std::to_string(d.count())); });
  tray.ensureTrayQuit();
  tray.ensureTrayQuit();
  tray.ensureTrayQuit();
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"quit", "800", "800", "800"}));
}

TEST(GracefulShutdownTest, RunsItsStepsOnceInOrderWhoeverCalls) {
  testutil::CallLog rec;
  base::Context serverCtx = base::Context::Background();
  std::optional<base::Context::Clock::time_point> deadline;
  const auto before = base::Context::Clock::now();
  GracefulShutdown shutdown({
      .cancelSignaling = [&] { rec.Add("cancel signaling"); },
      .ensureTrayQuit = [&] { rec.Add("quit tray"); },
      .stopServer =
          [&](const base::Context& ctx) {
            rec.Add("stop server");
            // Keeps a copy past the hook's return, because the check on Done() below is about the
            // state after the stop, not during it.
            serverCtx = ctx;
            deadline = ctx.Deadline();
          },
  });
  base::SetLogCapture(true);
  std::vector<std::thread> callers;
  // Eight threads race through the call operator and a ninth call follows through run(), yet each
  // step may be logged just once.
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { shutdown(); });
  for (auto& t : callers) t.join();
  shutdown.run();
  std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);

  EXPECT_TRUE(shutdown.started());
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"cancel signaling", "quit tray", "stop server"}));
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GT(*deadline, before);
  EXPECT_LE(*deadline, base::Context::Clock::now() + 5s);
  EXPECT_TRUE(serverCtx.Done()) << "the server's context is released once the stop returns";
  // Equal first and last positions rule out a second log line, but they also match when both are
  // npos; the next check proves the line is there.
  EXPECT_EQ(log.find(kShutdownLogLine), log.rfind(kShutdownLogLine));
  EXPECT_NE(log.find("Tolvo Desktop: Signal received, running graceful shutdown...\n"), std::string::npos);
}

TEST(GracefulShutdownTest, MissingHooksAreSkipped) {
  GracefulShutdown shutdown({});
  shutdown.run();
  EXPECT_TRUE(shutdown.started());
}

TEST(InterruptWatcherTest, HandsTheFirstSignalOverAndRestoresTheDispositionOnStop) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  std::promise<void> fired;
  int calls = 0;
  auto watcher = InterruptWatcher::Start([&] {
    ++calls;
    fired.set_value();
  });
  ASSERT_TRUE(watcher) << watcher.error().message();
  EXPECT_FALSE(InterruptWatcher::Start([] {})) << "only one watcher listens at a time";

  ASSERT_EQ(::raise(SIGTERM), 0);  // would end the test program without the watcher
  ASSERT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(::raise(SIGINT), 0);  // dropped: the watcher takes one signal only
  (*watcher)->Stop();
  EXPECT_EQ(calls, 1);

  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  auto again = InterruptWatcher::Start([] {});
  EXPECT_TRUE(again) << "a stopped watcher makes room for the next";
}

TEST(InterruptWatcherTest, StopBeforeAnySignalEndsTheTaskQuietly) {
  bool called = false;
  auto watcher = InterruptWatcher::Start([&] { called = true; });
  ASSERT_TRUE(watcher);
  // Destroys the watcher with no call to Stop(); the next Start can succeed only if destruction
  // freed the single slot.
  watcher->reset();
  auto next = InterruptWatcher::Start([] {});
  ASSERT_TRUE(next);
  next->reset();
  EXPECT_FALSE(called);
}

// Two interrupts in a row, and a third while the shutdown runs: the steps run once and the
// process ends with code 0.
TEST(InterruptWatcherDeathTest, TwoInterruptsRunTheShutdownOnceAndEndTheProcessWithZero) {
  testutil::TempDir dir;
  const std::string trace = dir / "trace";
  EXPECT_EXIT(
      {
        GracefulShutdown shutdown({
            .cancelSignaling =
                [&] {
                  // Written before the SIGINT is sent, so that signal arrives while the first step
                  // is still running.
                  AppendLine(trace, "cancel signaling");
                  ::kill(::getpid(), SIGINT);
                },
            .ensureTrayQuit = [&] { AppendLine(trace, "quit tray"); },
            .stopServer = [&](const base::Context&) { AppendLine(trace, "stop server"); },
        });
        auto watcher = InterruptWatcher::Start([&] {
          // run() has to return before endProcess, or the later steps would be missing from the
          // trace.
          shutdown.run();
          endProcess(0);
        });
        if (!watcher) std::_Exit(3);
        ::raise(SIGINT);
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(0), "running graceful shutdown");
  EXPECT_EQ(testutil::ReadAll(trace), "cancel signaling\nquit tray\nstop server\n");
}

}  // namespace
}  // namespace tolvo::app::shell
