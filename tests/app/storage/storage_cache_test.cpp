/*
 * Tests the folder walk that adds up sizes, the cache that keeps its results, and the watcher pass
 * that measures phone folders before anyone asks. The cache tests inject a scan function, and
 * where time matters a clock too, so each walk is counted and time moves by what the test adds.
 * They drive get, invalidate and forget, and read the measured flag to tell a fresh walk from a
 * stored answer. The watcher tests add a device registry kept in a temporary folder and count the
 * refresh callbacks.
 */
#include "app/storage/storage_cache.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/devices.h"
#include "testutil/tempdir.h"

namespace tolvo::app::storage {
namespace {

namespace fs = std::filesystem;
using Clock = storageSizeCache::Clock;
using testutil::WriteAll;

// ---- getFolderSize

TEST(GetFolderSizeTest, SumsFilesAndCountsLinksAsThemselves) {
  testutil::TempDir dir;
  std::string root = dir / "lib";
  WriteAll(root + "/a.jpg", std::string(100, 'a'));
  WriteAll(root + "/sub/b.mp4", std::string(250, 'b'));
  WriteAll(dir / "outside/big.bin", std::string(10000, 'x'));
  // A loop back to the root and a link to a big file elsewhere: neither is followed.
  fs::create_directory_symlink(root, root + "/sub/loop");
  fs::create_symlink(dir / "outside/big.bin", root + "/big-link");
  // A symlink's own size is the length of its target path. That length changes with the temporary
  // folder's name, so it is read back here and not written as a number.
  uint64_t links = fs::read_symlink(root + "/sub/loop").string().size() +
                   fs::read_symlink(root + "/big-link").string().size();

  FolderSize r = getFolderSize(root);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  // 100 + 250 bytes of files plus the two links. Following big-link would add 10000, and following
  // the loop would count the files again.
  EXPECT_EQ(r.bytes, 350 + links);

  // The library itself may sit behind a link.
  fs::create_directory_symlink(root, dir / "lib-link");
  EXPECT_EQ(getFolderSize(dir / "lib-link").bytes, 350 + links);
}

TEST(GetFolderSizeTest, MissingFolderIsAnError) {
  testutil::TempDir dir;
  FolderSize r = getFolderSize(dir / "nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "stat " + (dir / "nope") + ": no such file or directory");
}

// Walks a tree of 400 small files while another thread deletes it. An entry that was listed but is
// gone when its turn comes must be skipped, not turned into an error.
TEST(GetFolderSizeTest, EntriesVanishingDuringTheWalkAreNoError) {
  testutil::TempDir dir;
  std::string root = dir / "lib";
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 20; ++f) WriteAll(root + "/d" + std::to_string(d) + "/f" + std::to_string(f), "xyz");
  }
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    // Only the d* folders go and the root stays, because a missing root is an error, as the test
    // above shows.
    for (int d = 0; d < 20; ++d) fs::remove_all(root + "/d" + std::to_string(d));
    done = true;
  });
  bool sawEmpty = false;
  while (!sawEmpty) {
    // Read before the walk starts, so a true value means the whole walk ran after the last
    // removal. The loop thus ends on a walk of the emptied root, which must give 0: folders add
    // nothing of their own.
    bool finished = done.load();
    FolderSize r = getFolderSize(root);
    ASSERT_TRUE(r.ok()) << r.status.error().message();
    sawEmpty = finished && r.bytes == 0;
  }
  deleter.join();
}

// ---- the cache

// A measuring function that counts its runs and answers a settable result.
struct FakeScan {
  // Held for a whole fake run, so that calls from several threads cannot spoil the count, the list
  // or the copied result.
  std::mutex mu;
  int runs = 0;
  std::vector<std::string> folders;
  FolderSize next{10, {}};

  // The returned function points back to this object, so the fake must be declared before the
  // cache and outlive it. It reads next at each run, which lets a test change the answer between
  // two calls to get.
  storageSizeCache::ScanFn fn() {
    return [this](const std::string& folder) {
      std::lock_guard lock(mu);
      ++runs;
      folders.push_back(folder);
      return next;
    };
  }
};

// A clock that stands still until a test adds to t. The function reads t at each call, so the
// cache sees the change at once.
struct FakeClock {
  Clock::time_point t{std::chrono::hours(1)};
  storageSizeCache::NowFn fn() {
    return [this] { return t; };
  }
};

TEST(StorageSizeCacheTest, FirstGetMeasuresThenServesCache) {
  FakeScan scan;
  FakeClock clock;
  storageSizeCache cache(scan.fn(), clock.fn());
  StorageSize first = cache.get("/lib/p1");
  EXPECT_TRUE(first.measured);
  EXPECT_EQ(first.size, 10u);
  // A different answer from here on makes an unwanted second walk show in the size as well as in
  // the run count.
  scan.next.bytes = 20;
  clock.t += std::chrono::hours(5);  // a clean folder is never measured again
  StorageSize second = cache.get("/lib/p1");
  EXPECT_FALSE(second.measured);
  EXPECT_EQ(second.size, 10u);
  EXPECT_EQ(scan.runs, 1);
}

