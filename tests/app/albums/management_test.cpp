// Album management through the page's registry and the seam, over a real App, real phone
// and album contexts, both registries and album databases in a temporary library.
#include "app/albums/management.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "app/albums/names.h"
#include "app/core/bindings.h"
#include "app/core/fakes.h"
#include "base/paths.h"
#include "imaging/codec.h"
#include "testutil/status.h"

namespace tolvo::app::albums {
namespace {

using core::testing::FakeShell;
using testutil::ReadAll;
using testutil::WriteAll;

// Fills a 32 by 24 image with one colour, four bytes per pixel. Different shades give files with
// different bytes, and a failed encode yields an empty string.
std::string Jpeg(uint8_t shade) {
  imaging::Image img(32, 24);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = shade, img.pix[i + 1] = 80, img.pix[i + 2] = 200, img.pix[i + 3] = 255;
  }
  return imaging::EncodeJPEG(img, 85).value_or("");
}

std::vector<std::string> keysOf(const base::OrderedJson& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Fixture with one phone, "dev1". Tests set up albums directly on disk or through the manager,
// call operations by name through the bindings, and compare the returned JSON with the files and
// the registry rows.
class AlbumManagementTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    core::AppOptions options;
    // Tasks run at once, so a started re-sync has finished when its starter returns.
    options.startTask = [](std::string, std::function<void()> fn) { fn(); };
    app_ = MakeApp(std::move(options));
    shell_ = std::make_shared<FakeShell>();
    app_->events().Attach(shell_);
    // Records the path and reports success, so opening a folder can be checked without starting a
    // file browser.
    manager_ = InstallAlbumManagement(*app_, [this](const std::string& path) {
      std::lock_guard lock(mu_);
      opened_.push_back(path);
      return base::Status();
    });
    core::RegisterAlbumOperations(bindings_);
  }
  // Replaces the installed seam with a null pointer, since the manager works on this fixture's App
  // and callback, and both go away with the fixture.
  void TearDown() override { seams::Install(std::shared_ptr<seams::AlbumManagement>()); }

