/*
 * Checks the host-facing helpers on the machine the test runs on: folder lookup from environment
 * variables, host name, CPU count, own executable path, random data and heap tuning. The folder
 * tests are tables; a row sets its variables through a fresh EnvGuard, calls the helper and
 * compares either the folder or the exact error text. The host tests compare with what the kernel
 * or libc reports, so they hold no fixed machine values. The heap test reads allocator counters
 * for the whole process, so nothing else may map large blocks between its readings.
 */
#include "platform/platform.h"

#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/env_guard.h"

namespace tolvo::platform {
namespace {

using Env = std::optional<std::string>;  // nullopt: unset

using testutil::EnvGuard;

// One row for both folder tests. UserHomeDirTest leaves xdg unset in its rows and does not apply
// it.
struct DirCase {
  Env xdg;
  Env home;
  std::string want;  // the folder, or the error text when want_error
  bool want_error;
};

// An empty variable counts as unset, so xdg "" with home "/h" gives /h/.config. A relative
// XDG_CONFIG_HOME is an error even when HOME could serve as a fallback.
TEST(UserConfigDirTest, FollowsGoRules) {
  const std::vector<DirCase> cases = {
      {"/x/cfg", "/h", "/x/cfg", false},
      {"/x/cfg", std::nullopt, "/x/cfg", false},
      {std::nullopt, "/h", "/h/.config", false},
      {"", "/h", "/h/.config", false},
      {"rel/cfg", "/h", "path in $XDG_CONFIG_HOME is relative", true},
      {std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined", true},
      {"", "", "neither $XDG_CONFIG_HOME nor $HOME are defined", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("xdg=" + c.xdg.value_or("<unset>") + " home=" + c.home.value_or("<unset>"));
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto got = UserConfigDir();
    if (c.want_error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not read on
      // success.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(UserHomeDirTest, ReadsHome) {
  const std::vector<DirCase> cases = {
      {std::nullopt, "/home/ann", "/home/ann", false},
      {std::nullopt, std::nullopt, "$HOME is not defined", true},
      {std::nullopt, "", "$HOME is not defined", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("home=" + c.home.value_or("<unset>"));
    EnvGuard env;
    env.Set("HOME", c.home);
    auto got = UserHomeDir();
    if (c.want_error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TempDirTest, FallsBackToTmp) {
  const std::vector<std::pair<Env, std::string>> cases = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/var/scratch", "/var/scratch"},
  };
  for (const auto& [tmpdir, want] : cases) {
    EnvGuard env;
    env.Set("TMPDIR", tmpdir);
    EXPECT_EQ(TempDir(), want) << "TMPDIR=" << tmpdir.value_or("<unset>");
  }
}

TEST(HostTest, HostnameMatchesUname) {
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  auto got = Hostname();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, u.nodename);
}

TEST(HostTest, CPUCountWithinConfiguredProcessors) {
  int n = CPUCount();
  EXPECT_GE(n, 1);
  // The bound is the configured count, not the online one, so a smaller usable set still passes.
  // sysconf returns -1 when it cannot tell, which max lifts to 1.
  EXPECT_LE(n, std::max<long>(1, ::sysconf(_SC_NPROCESSORS_CONF)));
}

TEST(HostTest, ExecutablePathIsThisTest) {
  auto got = ExecutablePath();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::filesystem::path p(*got);
  EXPECT_TRUE(p.is_absolute());
  // Ties the test to the name of its binary: renaming the build target means changing this string.
  EXPECT_EQ(p.filename(), "platform_test");
  // Compares the files themselves, not the path strings, so a differently spelled path to this
  // binary still matches.
  EXPECT_TRUE(std::filesystem::equivalent(p, "/proc/self/exe"));
}

TEST(RandomTest, AlnumHasLengthAndAlphabet) {
  for (size_t n : {0u, 1u, 17u}) EXPECT_EQ(RandomAlnum(n).size(), n);
  // An even draw gives about 322 hits per character (20000 / 62), so a missing one points at the
  // generator, not at chance.
  std::string s = RandomAlnum(20000);
  ASSERT_EQ(s.size(), 20000u);
  // The unsigned char parameter matters: isalnum is undefined for negative values.
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c); }));
  // Every one of the 62 characters turns up in a sample this large.
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 62u);
}

TEST(RandomTest, BytesFillTheWholeBuffer) {
  // Zeroed first, so that bytes left unwritten show up as zeros in the tail check.
  std::vector<unsigned char> a(1 << 20, 0);
  std::vector<unsigned char> b(1 << 20, 0);
  RandomBytes(a.data(), a.size());
  RandomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  // The tail is written too, not only the first chunk.
  EXPECT_TRUE(std::any_of(a.end() - 64, a.end(), [](unsigned char c) { return c != 0; }));
  RandomBytes(nullptr, 0);
  EXPECT_NE(RandomUint64(), RandomUint64());
}

// Once a large block has been freed, a later one of a picture's size is still mapped on its
// own (and so given back when freed) rather than carved from a thread's arena.
TEST(HeapTest, LargeBlocksStayMappedAfterALargerOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces the allocator whose thresholds this checks";
#else
  // Has to run before the large free. By default glibc raises its mmap threshold to the size of a
  // freed mapped block, so releasing 8 MiB would move the 1 MiB request below onto the heap.
  KeepHeapBounded();
  auto touch = [](void* p, size_t n) {
    // The volatile writes, and the asm that takes p as input, keep the compiler from dropping a
    // malloc and free pair whose memory is otherwise unused.
    std::fill_n(static_cast<volatile char*>(p), n, 1);
    asm volatile("" : : "r"(p) : "memory");
  };
  void* larger = std::malloc(8 << 20);
  touch(larger, 8 << 20);
  std::free(larger);
  // hblkhd is the number of bytes in blocks mapped on their own. It is read after the free, so the
  // 8 MiB block is no longer part of the baseline.
  const size_t mappedBefore = ::mallinfo2().hblkhd;
  void* picture = std::malloc(1 << 20);
  touch(picture, 1 << 20);
  // At least, not exactly: the mapping also holds malloc's header and is rounded up to whole
  // pages.
  EXPECT_GE(::mallinfo2().hblkhd, mappedBefore + (1 << 20));
  std::free(picture);
  EXPECT_EQ(::mallinfo2().hblkhd, mappedBefore);
#endif
}

}  // namespace
}  // namespace tolvo::platform
