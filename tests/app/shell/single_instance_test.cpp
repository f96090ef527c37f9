#include "app/shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testutil/tempdir.h"

namespace tolvo::app::shell {
namespace {

constexpr const char* kId = "0d6f7f0e-test-single-instance";

// A private folder for the lock and socket of one test.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // Runs the helper as a later start of the program, from folder cwd.
  platform::ProcessResult secondStart(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv = {TOLVO_SHELL_HELPER, "second", kId, dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessOptions opts;
    opts.captureStdout = true;
    opts.cwd = cwd;
    auto r = platform::RunProcess(argv, opts);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::ProcessResult{};
  }

  testutil::TempDir tmp_{"single-instance"};
  std::string dir_ = tmp_.path();
};

// Collects the starts handed to a lock.
struct Starts {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondInstanceData> got;

  SingleInstanceLock::Handler Handler() {
    return [this](const SecondInstanceData& d) {
      std::lock_guard lock(mu);
      got.push_back(d);
      cv.notify_all();
    };
  }
  std::vector<SecondInstanceData> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.size() >= n; });
    return got;
  }
};

TEST_F(SingleInstanceTest, SecondProcessHandsOverItsArgumentsAndEnds) {
  auto lock = SingleInstanceLock::Claim(kId, {}, dir_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_NE(*lock, nullptr);
  EXPECT_EQ((*lock)->LockPath(), dir_ + "/" + kId + ".lock");
  EXPECT_EQ((*lock)->SocketPath(), dir_ + "/" + kId + ".sock");
  Starts starts;
  (*lock)->SetHandler(starts.Handler());

  auto r = secondStart({"--child", "a b"}, dir_);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "handed-over\n");
  auto got = starts.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"--child", "a b"}));
  EXPECT_EQ(got[0].workingDirectory, dir_);
}

TEST_F(SingleInstanceTest, StartsBeforeAHandlerIsSetAreHandedToItLater) {
  auto lock = SingleInstanceLock::Claim(kId, {}, dir_);
  ASSERT_TRUE(lock.has_value() && *lock);
  EXPECT_EQ(secondStart({"first"}).exitCode, 0);
  EXPECT_EQ(secondStart({"second"}).exitCode, 0);
  Starts starts;
  (*lock)->SetHandler(starts.Handler());
  auto got = starts.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"first"});
  EXPECT_EQ(got[1].args, std::vector<std::string>{"second"});
}

TEST_F(SingleInstanceTest, TheLockIsFreeOnceItsHolderHasEnded) {
  // A process that claims and ends leaves the id free.
  auto r = secondStart({});
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_EQ(r.out, "primary\n");

  // So does a lock released in this process; a stale socket file is no obstacle.
  {
    auto lock = SingleInstanceLock::Claim(kId, {}, dir_);
    ASSERT_TRUE(lock.has_value() && *lock);
  }
  std::string sock = dir_ + "/" + kId + ".sock";
  ASSERT_FALSE(std::filesystem::exists(sock));
  { std::FILE* f = std::fopen(sock.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  auto lock = SingleInstanceLock::Claim(kId, {}, dir_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_NE(*lock, nullptr);
  Starts starts;
  (*lock)->SetHandler(starts.Handler());
  EXPECT_EQ(secondStart({"x"}).exitCode, 0);
  EXPECT_EQ(starts.WaitFor(1).size(), 1u);
}

TEST_F(SingleInstanceTest, AStartByAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto lock = SingleInstanceLock::Claim(kId, {}, dir_);
  ASSERT_TRUE(lock.has_value() && *lock);
  Starts starts;
  (*lock)->SetHandler(starts.Handler());
  // Let the other user reach the socket, so that only the peer check stands in its way.
  ::chmod(dir_.c_str(), 0755);
  ::chmod((*lock)->SocketPath().c_str(), 0666);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (*lock)->SocketPath().c_str(), sizeof(addr.sun_path) - 1);
  const char msg[] = "{\"args\":[\"intruder\"],\"workingDirectory\":\"/\"}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls here: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(11);
    // A refused start may find the socket closed already.
    if (::send(fd, msg, sizeof(msg) - 1, MSG_NOSIGNAL) < 0) ::_exit(0);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::_exit(n > 0 ? 13 : 0);  // an answer would mean the start was taken
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The next start of the same user is the first the handler hears of.
  EXPECT_EQ(secondStart({"mine"}).exitCode, 0);
  auto got = starts.WaitFor(1);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"mine"});
}

TEST_F(SingleInstanceTest, AFolderThatCannotHoldTheLockIsAnError) {
  auto lock = SingleInstanceLock::Claim(kId, {}, dir_ + "/missing");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message(),
            "single instance: open lock " + dir_ + "/missing/" + kId + ".lock: no such file or directory");
}

}  // namespace
}  // namespace tolvo::app::shell