  base::Result<base::OrderedJson> call(const std::string& name, base::OrderedJson args) {
    return bindings_.Call(name, args);
  }
  std::string albumDir(const std::string& name) const {
    return base::JoinPath(basePath(), "dev1", "Albums", name);
  }
  std::shared_ptr<devicectx::Ctx> phone() { return deviceMgr_->Get("dev1").value(); }
  std::string source(const std::string& rel) {
    std::string p = dir_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  // An album folder with an optional .source and a folders.db row.
  void registerAlbum(const std::string& name, const std::string& src, bool withRow = true) {
    // Writes the album's traces without the manager, so a test can leave one out. Without a source
    // the row's full path is the album folder itself.
    std::filesystem::create_directories(albumDir(name));
    if (!src.empty()) WriteAll(albumDir(name) + "/.source", src);
    if (withRow) ASSERT_OK(phone()->AlbumsDB->UpsertFolder(name, src.empty() ? albumDir(name) : src, "", "", 0, ""));
  }
  std::optional<albumsdb::Folder> row(albumsdb::DB& db, const std::string& name) {
    auto rows = db.ListFolders();
    if (!rows) return std::nullopt;
    for (const auto& r : *rows) {
      if (r.Name == name) return r;
    }
    return std::nullopt;
  }
  // The parent's name of the album in the registry, "" when it has none.
  std::string parentOf(albumsdb::DB& db, const std::string& name) {
    auto child = row(db, name);
    // "?" marks an album without a row and keeps it apart from "", which means the row exists but
    // has no parent. A test expecting "" therefore fails when the row itself is absent.
    if (!child) return "?";
    const auto members = db.ListFolderMembers().value();
    const auto rows = db.ListFolders().value();
    for (const auto& m : members) {
      if (m.SubFolderID != child->ID) continue;
      for (const auto& r : rows) {
        if (r.ID == m.FolderID) return r.Name;
      }
    }
    return "";
  }
  albumsdb::DB& sdb0() { return *phone()->SemanticFoldersDB; }
  // Waits for the background re-sync that an add started.
  void waitForResync() {
    // Sleeps at most 6000 times 10 ms, about 60 seconds, before the assertion reports a re-sync
    // still running. With the fixture's inline tasks the first check already finds it finished.
    for (int i = 0; i < 6000 && app_->GetResyncProgress().running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(app_->GetResyncProgress().running);
  }
  int refreshes() const {
    int n = 0;
    for (const auto& e : shell_->EventNames()) n += e == "refreshUI";
    return n;
  }
  base::OrderedJson folders() { return call("GetFolders", {"dev1"}).value(); }
  base::OrderedJson record(const std::string& name) {
    for (const auto& r : folders()) {
      if (r["name"] == name) return r;
    }
    return nullptr;
  }

  std::unique_ptr<core::App> app_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<AlbumManager> manager_;
  core::Bindings bindings_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

// A phone with no albums still gets one record, "default", whose path is the phone's own folder.
// It has no displayName, managedPath or driveSynced, which album records carry.
TEST_F(AlbumManagementTest, PhoneWithoutAlbumsHasOnlyItsOwnAlbum) {
  auto list = call("GetFolders", {"dev1"});
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& own = (*list)[0];
  EXPECT_EQ(keysOf(own), (std::vector<std::string>{"faceCount", "name", "path", "photoCount", "sizeBytes",
                                                    "totalDirCount", "uniqueFaceCount", "vectorCount", "videoCount"}));
  EXPECT_EQ(own["name"], "default");
  EXPECT_EQ(own["path"], base::JoinPath(basePath(), "dev1"));
  auto tree = call("GetAlbumsHierarchy", {"dev1"});
  ASSERT_OK(tree);
  EXPECT_TRUE((*tree)["folders"]["folders"].empty());
  EXPECT_TRUE((*tree)["folders"]["members"].empty());
  EXPECT_TRUE((*tree)["semantic"]["folders"].empty());
  EXPECT_EQ((*tree)["foldersDbPath"], base::JoinPath(basePath(), "dev1", "Albums", "folders.db"));
  auto unknown = call("GetAlbumsHierarchy", {"  "});
  ASSERT_OK(unknown);
  EXPECT_EQ((*unknown)["foldersDbPath"], "");
}

// Five albums are set up and three are expected beside "default". "Unregistered" has a folder but
// no row, and the row of "Removed" is marked deleted, so an album needs a live row to be listed.
TEST_F(AlbumManagementTest, CatalogueRecordsKeyByKey) {
  // The row has size 7 and no such file is written, so the expected photoCount of 1 and sizeBytes
  // of 7 come from the database and not from the disk.
  ASSERT_OK(phone()->DB->InsertWithSHA256("own.jpg", "own.jpg", 7, 1, 0, 0, ""));
  const std::string kept = source("kept");
  WriteAll(kept + "/a.jpg", Jpeg(10));
  // The text inside is no video, yet the expected totalDirCount of 2 includes this file next to
  // a.jpg, so that count does not depend on decoding.
  WriteAll(kept + "/b.mp4", "not really a video");
  const std::string lost = source("lost");
  registerAlbum("Plain", "");
  registerAlbum("Memory", kept);
  registerAlbum("Lost", lost);
  std::filesystem::remove_all(lost);  // the registry names the same gone folder: no repair
  registerAlbum("Unregistered", "", /*withRow=*/false);
  registerAlbum("Removed", "");
  ASSERT_OK(phone()->AlbumsDB->MarkFoldersDeleted({"Removed"}));
  ASSERT_OK(phone()->AlbumsDB->UpdateFolderDisplayName("Plain", "  Nice name "));

  auto list = folders();
  std::vector<std::string> names;
  for (const auto& r : list) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "Lost", "Memory", "Plain"}));

  const auto own = list[0];
  EXPECT_EQ(own["photoCount"], 1);
  EXPECT_EQ(own["sizeBytes"], 7);
  EXPECT_EQ(own["totalDirCount"], 1);

  const auto plain = record("Plain");
  EXPECT_EQ(plain["path"], albumDir("Plain"));
  EXPECT_EQ(plain["managedPath"], albumDir("Plain"));
  EXPECT_FALSE(plain.contains("sourcePath"));
  EXPECT_FALSE(plain.contains("sourceMissing"));
  EXPECT_EQ(plain["displayName"], "Nice name");
  EXPECT_EQ(plain["driveSynced"], false);
  EXPECT_EQ(keysOf(plain),
            (std::vector<std::string>{"displayName", "driveSynced", "faceCount", "managedPath", "name", "path",
                                      "photoCount", "sha256Count", "sizeBytes", "totalDirCount", "uniqueFaceCount",
                                      "vectorCount", "videoCount"}));