TEST(StorageSizeCacheTest, DirtyFolderRemeasuredOnlyAfterSixtySeconds) {
  FakeScan scan;
  FakeClock clock;
  storageSizeCache cache(scan.fn(), clock.fn());
  cache.get("/lib/p1");
  scan.next.bytes = 20;
  cache.invalidate("/lib/p1");

  // The limit is inclusive: after 59 seconds the old 10 is still served although the folder is
  // dirty, and at exactly 60 the new 20 is measured.
  clock.t += std::chrono::seconds(59);
  StorageSize early = cache.get("/lib/p1");
  EXPECT_FALSE(early.measured);
  EXPECT_EQ(early.size, 10u);

  clock.t += std::chrono::seconds(1);
  StorageSize late = cache.get("/lib/p1");
  EXPECT_TRUE(late.measured);
  EXPECT_EQ(late.size, 20u);
  EXPECT_EQ(scan.runs, 2);
}

TEST(StorageSizeCacheTest, InvalidateOfUnknownFolderCreatesNothing) {
  FakeScan scan;
  storageSizeCache cache(scan.fn());
  cache.invalidate("/lib/p9");
  EXPECT_FALSE(cache.has("/lib/p9"));
}

TEST(StorageSizeCacheTest, FailedRemeasureKeepsEarlierValueAndStaysDirty) {
  FakeScan scan;
  FakeClock clock;
  storageSizeCache cache(scan.fn(), clock.fn());
  cache.get("/lib/p1");
  cache.invalidate("/lib/p1");
  // The failed walk brings a partial count of 3, which must not replace the good 10.
  scan.next = FolderSize{3, base::Fail("open /lib/p1/x: permission denied")};
  clock.t += std::chrono::seconds(60);
  StorageSize failed = cache.get("/lib/p1");
  // The measured flag says that this call ran a walk, not that the walk's result was kept.
  EXPECT_TRUE(failed.measured);
  EXPECT_TRUE(failed.ok()) << "the earlier good measurement stays";
  EXPECT_EQ(failed.size, 10u);

  // Still dirty: tried again after the next pause, without another invalidate.
  scan.next = FolderSize{30, {}};
  clock.t += std::chrono::seconds(60);
  EXPECT_EQ(cache.get("/lib/p1").size, 30u);
  EXPECT_EQ(scan.runs, 3);
}

// With no earlier good value to fall back on, get hands out the partial count 7 together with the
// scan's error.
TEST(StorageSizeCacheTest, FailedFirstMeasureIsStoredWithItsError) {
  FakeScan scan;
  scan.next = FolderSize{7, base::Fail("boom")};
  storageSizeCache cache(scan.fn());
  StorageSize r = cache.get("/lib/p1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "boom");
  EXPECT_EQ(r.size, 7u);
}

TEST(StorageSizeCacheTest, WaysOfWritingOneFolderShareAnEntry) {
  FakeScan scan;
  storageSizeCache cache(scan.fn());
  // The key is the cleaned path: a trailing slash, a dot, a double slash and a step back through x
  // all come down to /lib/p1. Without this, an invalidate under one spelling would miss an entry
  // made under another.
  for (const char* p : {"/lib/p1", "/lib/p1/", "/lib/./p1", "/lib//x/../p1"}) cache.get(p);
  EXPECT_EQ(scan.runs, 1);
  EXPECT_TRUE(cache.has("/lib/p1/."));
}

TEST(StorageSizeCacheTest, ForgetDropsTheEntry) {
  FakeScan scan;
  storageSizeCache cache(scan.fn());
  cache.get("/lib/p1");
  cache.forget("/lib/p1");
  EXPECT_FALSE(cache.has("/lib/p1"));
  // The new walk comes at once. The 60 second pause belongs to the entry, and that is gone.
  EXPECT_TRUE(cache.get("/lib/p1").measured);
}

TEST(StorageSizeCacheTest, ConcurrentFirstRequestsMakeOneWalk) {
  constexpr int kCallers = 8;
  std::atomic<int> runs{0};
  std::atomic<int> calling{0};
  // The walk lasts until every caller is on its way into get, so most of them find it running.
  storageSizeCache cache([&](const std::string&) {
    // A second walk would find all callers counted and return straight away, so a failure shows as
    // a count of 2 and not as a hang.
    ++runs;
    while (calling.load() < kCallers) std::this_thread::yield();
    return FolderSize{42, {}};
  });
  std::vector<StorageSize> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Must come before get, because the walk runs inside one caller's get and waits for all
      // eight to be counted.
      ++calling;
      results[i] = cache.get("/lib/p1");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  int measured = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.size, 42u);
    EXPECT_TRUE(r.ok());
    measured += r.measured ? 1 : 0;
  }
  // The caller that ran the walk reports it as measured; the other seven share its result with the
  // flag off.
  EXPECT_EQ(measured, 1);
}

