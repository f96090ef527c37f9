// Album folders that stay in use, for real: a mount inside an album folder makes its removal
// fail with EBUSY (a lock error, retried), a read-only bind mount with EROFS (not retried).
// The program enters a mount namespace of its own before any thread starts, so its mounts
// are private to it; without root (or without namespaces) every test is skipped.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "app/albums/management.h"
#include "app/core/bindings.h"
#include "app/core/fakes.h"
#include "app/seams/persons.h"
#include "base/paths.h"
#include "base/strings.h"
#include "testutil/status.h"

namespace tolvo::app::albums {
namespace {

using namespace std::chrono_literals;
using core::testing::FakeShell;
using testutil::WriteAll;

// Why mounts cannot be used here, "" when they can.
const std::string& mountUnavailable() {
  // Runs once; later callers get the stored reason. The order matters: a new mount namespace
  // starts with copies of the old mounts, and those that are shared still pass new mounts on to
  // the outside, so they are made private from / downwards before a test mounts anything.
  static const std::string reason = [] () -> std::string {
    if (::geteuid() != 0) return "needs root to mount inside album folders";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot enter a mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    return "";
  }();
  return reason;
}
// Before main, while the program has one thread (a mount namespace cannot be entered later).
[[maybe_unused]] const bool kEntered = !mountUnavailable().empty() || true;

class RecordingPersons : public seams::GlobalPersons {
 public:
  // Notes a call as "dev1:A,B" and reports success, so an empty list proves that removal never got
  // as far as the person links.
  base::Status RemoveAlbumLinksForAlbums(const std::string& deviceId, const std::vector<std::string>& names) override {
    std::lock_guard lock(mu);
    calls.push_back(deviceId + ":" + base::JoinStrings(names, ","));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class AlbumDeletionMountTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs. It therefore must not use
    // app_ or manager_, which are still null then.
    if (!mountUnavailable().empty()) GTEST_SKIP() << mountUnavailable();
    core::AppOptions options;
    // Tasks run on the calling thread, so their effects can be compared as soon as the call
    // returns.
    options.startTask = [](std::string, std::function<void()> fn) { fn(); };
    app_ = MakeApp(std::move(options));
    shell_ = std::make_shared<FakeShell>();
    app_->events().Attach(shell_);
    persons_ = std::make_shared<RecordingPersons>();
    seams::Install(std::shared_ptr<seams::GlobalPersons>(persons_));
    AlbumManagerOptions opts;
    opts.deleteRetryWait = 1ms;
    opts.drainLimit = 0ms;
    // Hears of failed tries, with attempt counted from 0. The error is noted first and the mount
    // may then be taken away, so the next try finds the folder free. mu_ is held during unmount(),
    // which therefore must not lock it.
    opts.onRemoveFailedTry = [this](const std::string&, int attempt, const base::Error& err) {
      std::lock_guard lock(mu_);
      tries_.push_back(err.message());
      if (attempt == unmountAfter_) unmount();
    };
    manager_ = InstallAlbumManagement(*app_, [](const std::string&) { return base::Status(); }, std::move(opts));
    core::RegisterAlbumOperations(bindings_);
  }
  void TearDown() override {
    // Goes first, since a folder with a mount in it cannot be deleted with the rest of the
    // library.
    unmount();
    seams::Install(std::shared_ptr<seams::AlbumManagement>());
    seams::Install(std::shared_ptr<seams::GlobalPersons>());
  }

  std::string albumDir(const std::string& name) const { return base::JoinPath(basePath(), "dev1", "Albums", name); }
  std::shared_ptr<devicectx::Ctx> phone() { return deviceMgr_->Get("dev1").value(); }
  void album(const std::string& id, const std::string& name) {
    WriteAll(albumDir(name) + "/a.jpg", "x");
    std::filesystem::create_directories(albumDir(name) + "/sub");
    ASSERT_OK(phone()->AlbumsDB->UpsertFolderWithID(id, name, albumDir(name), name, "", 0, ""));
  }
  void mountBusy(const std::string& at) {
    ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    mounted_ = at;
  }
  void mountReadOnly(const std::string& at) {
    // Without a file inside, removal would fail on the mount point itself, as busy, and not with
    // the read-only error.
    WriteAll(at + "/inside.jpg", "x");
    // A bind mount ignores the read-only flag when it is made, so a second call has to remount it.
    // mounted_ is set between the two, so the bind is still undone when the remount fails.
    ASSERT_EQ(::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted_ = at;
    ASSERT_EQ(::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }
  void unmount() {
    // The retry callback, a test and TearDown may each call this for the same mount, so a repeated
    // call must do nothing.
    if (mounted_.empty()) return;
    ::umount2(mounted_.c_str(), MNT_DETACH);
    mounted_.clear();
  }
  bool rowExists(const std::string& id) {
    auto row = phone()->AlbumsDB->GetFolderByID(id);
    // False for a failed lookup too. A row marked deleted still counts here, while ListFolders
    // leaves it out.
    return row && row->has_value();
  }
  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : shell_->Events()) {
      if (e.name == name) out.push_back(e.payload.value_or(""));
    }
    return out;
  }
  size_t tries() {
    std::lock_guard lock(mu_);
    return tries_.size();
  }