  const auto memory = record("Memory");
  EXPECT_EQ(memory["path"], kept);
  EXPECT_EQ(memory["sourcePath"], kept);
  EXPECT_EQ(memory["managedPath"], albumDir("Memory"));
  EXPECT_EQ(memory["totalDirCount"], 2) << "media files directly in the source folder";
  EXPECT_FALSE(memory.contains("sourceMissing"));
  EXPECT_EQ(memory["displayName"], "Memory") << "a row written without one shows the name";

  const auto gone = record("Lost");
  EXPECT_EQ(gone["sourceMissing"], true);
  EXPECT_EQ(gone["path"], "");
  EXPECT_FALSE(gone.contains("sourcePath"));
  EXPECT_EQ(gone["managedPath"], albumDir("Lost"));
  EXPECT_EQ(gone["totalDirCount"], 0) << "statistics of the album folder";
}

// The garbage is written before the test first asks for the phone's context, so AlbumsDB is null.
// The listing still succeeds, but the Trip folder on disk does not count as an album without a
// registry.
TEST_F(AlbumManagementTest, UnreadableRegistryListsOnlyTheOwnAlbum) {
  std::filesystem::create_directories(albumDir("Trip"));
  WriteAll(base::JoinPath(basePath(), "dev1", "Albums", "folders.db"), std::string(4096, 'x'));
  ASSERT_EQ(phone()->AlbumsDB, nullptr) << "the garbage file does not open";
  auto list = folders();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "default");
}

// The repair takes parents from source paths: Photos/2019/Rome lies below Photos, so Rome goes
// under Trips even though no album stands for 2019. The dotted name "Trips.Rome" alone gives that
// album no parent.
TEST_F(AlbumManagementTest, RepairParentsNestedSourcesAndKeepsThePhonesParent) {
  const std::string photos = source("Photos");
  const std::string rome = source("Photos/2019/Rome");
  registerAlbum("Trips", photos);
  registerAlbum("Rome", rome);
  registerAlbum("Trips.Rome", "");
  registerAlbum("Other", "");
  ASSERT_OK(phone()->SemanticFoldersDB->UpsertFolder("Other", albumDir("Other"), "", "", 0, ""));
  // The fourth argument names the parent. The link exists in the semantic database and not in
  // folders.db, so the two can be checked separately.
  ASSERT_OK(phone()->SemanticFoldersDB->UpsertFolder("Trips.Rome", albumDir("Trips.Rome"), "", "Other", 0, ""));
  WriteAll(rome + "/x.jpg", Jpeg(1));

  manager_->repairAlbumHierarchyForDevice(" dev1 ");
  albumsdb::DB& fdb = *phone()->AlbumsDB;
  EXPECT_EQ(parentOf(fdb, "Rome"), "Trips");
  EXPECT_EQ(parentOf(fdb, "Trips"), "");
  EXPECT_EQ(parentOf(fdb, "Trips.Rome"), "") << "side by side with Trips' album folder";
  EXPECT_EQ(row(fdb, "Rome")->DisplayName, "Rome");
  // Size and summary go into rows the repair makes; an existing row keeps its own.
  EXPECT_EQ(row(fdb, "Rome")->MediaInfo, "");
  EXPECT_EQ(row(sdb0(), "Rome")->MediaInfo, "0 videos, 1 photos");
  albumsdb::DB& sdb = sdb0();
  EXPECT_EQ(parentOf(sdb, "Trips.Rome"), "Other") << "a parent chosen by the phone stays";
  EXPECT_EQ(parentOf(sdb, "Rome"), "Trips");
}

// With semantic_folders.db unreadable, the snapshot answers with the folders.db tree in both
// places. semanticDbPath still names the unreadable file, so a filled path does not prove that the
// database opened.
TEST_F(AlbumManagementTest, SnapshotFallsBackToTheDesktopTree) {
  WriteAll(base::JoinPath(basePath(), "dev1", "Albums", "semantic_folders.db"), std::string(4096, 'x'));
  registerAlbum("Trip", "");
  auto tree = call("GetAlbumsHierarchy", {"dev1"}).value();
  ASSERT_EQ(tree["folders"]["folders"].size(), 1u);
  const auto& f = tree["folders"]["folders"][0];
  EXPECT_EQ(keysOf(f), (std::vector<std::string>{"createdAt", "createdBy", "displayName", "fullPath", "id",
                                                  "mediaInfo", "name", "originDisplayName", "sizeBytes", "state",
                                                  "updatedAt"}));
  EXPECT_EQ(f["fullPath"], albumDir("Trip"));
  EXPECT_EQ(tree["semantic"], tree["folders"]);
  EXPECT_EQ(tree["semanticDbPath"], base::JoinPath(basePath(), "dev1", "Albums", "semantic_folders.db"));
}