TEST(StorageSizeCacheTest, ForgetDuringMeasurementUpdatesOnlyTheOldEntry) {
  std::atomic<bool> release{false};
  std::atomic<bool> inScan{false};
  std::atomic<int> runs{0};
  storageSizeCache cache([&](const std::string&) {
    // The first run stays inside the scan until released, so that forget falls in the middle of
    // it. Later runs answer 2 at once.
    if (++runs == 1) {
      inScan = true;
      while (!release.load()) std::this_thread::yield();
      return FolderSize{1, {}};
    }
    return FolderSize{2, {}};
  });
  std::thread first([&] { EXPECT_EQ(cache.get("/lib/p1").size, 1u); });
  while (!inScan.load()) std::this_thread::yield();
  // This has to return while the walk is still running. If forget waited for the walk, release
  // would never be set.
  cache.forget("/lib/p1");
  release = true;
  first.join();
  // The late result 1 went to the caller that was waiting for it and must not turn up under the
  // new entry.
  StorageSize fresh = cache.get("/lib/p1");
  EXPECT_TRUE(fresh.measured);
  EXPECT_EQ(fresh.size, 2u);
}

// ---- invalidateStorageSize and the watcher

TEST(InvalidateStorageSizeTest, MarksBaseAndPhoneFolders) {
  FakeScan scan;
  FakeClock clock;
  storageSizeCache cache(scan.fn(), clock.fn());
  cache.get("/lib");
  cache.get("/lib/p1");
  cache.get("/lib/p2");
  invalidateStorageSize(cache, "/lib", "p1");
  // Dirty entries are still served from the cache until the pause is over, so without this step
  // none of the three would be measured.
  clock.t += std::chrono::seconds(60);
  EXPECT_TRUE(cache.get("/lib").measured);
  EXPECT_TRUE(cache.get("/lib/p1").measured);
  EXPECT_FALSE(cache.get("/lib/p2").measured);
  EXPECT_FALSE(cache.has("/lib/p3"));
}

class StorageWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices_.loadStatus());
    devices_.RegisterOrTouch("p1", "Pixel");
    devices_.RegisterOrTouch("p2", "Galaxy");
  }

  StorageWatchHooks hooks() {
    return {[] { return std::string("/lib"); }, [this] { ++refreshes_; }};
  }

  testutil::TempDir config_;
  // Built from config_, so it must be declared after it. It is also destroyed first, while its
  // folder still exists.
  devices::Registry devices_{config_.path()};
  int refreshes_ = 0;
};

TEST_F(StorageWatchTest, PassMeasuresPhonesAndRefreshesOnce) {
  FakeScan scan;
  FakeClock clock;
  storageSizeCache cache(scan.fn(), clock.fn());
  auto ctx = base::Context::Background();
  EXPECT_TRUE(storageSizePass(ctx, cache, devices_, hooks()));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(scan.folders, (std::vector<std::string>{"/lib/p1", "/lib/p2"}));
  // The base folder is left to the first status snapshot that asks for it.
  EXPECT_FALSE(cache.has("/lib"));

  // The clock has not moved and nothing is dirty, so this pass walks nothing, returns false and
  // leaves the refresh hook alone.
  EXPECT_FALSE(storageSizePass(ctx, cache, devices_, hooks()));
  EXPECT_EQ(refreshes_, 1);

  // Once a snapshot has asked for the base folder, the watcher keeps it current too.
  cache.get("/lib");
  // An empty phone name marks the base folder alone. The four runs below are p1, p2 and /lib
  // twice; dirty phone folders would have added more.
  invalidateStorageSize(cache, "/lib", "");
  clock.t += std::chrono::seconds(60);
  EXPECT_TRUE(storageSizePass(ctx, cache, devices_, hooks()));
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(scan.folders.back(), "/lib");
  EXPECT_EQ(scan.runs, 4);
}

TEST_F(StorageWatchTest, DroppedPhoneFolderIsForgottenAfterThePass) {
  ASSERT_TRUE(devices_.Drop("p2"));
  devices_.RegisterOrTouch("p2", "Galaxy");  // a dropped phone that still talks
  FakeScan scan;
  storageSizeCache cache(scan.fn());
  storageSizePass(base::Context::Background(), cache, devices_, hooks());
  EXPECT_TRUE(cache.has("/lib/p1"));
  EXPECT_FALSE(cache.has("/lib/p2"));
  // Two runs show that p2 was measured and its entry then removed, not that the pass left it out.
  EXPECT_EQ(scan.runs, 2);
}

TEST_F(StorageWatchTest, WatcherRunsUntilItsContextEnds) {
  FakeScan scan;
  storageSizeCache cache(scan.fn());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The hook cancels the watcher's own context during the first pass. The watcher runs on this
  // thread, so without the cancel the call below would not come back.
  StorageWatchHooks h{[] { return std::string("/lib"); }, [&, c = cancel] {
                        ++refreshes_;
                        c();
                      }};
  watchStorageSizes(ctx, cache, devices_, h);
  EXPECT_EQ(refreshes_, 1);

  // A pass that starts after the end measures nothing and tells nobody.
  storageSizeCache other(scan.fn());
  EXPECT_FALSE(storageSizePass(ctx, other, devices_, h));
  EXPECT_EQ(refreshes_, 1);
}

}  // namespace
}  // namespace tolvo::app::storage
