// The folder pickers and the album import over a real App: album folders made with the real
// media database, source folders with files, previews and face databases, all made locally.
#include "app/albums/import.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "app/albums/management.h"
#include "app/core/bindings.h"
#include "app/core/fakes.h"
#include "base/paths.h"
#include "db/db.h"
#include "testutil/status.h"

namespace tolvo::app::albums {
namespace {

using core::testing::FakeShell;
using testutil::ReadAll;
using testutil::WriteAll;

// Records the dialog's options and answers with a fixed choice.
class PickingShell : public FakeShell {
 public:
  // Turns the two flags into words after the title, so that one string comparison covers the whole
  // request, for example "Select relocated album folder hidden".
  base::Result<std::string> PickFolder(const core::FolderDialogOptions& opts) override {
    asked.push_back(opts.title + (opts.showHiddenFiles ? " hidden" : "") + (opts.canCreateDirectories ? " create" : ""));
    return answer;
  }
  std::vector<std::string> asked;
  std::string answer = "/chosen";
};

// Runs operations either through the bindings by name, as the front end does, or directly on
// manager_ when a test needs the typed result. No window is attached until a test calls attach().
class AlbumImportTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    core::AppOptions options;
    // Runs each task at once on the calling thread, so its effects are complete when the call that
    // started it returns and the tests need no waiting.
    options.startTask = [](std::string, std::function<void()> fn) { fn(); };
    app_ = MakeApp(std::move(options));
    shell_ = std::make_shared<PickingShell>();
    manager_ = InstallAlbumManagement(*app_, [](const std::string&) { return base::Status(); });
    core::RegisterAlbumOperations(bindings_);
    ASSERT_TRUE(deviceMgr_->Get("dev1").has_value());
  }
  // The installed management lives outside the fixture, so it is replaced by a null pointer to
  // keep it from reaching into the next test.
  void TearDown() override { seams::Install(std::shared_ptr<seams::AlbumManagement>()); }
  void attach() { app_->events().Attach(shell_); }

  base::Result<base::OrderedJson> call(const std::string& name, base::OrderedJson args) {
    return bindings_.Call(name, args);
  }
  // The place where an import ends up: the device's Albums folder under the base path, plus the
  // cleaned album name.
  std::string albumDir(const std::string& name) const { return base::JoinPath(basePath(), "dev1", "Albums", name); }

  // An album folder as a library makes it: rows names "f<i>.jpg", each in the source folder
  // and with a preview, a face database; `.source` naming the source folder.
  std::string makeAlbum(const std::string& at, int rows, const std::vector<std::string>& extraNames = {}) {
    // The source folder sits beside the album folder, so copying or deleting the album leaves the
    // media alone.
    const std::string source = at + "-source";
    std::filesystem::create_directories(at + "/.thumbnails");
    std::filesystem::create_directories(source);
    auto database = db::DB::New(at);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(database.has_value());
    std::vector<std::string> names;
    for (int i = 0; i < rows; ++i) names.push_back("f" + std::to_string(i) + ".jpg");
    for (const auto& n : extraNames) names.push_back(n);
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE((*database)->InsertResyncWithSHA256(names[i], names[i], 3, 1000 + static_cast<int64_t>(i), 0, ""));
      // Names with a slash or dots get a database row only. Writing files for them would place
      // data outside the two folders, as with "../../evil.jpg".
      if (names[i].find('/') == std::string::npos && names[i].find("..") == std::string::npos) {
        WriteAll(source + "/" + names[i], "img");
        WriteAll(at + "/.thumbnails/" + names[i] + ".thumb", "thumb");
      }
    }
    (void)(*database)->Close();
    // The line break at the end is part of the test: the path read back from this file must equal
    // source without it.
    WriteAll(at + "/.source", source + "\n");
    WriteAll(at + "/faces-abc.db", "faces");
    return source;
  }

  std::unique_ptr<core::App> app_;
  std::shared_ptr<PickingShell> shell_;
  std::shared_ptr<AlbumManager> manager_;
  core::Bindings bindings_;
};