TEST_F(AlbumManagementTest, AddMemoryAlbumRecordsItAndRunsItsFirstResync) {
  const std::string src = source("Holiday 2024");
  WriteAll(src + "/one.jpg", Jpeg(20));
  WriteAll(src + "/two.jpg", Jpeg(200));
  // The name is trimmed, and its inner space becomes an underscore for the folder, giving
  // "Holiday_2024". The display name keeps the space. The .source file and both databases must
  // then name the same source path.
  ASSERT_OK(manager_->addFolderInternal("dev1", " Holiday 2024 ", src, true));
  EXPECT_EQ(ReadAll(albumDir("Holiday_2024") + "/.source"), src);
  for (albumsdb::DB* db : {phone()->AlbumsDB.get(), phone()->SemanticFoldersDB.get()}) {
    auto r = row(*db, "Holiday_2024");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->FullPath, src);
    EXPECT_EQ(r->DisplayName, "Holiday 2024");
    EXPECT_EQ(r->MediaInfo, "0 videos, 2 photos");
  }
  EXPECT_GE(refreshes(), 1);
  waitForResync();
  auto album = deviceMgr_->GetSubfolder("dev1", "Holiday_2024").value();
  EXPECT_EQ(album->DB->ListAll().value().size(), 2u) << "the first re-sync catalogued the source";
  EXPECT_EQ(app_->updateBusyReason(), "");
}

// An album added without a source gets no .source file, and its row points at its own folder. The
// display name is the part after the dot, "Rome".
TEST_F(AlbumManagementTest, AddAlbumWithoutSourceAndTheRefusals) {
  ASSERT_OK(manager_->addFolderInternal("dev1", "Trips.Rome", "", false));
  auto r = row(*phone()->AlbumsDB, "Trips.Rome");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FullPath, albumDir("Trips.Rome"));
  EXPECT_EQ(r->DisplayName, "Rome");
  EXPECT_FALSE(std::filesystem::exists(albumDir("Trips.Rome") + "/.source"));

  struct Case {
    std::string name, error;
  };
  // "/:*" is not blank as typed, but cleaning removes its three characters, so the emptiness check
  // has to come after the cleaning. Names starting with a dot survive cleaning and are refused by
  // a separate check.
  const std::vector<Case> refused = {
      {"  ", "folder name cannot be empty"},
      {"/:*", "folder name cannot be empty"},
      {"default", "cannot add folder named \"default\""},
      {".", "invalid album name \".\""},
      {"..", "invalid album name \"..\""},
      {".hidden", "invalid album name \".hidden\""},
  };
  for (const auto& c : refused) {
    auto st = manager_->addFolderInternal("dev1", c.name, "", true);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(albumDir(".hidden")));
}

TEST_F(AlbumManagementTest, LostSourceComesBackAtStartUpWithoutASecondRow) {
  const std::string src = source("Pics");
  WriteAll(src + "/one.jpg", Jpeg(5));
  ASSERT_OK(manager_->addFolderInternal("dev1", "Pics", src, true));
  waitForResync();
  // Without .source the row's full path is what still tells where the photos are. Dropping the
  // cached album context matters as well, because it could otherwise still hold the path and hide
  // the loss.
  std::filesystem::remove(albumDir("Pics") + "/.source");
  deviceMgr_->RemoveSubfolder("dev1", "Pics");  // as after a restart

  manager_->repairAlbumHierarchyForDevice("dev1");
  const auto rec = record("Pics");
  EXPECT_EQ(rec["sourcePath"], src);
  EXPECT_EQ(ReadAll(albumDir("Pics") + "/.source"), src);
  // Counts rows by name because row() stops at the first match and would not show a duplicate.
  int rows = 0;
  const auto all = phone()->AlbumsDB->ListFolders().value();
  for (const auto& f : all) rows += f.Name == "Pics";
  EXPECT_EQ(rows, 1);
}

