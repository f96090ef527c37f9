// Album removal over a real App, real phone contexts and registries in a temporary library:
// RemoveFolder, the cascade over the album hierarchy, the drain of running jobs, the
// tombstone file and its retry. Folders that stay in use are tested in deletion_mount_test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "app/albums/management.h"
#include "app/albums/removal.h"
#include "app/core/bindings.h"
#include "app/core/fakes.h"
#include "app/seams/persons.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "testutil/status.h"

namespace tolvo::app::albums {
namespace {

using namespace std::chrono_literals;
using core::testing::FakeShell;
using testutil::ReadAll;
using testutil::WriteAll;

// Records the person-link removals that album removal asks for.
class RecordingPersons : public seams::GlobalPersons {
 public:
  base::Status RemoveAlbumLinksForAlbums(const std::string& deviceId, const std::vector<std::string>& names) override {
    std::lock_guard lock(mu);
    calls.push_back(deviceId + ":" + base::JoinStrings(names, ","));
    return {};
  }
  // Hands over the list and empties it, so the next check sees only the calls made after this one.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class AlbumDeletionTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    core::AppOptions options;
    options.startTask = [](std::string, std::function<void()> fn) { fn(); };
    app_ = MakeApp(std::move(options));
    shell_ = std::make_shared<FakeShell>();
    app_->events().Attach(shell_);
    persons_ = std::make_shared<RecordingPersons>();
    seams::Install(std::shared_ptr<seams::GlobalPersons>(persons_));
    install();
    core::RegisterAlbumOperations(bindings_);
  }
  void TearDown() override {
    seams::Install(std::shared_ptr<seams::AlbumManagement>());
    seams::Install(std::shared_ptr<seams::GlobalPersons>());
  }
  // Kept apart from SetUp because the reload test builds a second App over the same folders and
  // needs a new manager for it, which reads the tombstone file again.
  void install() {
    AlbumManagerOptions opts;
    opts.deleteRetryWait = 1ms;
    opts.drainPoll = 5ms;
    // Bounds the wait for running jobs, which is polled every 5 ms. The test with a job that never
    // ends sits through all of it.
    opts.drainLimit = 100ms;
    manager_ = InstallAlbumManagement(*app_, [](const std::string&) { return base::Status(); }, std::move(opts));
  }

  base::Result<base::OrderedJson> call(const std::string& name, base::OrderedJson args) {
    return bindings_.Call(name, args);
  }
  std::string albumDir(const std::string& name) const { return base::JoinPath(basePath(), "dev1", "Albums", name); }
  std::string tombstoneFile() const { return base::JoinPath(configDir(), "delete_tombstones.json"); }
  std::shared_ptr<devicectx::Ctx> phone() { return deviceMgr_->Get("dev1").value(); }
  // An album folder with a file in it and its row (with the given id) in both registries.
  void album(const std::string& id, const std::string& name, const std::string& parentId = "") {
    WriteAll(albumDir(name) + "/tolvo.db.note", "x");
    // Both registries get the row, so that a removal which clears only one of them is noticed.
    for (auto* db : {phone()->AlbumsDB.get(), phone()->SemanticFoldersDB.get()}) {
      ASSERT_OK(db->UpsertFolderWithID(id, name, albumDir(name), name, parentId, 0, ""));
    }
  }
  // Writes to AlbumsDB alone and replaces the child's earlier parents there; the other registry
  // keeps the parent that album() gave.
  void link(const std::string& parentId, const std::string& childId) {
    ASSERT_OK(phone()->AlbumsDB->EnsureSingleParentByID(childId, parentId));
  }
  bool rowExists(albumsdb::DB& db, const std::string& id) {
    auto row = db.GetFolderByID(id);
    return row && row->has_value();
  }
  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : shell_->Events()) {
      if (e.name == name) out.push_back(e.payload.value_or(""));
    }
    return out;
  }

  std::unique_ptr<core::App> app_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<RecordingPersons> persons_;
  std::shared_ptr<AlbumManager> manager_;
  core::Bindings bindings_;
};

TEST(AlbumRemovalPiecesTest, LockErrors) {
  const struct {
    const char* text;
    bool lock;
  } cases[] = {
      {"remove x: The process cannot access the file because it is being used by another process.", true},
      {"Sharing Violation", true},
      {"file is USED BY ANOTHER PROCESS", true},
      {"unlinkat /a/b: device or resource busy", true},
      {"open /a/b: text file busy", true},
      {"unlinkat /a/b: read-only file system", false},
      {"unlinkat /a/b: permission denied", false},
      {"", false},
  };
  // The text of the message decides, in any letter case. The Windows wordings and the Linux texts
  // for a busy device or a busy program file count. A read-only file system or a missing
  // permission does not, because a short wait would not change it.
  for (const auto& c : cases) EXPECT_EQ(isLikelyWindowsLockError(base::Error(c.text)), c.lock) << c.text;
}

