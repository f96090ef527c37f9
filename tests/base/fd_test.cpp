#include "base/fd.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesOnceWhateverWayOwnershipEnds) {
  int a = OpenNull();
  int b = OpenNull();
  int kept = -1;
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), a);
    UniqueFd second(b);
    second = std::move(moved);  // b is closed, a changes hands
    EXPECT_FALSE(IsOpen(b));
    EXPECT_EQ(second.get(), a);
    UniqueFd released(OpenNull());
    kept = released.release();
    EXPECT_EQ(released.get(), -1);
  }
  EXPECT_FALSE(IsOpen(a)) << "closed when its last owner ended";
  EXPECT_TRUE(IsOpen(kept)) << "a released descriptor is the caller's";
  ::close(kept);
}

TEST(UniqueFdTest, CloseReportsItsOutcomeAndResetLeavesErrnoAlone) {
  UniqueFd fd(OpenNull());
  const int raw = fd.get();
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(fd.close(), 0) << "nothing left to close";

  // A descriptor closed behind its owner's back (nothing is opened in between, so its
  // number is not taken again): close reports the failure, reset keeps it out of errno.
  UniqueFd stale(raw);
  EXPECT_EQ(stale.close(), EBADF);
  UniqueFd staleAgain(raw);
  errno = ENOENT;  // what a failed call left for its caller to read
  staleAgain.reset();
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tolvo::base