TEST_F(AlbumImportTest, PickersWithoutAndWithAWindow) {
  const char* pickers[] = {"OpenFolderPicker", "OpenFolderPickerForScan", "OpenFolderPickerForMove",
                           "OpenFolderPickerForRelocate", "OpenFolderPickerForImportAlbum"};
  for (const char* p : pickers) {
    // No shell is attached yet, so each picker has to fail with a message and not wait for a
    // dialog. The import picker has its own wording.
    auto r = call(p, base::OrderedJson::array());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(),
              std::string(p) == "OpenFolderPickerForImportAlbum" ? "app context not ready" : "window context not ready");
  }
  attach();
  for (const char* p : pickers) {
    auto r = call(p, base::OrderedJson::array());
    ASSERT_OK(r);
    EXPECT_EQ(*r, "/chosen");
  }
  // The list follows the order of pickers. Relocating offers no folder creation, since it looks
  // for an existing folder, and importing asks for neither option.
  EXPECT_EQ(shell_->asked, (std::vector<std::string>{
                               "Select folder for Read Only Memories hidden create",
                               "Choose a directory to scan for memories hidden create",
                               "Select new location for camera roll hidden create",
                               "Select relocated album folder hidden",
                               "Choose Tolvo album folder to import",
                           }));
}

TEST_F(AlbumImportTest, AGoodAlbumIsCheckedCopiedOpenedAndRegistered) {
  attach();
  const std::string at = dir_ / "export/Rome trip";
  const std::string source = makeAlbum(at, 100);
  // The blanks around the path are trimmed, while the one inside the folder name becomes an
  // underscore in the album name.
  auto checked = manager_->validateImport("dev1", " " + at + " ");
  ASSERT_OK(checked);
  EXPECT_TRUE(checked->ok) << checked->message;
  EXPECT_EQ(checked->albumName, "Rome_trip");
  EXPECT_EQ(checked->destination, albumDir("Rome_trip"));
  EXPECT_EQ(checked->sourcePath, source);
  EXPECT_EQ(checked->mediaCount, 100);
  // Of the 100 rows only 9 are looked up on disk, and the same number of previews, so the cost of
  // a check does not grow with the album.
  EXPECT_EQ(checked->checkedFiles.size(), 9u);
  EXPECT_EQ(checked->checkedThumbs.size(), 9u);
  EXPECT_TRUE(checked->hasThumbnails);
  EXPECT_TRUE(checked->hasFaceIndex);
  // makeAlbum writes a face database but no embedding database, and an album without one can still
  // be imported.
  EXPECT_FALSE(checked->hasVectorIndex);
  EXPECT_EQ(checked->message, "Ready to import \"Rome_trip\" with 100 media rows.");

  // The import repeats the check itself and does not depend on an earlier validation.
  auto imported = call("ImportTolvoAlbum", {"dev1", at});
  ASSERT_OK(imported);
  EXPECT_EQ((*imported)["ok"], true);
  EXPECT_EQ(ReadAll(albumDir("Rome_trip") + "/faces-abc.db"), "faces");
  EXPECT_EQ(ReadAll(albumDir("Rome_trip") + "/.thumbnails/f5.jpg.thumb"), "thumb");
  // Fetching the album through the device manager proves that the copied database opens, and not
  // only that its files arrived.
  auto album = deviceMgr_->GetSubfolder("dev1", "Rome_trip");
  ASSERT_OK(album);
  EXPECT_EQ((*album)->SourcePath(), source);
  EXPECT_EQ((*album)->DB->ListAll().value().size(), 100u);
  auto rows = deviceMgr_->Get("dev1").value()->AlbumsDB->ListFolders().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "Rome_trip");
  // The registered path is the folder named in .source, where the media lie, and not the album's
  // copy under Albums.
  EXPECT_EQ(rows[0].FullPath, source);
  EXPECT_EQ(rows[0].MediaInfo, "0 videos, 100 photos");
  EXPECT_EQ(shell_->EventNames().back(), "refreshUI");

  // Now at its destination: a second check names it, not another folder.
  auto again = call("ValidateImportTolvoAlbum", {"dev1", at});
  ASSERT_OK(again);
  EXPECT_EQ((*again)["alreadyExists"], true);
  // A check that finds a problem still succeeds as a call and reports it in ok and message. The
  // import below turns the same message into an error.
  EXPECT_EQ((*again)["ok"], false);
  EXPECT_EQ((*again)["message"], "Album \"Rome_trip\" already exists for this device.");
  auto refused = call("ImportTolvoAlbum", {"dev1", at});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Album \"Rome_trip\" already exists for this device.");
}

