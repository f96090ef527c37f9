/*
 * Tests getDiskSpace() against a direct statvfs() reading of the same volume. A path need not
 * exist: the figures are those of the nearest folder above it that does, and a relative path is
 * first taken from the working directory.
 */
#include "app/core/disk.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "testutil/tempdir.h"

namespace tolvo::app::core {
namespace {

// Blocks are counted in units of f_frsize, and widening before the product keeps a narrow block
// count from overflowing. EXPECT is used because ASSERT cannot return from a function that has a
// result.
DiskSpace statOf(const std::string& path) {
  struct statvfs fs {};
  EXPECT_EQ(::statvfs(path.c_str(), &fs), 0);
  uint64_t total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  uint64_t free = static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
  return {total, total - free, free};
}

TEST(GetDiskSpaceTest, MeasuresTheVolumeOfAnExistingFolder) {
  testutil::TempDir dir;
  auto d = getDiskSpace(dir.path());
  ASSERT_TRUE(d);
  DiskSpace want = statOf(dir.path());
  // Only the total is compared with the second reading. Other programs may write between the two
  // calls, so used and free are checked by their sum.
  EXPECT_EQ(d->total, want.total);
  EXPECT_GT(d->total, 0u);
  EXPECT_EQ(d->used + d->free, d->total);
}

// A new phone's folder does not exist until its first upload; its gauges show all the same.
TEST(GetDiskSpaceTest, AMissingFolderIsMeasuredAtItsNearestExistingAncestor) {
  testutil::TempDir dir;
  auto d = getDiskSpace(dir / "library/new-phone/Albums");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->total, statOf(dir.path()).total);

  // Below a file, too.
  testutil::WriteAll(dir / "file", "x");
  // Looking up a path below a plain file fails with ENOTDIR, not ENOENT, and the walk upwards has
  // to go on in that case too.
  EXPECT_TRUE(getDiskSpace(dir / "file/below"));
}

TEST(GetDiskSpaceTest, ARelativePathIsMadeAbsolute) {
  auto d = getDiskSpace("no-such-folder-here/x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->total, statOf(std::filesystem::current_path().string()).total);
}

}  // namespace
}  // namespace tolvo::app::core