// A missing source must not be read as an empty one: the re-sync stops with an error, and the one
// row catalogued earlier is not removed.
TEST_F(AlbumManagementTest, ResyncRefusesAMemoryAlbumWhoseSourceIsGone) {
  const std::string src = source("Vanishing");
  WriteAll(src + "/one.jpg", Jpeg(9));
  ASSERT_OK(manager_->addFolderInternal("dev1", "Vanishing", src, true));
  waitForResync();
  std::filesystem::remove_all(src);
  auto st = app_->ResyncFolder("dev1", "Vanishing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "memory album source folder is missing; use Relocate source folder before re-sync");
  auto album = deviceMgr_->GetSubfolder("dev1", "Vanishing").value();
  EXPECT_EQ(album->DB->ListAll().value().size(), 1u) << "the rows stay for a relocation";
}

TEST(SampledRelocationFilenames, SpreadsTheSampleOverTheRows) {
  const auto rowsOf = [](int n) {
    std::vector<db::BackedUpFile> rows(n);
    for (int i = 0; i < n; ++i) rows[i].Filename = std::to_string(i);
    return rows;
  };
  const auto positions = [](const std::vector<std::string>& names) {
    std::vector<int> out;
    for (const auto& n : names) out.push_back(std::stoi(n));
    return out;
  };
  // The expected positions are evenly spaced and rounded to the nearest row, first and last
  // included. For 20 rows and 9 samples, sample i lies at i * 19 / 8: i = 1 gives 2.375 and row 2,
  // i = 4 gives 9.5 and row 10. With 10 rows, i = 4 gives 4.5 and row 5, so row 4 is left out.
  EXPECT_EQ(positions(sampledRelocationFilenames(rowsOf(20), 9)), (std::vector<int>{0, 2, 5, 7, 10, 12, 14, 17, 19}));
  EXPECT_EQ(positions(sampledRelocationFilenames(rowsOf(10), 9)), (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
  EXPECT_EQ(positions(sampledRelocationFilenames(rowsOf(9), 9)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(positions(sampledRelocationFilenames(rowsOf(3), 9)), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(positions(sampledRelocationFilenames(rowsOf(5), 0)), (std::vector<int>{0}));
  EXPECT_TRUE(sampledRelocationFilenames({}, 9).empty());
  auto blanks = rowsOf(4);
  blanks[1].Filename = "  ";
  EXPECT_EQ(positions(sampledRelocationFilenames(blanks, 9)), (std::vector<int>{0, 2, 3}));
}

// Starts each test with an album "Trip" whose source holds a.jpg and b.jpg. The first re-sync must
// have finished, because a relocation takes the file names to look for from the album's database.
class RelocationTest : public AlbumManagementTest {
 protected:
  void SetUp() override {
    AlbumManagementTest::SetUp();
    old_ = source("x/Trip");
    WriteAll(old_ + "/a.jpg", Jpeg(1));
    WriteAll(old_ + "/b.jpg", Jpeg(2));
    ASSERT_OK(manager_->addFolderInternal("dev1", "Trip", old_, true));
    waitForResync();
  }
  base::Result<base::OrderedJson> relocate(const std::string& to) {
    return call("RelocateFolderSource", {"dev1", "Trip", to});
  }
  std::string old_;
};

TEST_F(RelocationTest, MovesTheSourceWhenTheNewFolderHoldsTheSample) {
  const std::string moved = source("moved");
  WriteAll(moved + "/a.jpg", Jpeg(1));
  WriteAll(moved + "/b.jpg", Jpeg(2));
  // The add in SetUp has already sent refreshes, so the test compares with this count instead of
  // expecting a fixed number.
  const int before = refreshes();
  auto r = relocate(" " + moved + " ");
  ASSERT_OK(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["message"],
            "Album location updated. Tolvo will use the new source folder for future browsing and re-sync.");
  EXPECT_EQ((*r)["oldPath"], old_);
  EXPECT_EQ((*r)["newPath"], moved);
  EXPECT_EQ((*r)["checkedFiles"].size(), 2u);
  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"ok", "message", "folder", "oldPath", "newPath", "checkedFiles",
                                                  "missingFilename"}));
  // The location is kept in .source and in both databases, and these must change together. If one
  // stayed behind, a later listing or repair could work from the old folder.
  EXPECT_EQ(ReadAll(albumDir("Trip") + "/.source"), moved);
  EXPECT_EQ(row(*phone()->AlbumsDB, "Trip")->FullPath, moved);
  EXPECT_EQ(row(*phone()->SemanticFoldersDB, "Trip")->FullPath, moved);
  EXPECT_GT(refreshes(), before);
  EXPECT_EQ(record("Trip")["sourcePath"], moved);
}

// A folder that lacks a sampled file is a normal answer with ok false and the missing name. A
// destination that does not exist or is not a folder fails the call instead.
TEST_F(RelocationTest, ReportsWhatTheNewFolderLacks) {
  const std::string partial = source("x/trip");  // differs only in case: another folder here
  WriteAll(partial + "/a.jpg", Jpeg(1));
  std::filesystem::create_directories(partial + "/b.jpg");  // a folder of that name is no file
  auto r = relocate(partial);
  ASSERT_OK(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["missingFilename"], "b.jpg");
  EXPECT_EQ((*r)["message"], "The destination does not contain \"b.jpg\" from the source album.");
  EXPECT_EQ(ReadAll(albumDir("Trip") + "/.source"), old_) << "nothing changed";
}

TEST_F(RelocationTest, SameFolderAndRefusals) {
  // The trailing slash is cleaned away before the comparison, so this counts as the current
  // folder. No files are checked then, and checkedFiles is null instead of an empty list.
  auto same = relocate(old_ + "/");
  ASSERT_OK(same);
  EXPECT_EQ((*same)["ok"], true);
  EXPECT_EQ((*same)["message"], "Album is already using this location.");
  EXPECT_TRUE((*same)["checkedFiles"].is_null());

  auto empty = relocate("  ");
  ASSERT_OK(empty);
  EXPECT_EQ((*empty)["ok"], false);
  EXPECT_EQ((*empty)["message"], "");
  EXPECT_EQ((*empty)["folder"], "Trip");

  struct Case {
    std::string device, album, folder, error;
  };
  const std::string file = dir_ / "file.txt";
  WriteAll(file, "x");
  // Six cases use the existing folder old_, so the device id or the album is what gets refused.
  // "Nope" passes the name check and fails because there is no such album.
  const std::vector<Case> refused = {
      {" ", "Trip", old_, "device id required"},
      {"dev1", "default", old_, "memory album required"},
      {"dev1", "", old_, "memory album required"},
      {"dev1", "a/b", old_, "invalid album name \"a/b\""},
      {"dev1", "..", old_, "invalid album name \"..\""},
      {"dev1", "Trip", dir_ / "nowhere", "destination is not available: stat " + (dir_ / "nowhere") +
                                             ": no such file or directory"},
      {"dev1", "Trip", file, "destination is not a folder"},
      {"dev1", "Nope", old_, "album not found"},
  };
  for (const auto& c : refused) {
    auto r = call("RelocateFolderSource", {c.device, c.album, c.folder});
    ASSERT_FALSE(r) << c.album << " " << c.folder;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(RelocationTest, UnsafeStoredNameFailsTheCall) {
  auto album = deviceMgr_->GetSubfolder("dev1", "Trip").value();
  ASSERT_OK(album->DB->InsertWithSHA256("../escape.jpg", "e.jpg", 1, 9, 4102444800, 0, ""));
  // The destination is an empty folder, where an ordinary missing file would give ok false. Joined
  // to a folder, "../escape.jpg" would point outside it, so the stored name turns the whole call
  // into an error instead.
  auto r = relocate(source("elsewhere"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "album database contains an unsafe filename: ../escape.jpg");
}

// OpenFolder takes one plain name: "" opens the library folder and "dev1" the phone's folder,
// while separators and dot names are refused. OpenFolderPath takes a full path, trims it and
// requires an existing folder.
TEST_F(AlbumManagementTest, OpensFoldersOfTheLibraryOnly) {
  ASSERT_OK(call("OpenFolder", {""}));
  ASSERT_OK(call("OpenFolder", {"dev1"}));
  for (const char* bad : {"a/b", "..", "."}) {
    auto r = call("OpenFolder", {bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid folder name \"") + bad + "\"");
  }
  const std::string folder = source("shown");
  WriteAll(dir_ / "file.txt", "x");
  ASSERT_OK(call("OpenFolderPath", {" " + folder + " "}));
  EXPECT_EQ(call("OpenFolderPath", {" "}).error().message(), "folder path is empty");
  EXPECT_EQ(call("OpenFolderPath", {dir_ / "file.txt"}).error().message(), "path is not a folder: " + (dir_ / "file.txt"));
  EXPECT_EQ(call("OpenFolderPath", {dir_ / "none"}).error().message(),
            "folder is not available: stat " + (dir_ / "none") + ": no such file or directory");
  // The three successful calls appear in call order, and none of the refused ones reached the
  // opener callback.
  std::lock_guard lock(mu_);
  EXPECT_EQ(opened_, (std::vector<std::string>{basePath(), base::JoinPath(basePath(), "dev1"), folder}));
}

}  // namespace
}  // namespace tolvo::app::albums