// The album already lies where an import would put it, so its own folder must not be taken for a
// clash with an existing album, as happens after a copy.
TEST_F(AlbumImportTest, AFolderAlreadyAtItsDestinationIsRegisteredInPlace) {
  const std::string source = makeAlbum(albumDir("Kept"), 5);
  auto r = manager_->importTolvoAlbum("dev1", albumDir("Kept"));
  ASSERT_OK(r);
  // With fewer rows than the sample size, every row is checked.
  EXPECT_EQ(r->checkedFiles.size(), 5u);
  EXPECT_EQ(deviceMgr_->Get("dev1").value()->AlbumsDB->ListFolders().value().at(0).FullPath, source);
}

TEST_F(AlbumImportTest, EachFailingCheckByItsMessage) {
  const std::string good = dir_ / "good";
  makeAlbum(good, 3);
  // Each case takes a complete album and breaks a single thing, so the message shows which check
  // caught it. The folders are built when the loop calls prepare, not when the table is set up.
  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // the import folder
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no db", [&] { std::string d = dir_ / "c1"; std::filesystem::copy(good, d, std::filesystem::copy_options::recursive); std::filesystem::remove(d + "/tolvo.db"); return d; },
       "Missing tolvo.db in the selected album folder."},
      {"no .source", [&] { std::string d = dir_ / "c2"; makeAlbum(d, 2); std::filesystem::remove(d + "/.source"); return d; },
       "Missing .source file in the selected album folder."},
      {"empty .source", [&] { std::string d = dir_ / "c3"; makeAlbum(d, 2); WriteAll(d + "/.source", "  \n"); return d; },
       ".source is empty."},
      {"source gone", [&] { std::string d = dir_ / "c4"; makeAlbum(d, 2); WriteAll(d + "/.source", d + "/nowhere"); return d; },
       "The source folder in .source does not exist or is not a folder."},
      {"no previews", [&] { std::string d = dir_ / "c5"; makeAlbum(d, 2); std::filesystem::remove_all(d + "/.thumbnails"); return d; },
       "Missing .thumbnails folder in the selected album folder."},
      {"no rows", [&] { std::string d = dir_ / "c6"; makeAlbum(d, 0); return d; },
       "The selected album database has no media rows."},
      {"missing media", [&] { std::string d = dir_ / "c7"; std::string s = makeAlbum(d, 2); std::filesystem::remove(s + "/f1.jpg"); return d; },
       "Source folder is missing sampled media file \"f1.jpg\"."},
      {"missing preview", [&] { std::string d = dir_ / "c8"; makeAlbum(d, 2); std::filesystem::remove(d + "/.thumbnails/f0.jpg.thumb"); return d; },
       "Import folder is missing sampled thumbnail \"f0.jpg.thumb\"."},
      // 30 good rows, so the 9 sampled ones are all safe; the unsafe one is never sampled.
      {"unsafe name outside the sample", [&] { std::string d = dir_ / "c9"; makeAlbum(d, 30, {"../../evil.jpg", "z.jpg"}); return d; },
       "Album database contains an unsafe filename: ../../evil.jpg"},
  };
  // Both entry points are tried on the same folder: validateImport must return a result with ok
  // and canImport false, and importTolvoAlbum must fail with the identical message.
  for (const auto& c : cases) {
    const std::string folder = c.prepare();
    auto r = manager_->validateImport("dev1", folder);
    ASSERT_OK(r);
    EXPECT_FALSE(r->ok) << c.what;
    EXPECT_FALSE(r->canImport) << c.what;
    EXPECT_EQ(r->message, c.message) << c.what;
    auto imported = manager_->importTolvoAlbum("dev1", folder);
    ASSERT_FALSE(imported) << c.what;
    EXPECT_EQ(imported.error().message(), c.message);
  }
  // A refused import must stop before copying; a folder left here would make a later attempt with
  // the repaired album look like a duplicate.
  EXPECT_FALSE(std::filesystem::exists(base::JoinPath(basePath(), "dev1", "Albums", "c1")));
}