TEST(AlbumRemovalPiecesTest, KeysAndSafeTombstones) {
  // Outer blanks go and inner ones stay, so the same album written with and without padding gives
  // one key.
  EXPECT_EQ(tombstoneKey(" d ", " a b ", " /x/y "), "d|a b|/x/y");
  // An entry is accepted only when its cleaned path ends in its own device, Albums and its own
  // name: "/lib/dev1/Albums/A/../../../etc" cleans to /lib/etc and fails. A name such as "a/b"
  // fails even though the path matches it. The path is read from a file and leads to a recursive
  // removal, so both the names and the path are checked.
  const struct {
    deleteTombstone t;
    bool safe;
  } cases[] = {
      {{"dev1", "A", "/lib/dev1/Albums/A", "", 0}, true},
      {{" dev1 ", " A ", " /lib/dev1/Albums/A/ ", "", 0}, true},
      {{"dev1", "A", "/lib/dev1/Albums/A/../../../etc", "", 0}, false},
      {{"dev1", "A", "/lib/dev1/Albums/B", "", 0}, false},
      {{"dev1", "A", "/home/user", "", 0}, false},
      {{"..", "A", "/lib/../Albums/A", "", 0}, false},
      {{"dev1", "..", "/lib/dev1/Albums/..", "", 0}, false},
      {{"dev1", "a/b", "/lib/dev1/Albums/a/b", "", 0}, false},
      {{"", "A", "/lib//Albums/A", "", 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tombstoneIsSafe(c.t), c.safe) << c.t.Path;
}

TEST(AlbumRemovalPiecesTest, RemoveAllRemovesTreesLinksAndMissingPaths) {
  testutil::TempDir dir;
  WriteAll(dir / "keep/file", "kept");
  WriteAll(dir / "gone/a/b/c.jpg", "x");
  // A link to a folder outside the tree: following it would delete keep/file.
  std::filesystem::create_directory_symlink(dir / "keep", dir / "gone/a/link");
  ASSERT_OK(removeAll(dir / "gone"));
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  EXPECT_EQ(ReadAll(dir / "keep/file"), "kept") << "a link is removed, not followed";
  // A path already gone is a success, and so is a blank one in the next call, so a removal can be
  // repeated after a partial run.
  ASSERT_OK(removeAll(dir / "gone"));
  ASSERT_OK(removeAllWithRetry("  ", 3, 1ms));
  WriteAll(dir / "plain", "x");
  ASSERT_OK(removeAll(dir / "plain"));
  EXPECT_FALSE(std::filesystem::exists(dir / "plain"));
}

TEST_F(AlbumDeletionTest, CascadeRemovesDeepestFirstThenByIdAndKeepsSources) {
  // A over B and C, C over D. C's id sorts before B's, so C goes before B.
  album("id-a", "A");
  album("id-z", "B", "id-a");
  album("id-m", "C", "id-a");
  album("id-d", "D", "id-m");
  album("id-o", "Other");
  const std::string source = dir_ / "memories";
  WriteAll(source + "/photo.jpg", "keep me");
  // This file holds the path of the folder the photos came from. It goes with the album folder,
  // and the path in it must not be followed.
  WriteAll(albumDir("A") + "/.source", source);

  auto n = call("DeleteFolderCascadeByDB", {"dev1", " A "});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 4);
  // D lies two levels below A, while C and B lie one level below; the ids id-m and id-z put C
  // before B. Children go before their parents, and the persons get one call for the whole
  // cascade.
  EXPECT_EQ(persons_->taken(), (std::vector<std::string>{"dev1:D,C,B,A"}));
  for (const char* name : {"A", "B", "C", "D"}) EXPECT_FALSE(std::filesystem::exists(albumDir(name))) << name;
  EXPECT_TRUE(std::filesystem::exists(albumDir("Other")));
  EXPECT_EQ(ReadAll(source + "/photo.jpg"), "keep me") << "a memory album's source folder is never touched";
  for (const char* id : {"id-a", "id-z", "id-m", "id-d"}) {
    EXPECT_FALSE(rowExists(*phone()->AlbumsDB, id)) << id;
    EXPECT_FALSE(rowExists(*phone()->SemanticFoldersDB, id)) << id;
  }
  EXPECT_TRUE(rowExists(*phone()->AlbumsDB, "id-o"));

  // Builds one expected payload. The list opens with two events at 0 of 4, then has one for each
  // album removed, and ends with the idle state, whose counts are 0 while the folder name A stays.
  auto progress = [](bool running, int done, int total) {
    return base::Marshal(base::Json{{"deleteDeviceId", "dev1"}, {"deleteDone", done}, {"deleteFolder", "A"},
                                    {"deleteRunning", running}, {"deleteTotal", total}});
  };
  EXPECT_EQ(events("folderDeleteProgress"),
            (std::vector<std::string>{progress(true, 0, 4), progress(true, 0, 4), progress(true, 1, 4),
                                      progress(true, 2, 4), progress(true, 3, 4), progress(true, 4, 4),
                                      progress(false, 0, 0)}));
  EXPECT_TRUE(events("folderDeleteLocked").empty());
  // "refreshUI" comes last but for the job state's return to idle.
  const auto names = shell_->EventNames();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "refreshUI");
  const base::Json status = app_->GetStatus("dev1");
  EXPECT_EQ(status["deleteRunning"], false);
  EXPECT_EQ(status["deleteFolder"], "A");
  EXPECT_EQ(status["deleteTotal"], 0);
  // Every removal rewrote the file; nothing is pending.
  EXPECT_EQ(ReadAll(tombstoneFile()), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(tombstoneFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AlbumDeletionTest, SelfLinksAndCyclesAreWalkedOnce) {
  album("id-s", "Self");
  link("id-s", "id-s");
  auto one = call("DeleteFolderCascadeByDB", {"dev1", "Self"});
  ASSERT_OK(one);
  EXPECT_EQ(*one, 1);

  album("id-a", "A");
  album("id-b", "B", "id-a");
  link("id-b", "id-a");  // A -> B -> A
  // Starting at B, A is one level down and so goes first. The link from A back to B adds nothing,
  // and the count is 2.
  auto two = call("DeleteFolderCascadeByDB", {"dev1", "B"});
  ASSERT_OK(two);
  EXPECT_EQ(*two, 2);
  EXPECT_EQ(persons_->taken(), (std::vector<std::string>{"dev1:Self", "dev1:A,B"}));
}

TEST_F(AlbumDeletionTest, CascadeRefusals) {
  album("id-a", "A");
  // Names are trimmed before the checks, so a padded default is still refused. "../A" and the
  // device ".." could lead out of the album folders and are refused by their form, while Missing
  // takes a look into the registry.
  const struct {
    const char* device;
    const char* name;
    const char* error;
  } cases[] = {
      {"dev1", "  ", "folder name required"},
      {"dev1", " default ", "cannot remove default folder"},
      {"dev1", "Missing", "folder \"Missing\" not found in folders.db"},
      {"dev1", "../A", "invalid folder name \"../A\""},
      {"..", "A", "invalid device id \"..\""},
  };
  for (const auto& c : cases) {
    auto r = call("DeleteFolderCascadeByDB", {c.device, c.name});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The refusals come before anything is touched: the album is still on disk, and there is no
  // progress event and no call to the persons.
  EXPECT_TRUE(std::filesystem::exists(albumDir("A")));
  EXPECT_TRUE(events("folderDeleteProgress").empty());
  EXPECT_TRUE(persons_->taken().empty());
}

TEST_F(AlbumDeletionTest, ADefaultOnlyCascadeRemovesNothing) {
  // A hierarchy row named "default" below a chosen album is left out; with nothing left,
  // nothing happens at all.
  album("id-p", "Parent");
  // Found by the walk as a child of Parent, but its name keeps it out of the removal list, so the
  // count is 1 and the row stays.
  ASSERT_OK(phone()->AlbumsDB->UpsertFolderWithID("id-x", "default", albumDir("default"), "", "id-p", 0, ""));
  auto r = call("DeleteFolderCascadeByDB", {"dev1", "Parent"});
  ASSERT_OK(r);
  EXPECT_EQ(*r, 1);
  EXPECT_TRUE(rowExists(*phone()->AlbumsDB, "id-x"));
}

TEST_F(AlbumDeletionTest, CascadeAsksJobsToStopAndWaitsOnlySoLong) {
  album("id-a", "A");
  ASSERT_TRUE(app_->resync().beginIfIdle("dev1", "A"));  // a run that never ends by itself
  auto r = call("DeleteFolderCascadeByDB", {"dev1", "A"});
  ASSERT_OK(r);
  EXPECT_EQ(*r, 1);
  EXPECT_TRUE(app_->resync().stopRequested());
  // Still running: the cascade stopped waiting at the drain limit and removed the album all the
  // same. The album scan had not been started here and got the stop request too.
  EXPECT_TRUE(app_->resync().running());
  EXPECT_TRUE(app_->albumScan().stopRequested());
  app_->resync().end("A", {});
}

TEST_F(AlbumDeletionTest, RemoveFolderOfAMissingFolderStillRemovesRowsAndLinks) {
  album("id-a", "A");
  album("id-b", "B", "id-a");
  // A missing folder counts as removed, so rows and links that outlived it can still be cleared.
  std::filesystem::remove_all(albumDir("A"));
  ASSERT_OK(call("RemoveFolder", {"dev1", "A"}));
  EXPECT_FALSE(rowExists(*phone()->AlbumsDB, "id-a"));
  EXPECT_FALSE(rowExists(*phone()->SemanticFoldersDB, "id-a"));
  EXPECT_TRUE(rowExists(*phone()->AlbumsDB, "id-b")) << "its child only loses its parent";
  EXPECT_EQ(persons_->taken(), (std::vector<std::string>{"dev1:A"}));
  EXPECT_EQ(shell_->EventNames().back(), "refreshUI");

  ASSERT_OK(call("RemoveFolder", {"dev1", "B"}));
  EXPECT_FALSE(std::filesystem::exists(albumDir("B")));

  auto def = call("RemoveFolder", {"dev1", "default"});
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().message(), "cannot remove default folder");
  // Joined to the Albums path, ".." would name the phone's whole folder.
  auto unsafe = call("RemoveFolder", {"dev1", ".."});
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "invalid folder name \"..\"");
  EXPECT_TRUE(std::filesystem::exists(base::JoinPath(basePath(), "dev1", "Albums")));
}

TEST_F(AlbumDeletionTest, TombstonesAreReloadedAndRetried) {
  album("id-t", "T");
  // Brings the row to the state a failed cascade leaves: hidden from the lists but kept until the
  // folder is gone.
  ASSERT_OK(phone()->AlbumsDB->MarkFoldersDeleted({"T"}));
  const std::string outside = dir_ / "outside";
  WriteAll(outside + "/precious", "x");
  base::OrderedJson planted = base::OrderedJson::array();
  // Only this entry fits. The second names a folder outside the library, the third starts inside T
  // and climbs out with "..", and the last has no path.
  planted.push_back(ToJSON(deleteTombstone{"dev1", "T", albumDir("T"), "busy", 5}));
  planted.push_back(ToJSON(deleteTombstone{"dev1", "T", outside, "busy", 5}));
  planted.push_back(ToJSON(deleteTombstone{"dev1", "T", albumDir("T") + "/../../../../outside", "busy", 5}));
  planted.push_back(ToJSON(deleteTombstone{"dev1", "T", "  ", "no path", 5}));
  WriteAll(tombstoneFile(), base::MarshalIndent(planted));

  // A new App loads the file; only the entry inside the phone's album folders is kept.
  seams::Install(std::shared_ptr<seams::AlbumManagement>());
  // Made after the old manager was taken out of the seam. It uses the same folders, so install()
  // meets the planted file.
  app_ = MakeApp();
  install();
  auto loaded = manager_->deleteTombstones();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.begin()->first, "dev1|T|" + albumDir("T"));
  EXPECT_EQ(loaded.begin()->second.LastError, "busy");

  manager_->retryDeleteTombstones();
  EXPECT_FALSE(std::filesystem::exists(albumDir("T")));
  EXPECT_EQ(ReadAll(outside + "/precious"), "x") << "nothing outside the library is removed";
  EXPECT_FALSE(rowExists(*phone()->AlbumsDB, "id-t")) << "the deleted row is purged";
  EXPECT_EQ(persons_->taken(), (std::vector<std::string>{"dev1:T"}));
  EXPECT_TRUE(manager_->deleteTombstones().empty());
  EXPECT_EQ(ReadAll(tombstoneFile()), "[]");
}

TEST_F(AlbumDeletionTest, AnUndecodableTombstoneFileLeavesNone) {
  // Text that is not JSON, an object where a list is due, and an entry whose path is a number:
  // each must give an empty list.
  for (const char* text : {"{not json", "{\"a\":1}", "[{\"path\":5}]"}) {
    WriteAll(tombstoneFile(), text);
    manager_->loadDeleteTombstones();
    EXPECT_TRUE(manager_->deleteTombstones().empty()) << text;
  }
}

}  // namespace
}  // namespace tolvo::app::albums