  std::unique_ptr<core::App> app_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<RecordingPersons> persons_;
  std::shared_ptr<AlbumManager> manager_;
  core::Bindings bindings_;
  std::mutex mu_;
  std::vector<std::string> tries_;
  int unmountAfter_ = -1;
  std::string mounted_;
};

TEST_F(AlbumDeletionMountTest, AFolderFreedAfterTheThirdTryIsRemovedOnALaterOne) {
  album("id-a", "A");
  mountBusy(albumDir("A") + "/sub");
  // Tries 0, 1 and 2 fail and the mount goes after the last of them. The fourth try succeeds, so
  // three failures are noted.
  unmountAfter_ = 2;
  auto n = bindings_.Call("DeleteFolderCascadeByDB", {"dev1", "A"});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(tries(), 3u);
  EXPECT_FALSE(std::filesystem::exists(albumDir("A")));
  EXPECT_TRUE(manager_->deleteTombstones().empty());
  EXPECT_TRUE(events("folderDeleteLocked").empty());
  EXPECT_FALSE(rowExists("id-a"));
}

TEST_F(AlbumDeletionMountTest, AFolderInUseBecomesATombstoneUntilItIsFree) {
  album("id-a", "A");
  const std::string busy = albumDir("A") + "/sub";
  mountBusy(busy);
  auto n = bindings_.Call("DeleteFolderCascadeByDB", {"dev1", "A"});
  ASSERT_OK(n);
  // A folder that stays in use is not an error of the call; it is only left out of the count.
  EXPECT_EQ(*n, 0);
  // A lock error uses up all twelve tries. ASSERT, because back() below must not meet an empty
  // list.
  ASSERT_EQ(tries(), 12u);
  // The first error of the removal: the mount point, not its parent left non-empty.
  const std::string err = "unlinkat " + busy + ": device or resource busy";
  EXPECT_EQ(tries_.back(), err);
  EXPECT_EQ(events("folderDeleteLocked"),
            (std::vector<std::string>{base::Marshal(base::Json{{"deviceId", "dev1"}, {"failed", {{albumDir("A"), err}}}})}));
  auto tombs = manager_->deleteTombstones();
  ASSERT_EQ(tombs.size(), 1u);
  EXPECT_EQ(tombs.begin()->second.Path, albumDir("A"));
  EXPECT_EQ(tombs.begin()->second.LastError, err);
  EXPECT_GT(tombs.begin()->second.UpdatedAt, 0);
  // Marked deleted: hidden from the lists, kept until its folder is gone.
  EXPECT_TRUE(rowExists("id-a"));
  EXPECT_TRUE(phone()->AlbumsDB->ListFolders().value().empty());
  EXPECT_TRUE(persons_->calls.empty());
  auto again = bindings_.Call("DeleteFolderCascadeByDB", {"dev1", "A"});
  // The marked row is no longer found by name, so a second deletion cannot start while the
  // tombstone waits.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "folder \"A\" not found in folders.db");

  unmount();
  manager_->retryDeleteTombstones();
  EXPECT_FALSE(std::filesystem::exists(albumDir("A")));
  EXPECT_FALSE(rowExists("id-a"));
  // The person links go only now, once the folder is really gone.
  EXPECT_EQ(persons_->calls, (std::vector<std::string>{"dev1:A"}));
  EXPECT_TRUE(manager_->deleteTombstones().empty());
}

TEST_F(AlbumDeletionMountTest, AFailureThatIsNotALockIsTriedOnce) {
  album("id-a", "A");
  mountReadOnly(albumDir("A") + "/sub");
  auto n = bindings_.Call("DeleteFolderCascadeByDB", {"dev1", "A"});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  ASSERT_EQ(tries(), 1u);
  EXPECT_EQ(tries_[0], "unlinkat " + albumDir("A") + "/sub/inside.jpg: read-only file system");
  // Without retries the outcome is still recorded: the tombstone and the event are made just as
  // for a busy folder.
  EXPECT_EQ(manager_->deleteTombstones().size(), 1u);
  EXPECT_EQ(events("folderDeleteLocked").size(), 1u);
}

TEST_F(AlbumDeletionMountTest, RemoveFolderTriesOnceAndChangesNothingOnFailure) {
  album("id-a", "A");
  const std::string busy = albumDir("A") + "/sub";
  mountBusy(busy);
  auto r = bindings_.Call("RemoveFolder", {"dev1", "A"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "remove folder dir: unlinkat " + busy + ": device or resource busy");
  // Unlike the cascade, which returns a count of 0, this call passes the failure on as an error,
  // keeps the row in the lists and writes no tombstone.
  EXPECT_TRUE(rowExists("id-a"));
  EXPECT_EQ(phone()->AlbumsDB->ListFolders().value().size(), 1u);
  EXPECT_TRUE(manager_->deleteTombstones().empty());
  EXPECT_TRUE(persons_->calls.empty());
}

}  // namespace
}  // namespace tolvo::app::albums