// Unlike the failed checks above, these inputs give no result at all: without a device, a readable
// folder and a usable name there is nothing to report on.
TEST_F(AlbumImportTest, RefusalsThatAreErrors) {
  WriteAll(dir_ / "plain.txt", "x");
  // The folders with unusable names have to exist, or the earlier check for a missing folder would
  // answer first.
  std::filesystem::create_directories(dir_ / "x/default");
  std::filesystem::create_directories(dir_ / "x/ .hidden");
  std::filesystem::create_directories(dir_ / "x/:*?");
  const struct {
    const char* device;
    std::string folder;
    std::string error;
  } cases[] = {
      {" ", "/x", "device id required"},
      {"dev1", " ", "import folder required"},
      {"dev1", dir_ / "nothing", "import folder is not available: stat " + (dir_ / "nothing") + ": no such file or directory"},
      {"dev1", dir_ / "plain.txt", "import path is not a folder"},
      {"dev1", dir_ / "x/default", "invalid album folder name"},
      {"dev1", dir_ / "x/ .hidden", "invalid album folder name"},
      {"dev1", dir_ / "x/:*?", "invalid album folder name"},
  };
  // The order of checks shows in the first case: the blank device id is reported before the folder
  // is looked at.
  for (const auto& c : cases) {
    auto r = call("ValidateImportTolvoAlbum", {c.device, c.folder});
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(AlbumCopyTest, CopiesTreesWithModesAndNeverEmptiesAFileReachedTwice) {
  testutil::TempDir dir;
  WriteAll(dir / "src/a.txt", "alpha");
  // Three MiB, or 3145728 bytes, in a subfolder, which covers both descending into folders and a
  // file of more than a trivial size.
  WriteAll(dir / "src/sub/b.bin", std::string(3 << 20, 'b'));
  ::chmod((dir / "src/a.txt").c_str(), 0600);
  ASSERT_OK(copyDirectory(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadAll(dir / "dst/a.txt"), "alpha");
  EXPECT_EQ(ReadAll(dir / "dst/sub/b.bin").size(), size_t{3 << 20});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst/a.txt").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. Mode 0600 differs from the usual 0644 for new
  // files, so a copy that ignored the source's mode would be noticed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Over an older, longer copy: truncated first.
  WriteAll(dir / "src/a.txt", "ab");
  // Without truncation the two new bytes would overwrite only the start of "alpha" and leave
  // "abpha".
  ASSERT_OK(copyDirectory(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadAll(dir / "dst/a.txt"), "ab");
  // The same file under another name (a link to the folder) is left as it is.
  std::filesystem::create_directory_symlink(dir / "src", dir / "alias");
  // alias/a.txt and src/a.txt are one file, though the paths differ. Opening the target with
  // truncation would empty the source before it was read, so the copy must recognise the file
  // itself and still report success.
  ASSERT_OK(copyFilePreserve(dir / "src/a.txt", dir / "alias/a.txt", 0644));
  EXPECT_EQ(ReadAll(dir / "src/a.txt"), "ab");
  // The error names the source path, so the caller can tell which side of the copy failed.
  auto missing = copyFilePreserve(dir / "src/none", dir / "dst/none", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "src/none") + ": no such file or directory");
}

}  // namespace
}  // namespace tolvo::app::albums
