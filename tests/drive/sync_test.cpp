// The Drive folder tree and the thumbnail syncs against the fake Drive.
#include "drive/sync.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "drive/drive_fixture.h"
#include "testutil/env_guard.h"
#include "testutil/status.h"

namespace tolvo::drive::testing {
namespace {

using Reports = std::vector<std::pair<int, int>>;

// Fixture for the folder tree and the thumbnail syncs, with device "phone" signed in and an empty
// local thumbnail folder. Tests lay out the local side with Thumb and the Drive side through
// google_, run a sync, and compare the names left on Drive, the progress reports and the request
// counts. Each call of Service() makes a new service with no folder ids cached, so it has to look
// the folders up on Drive again.
class SyncTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    SignedIn("phone");
    ::mkdir(thumbs_.c_str(), 0755);
  }

  SyncService Service(const std::string& device = "phone") {
    auto s = NewSyncService(base::Context::Background(), device);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
  }
  void Thumb(const std::string& name, const std::string& bytes = "thumb") {
    std::ofstream(thumbs_ + "/" + name) << bytes;
  }
  // The phone folder as it already stands on Drive.
  std::string PhoneFolder() {
    // Made directly on the fake, so a later service finds the folders by name and its "create"
    // count stays at 0. root_ is set only here and is empty in tests that don't call this.
    root_ = google_.AddFolder("Tolvo", "");
    return google_.AddFolder("phone", root_);
  }
  // The returned function writes to out by reference, so the vector must outlive the sync.
  ProgressFn Recorder(Reports& out) {
    return [&out](int done, int total) { out.emplace_back(done, total); };
  }

  // Initialised when the fixture is constructed, before SetUp runs, so dir_ must already be set by
  // the base class's construction.
  std::string thumbs_ = dir_ / ".thumbnails";
  std::string root_;
};

TEST(EscapeQueryValue, BackslashesFirstThenApostrophes) {
  EXPECT_EQ(escapeQueryValue("plain"), "plain");
  // With the order reversed, the backslash added for the apostrophe would itself be doubled, and
  // the bare apostrophe would then end the quoted value in the query.
  EXPECT_EQ(escapeQueryValue("O'Brien"), "O\\'Brien");
  EXPECT_EQ(escapeQueryValue("a\\b"), "a\\\\b");
  // Two characters become four: the backslash is doubled and the apostrophe gets one of its own.
  EXPECT_EQ(escapeQueryValue("\\'"), "\\\\\\'");
}

TEST(SniffMediaType, JPEGPNGOrBytes) {
  EXPECT_EQ(sniffMediaType("\xFF\xD8\xFF\xE0rest"), "image/jpeg");
  EXPECT_EQ(sniffMediaType("\x89PNG\r\n\x1A\nrest"), "image/png");
  // Only the JPEG and PNG signatures are recognised; other images and empty content fall back to
  // plain bytes.
  EXPECT_EQ(sniffMediaType("GIF89a"), "application/octet-stream");
  EXPECT_EQ(sniffMediaType(""), "application/octet-stream");
}

TEST_F(SyncTest, EnsureFolderMakesTheTreeOnceAndFindsItAgain) {
  auto s = Service();
  auto first = s.EnsureFolder(base::Context::Background());
  ASSERT_OK(first);
  const auto roots = google_.FoldersNamed("Tolvo", "");
  ASSERT_EQ(roots.size(), 1u);
  const auto phones = google_.FoldersNamed("phone", roots[0].id);
  ASSERT_EQ(phones.size(), 1u);
  // The pair holds the id and link of the device's folder, not those of the "Tolvo" folder above
  // it.
  EXPECT_EQ(first->first, phones[0].id);
  EXPECT_EQ(first->second, "https://drive.example/open?id=" + phones[0].id);
  EXPECT_EQ(s.FolderLink(), first->second);

  // Cached in the service; found by name by the next one.
  const int before = google_.TotalDriveRequests();
  ASSERT_OK(s.EnsureFolder(base::Context::Background()));
  EXPECT_EQ(google_.TotalDriveRequests(), before);
  auto again = Service().EnsureFolder(base::Context::Background());
  ASSERT_OK(again);
  EXPECT_EQ(again->first, first->first);
  EXPECT_EQ(google_.FoldersNamed("Tolvo", "").size(), 1u);
}

TEST_F(SyncTest, NamesWithApostrophesAndBackslashesAreFoundAgain) {
  const std::string device = "Ann's\\phone";
  // A token belongs to one device name, so the sign-in from SetUp does not cover this one.
  SignedIn(device);
  auto s = Service(device);
  auto phone = s.EnsureFolder(base::Context::Background());
  ASSERT_OK(phone);
  auto album = s.EnsureSubfolder(base::Context::Background(), phone->first, "it's a \\ trip");
  ASSERT_OK(album);
  // A second service has nothing cached and must find both folders through queries holding the
  // escaped names. If the escaping were wrong, the query would be refused or a second folder made.
  auto s2 = Service(device);
  auto phone2 = s2.EnsureFolder(base::Context::Background());
  ASSERT_OK(phone2);
  EXPECT_EQ(phone2->first, phone->first);
  EXPECT_EQ(testutil::Get(s2.EnsureSubfolder(base::Context::Background(), phone->first, "it's a \\ trip")), *album);
  EXPECT_EQ(google_.Children(phone->first).size(), 1u);
}

TEST_F(SyncTest, AnAlbumNamedLikeTheRequestFolderSharesIt) {
  auto s = Service();
  auto phone = s.EnsureFolder(base::Context::Background());
  ASSERT_OK(phone);
  auto requests = s.EnsureSubfolder(base::Context::Background(), phone->first, requestFolderName());
  ASSERT_OK(requests);
  Thumb("x.jpg.thumb");
  // The album gets no separate folder: the name lookup finds the request folder made above, and
  // the thumbnail lands in it.
  ASSERT_OK(s.SyncDriveThumbnailsForFolder(base::Context::Background(), thumbs_, "Tolvo_Requests", {}, {}));
  EXPECT_EQ(google_.ChildNames(*requests), std::vector<std::string>{"x.jpg.thumb"});
  EXPECT_EQ(google_.FoldersNamed("Tolvo_Requests", phone->first).size(), 1u);
}

TEST_F(SyncTest, DevelopmentNamesUnderTOLVO_DEV) {
  // Set before the names are asked for and the service is made, since they depend on the variable.
  testutil::EnvGuard dev("TOLVO_DEV", "1");
  EXPECT_EQ(rootFolderName(), "dev_Tolvo");
  EXPECT_EQ(requestFolderName(), "dev_Tolvo_Requests");
  EXPECT_EQ(tempFolderName(), "dev_Tolvo_Temp_Fullres");
  auto s = Service();
  ASSERT_OK(s.EnsureFolder(base::Context::Background()));
  EXPECT_TRUE(google_.FoldersNamed("Tolvo", "").empty());
  const auto roots = google_.FoldersNamed("dev_Tolvo", "");
  ASSERT_EQ(roots.size(), 1u);
  // Only the program's own folder names get the prefix; the device's folder keeps its plain name.
  EXPECT_EQ(google_.FoldersNamed("phone", roots[0].id).size(), 1u);
}

TEST_F(SyncTest, CameraRollWithoutLocalFolderFailsBeforeDeletingAnything) {
  const std::string phone = PhoneFolder();
  google_.AddFile("a.jpg.thumb", phone);
  // If a missing local folder were taken for an empty one, a.jpg.thumb would have no local
  // counterpart and would be deleted from Drive.
  auto st = Service().SyncDriveThumbnails(base::Context::Background(), dir_ / "missing", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir_ / "missing" + ": no such file or directory");
  EXPECT_EQ(google_.ChildNames(phone), std::vector<std::string>{"a.jpg.thumb"});
  EXPECT_EQ(google_.Count("delete"), 0);
}

TEST_F(SyncTest, CameraRollRunsBothWays) {
  const std::string phone = PhoneFolder();
  google_.AddFile("a.jpg.thumb", phone);
  google_.AddFile("b.jpg.thumb", phone, "old b");
  google_.AddFile("notes.txt", phone);  // not a thumbnail: goes too
  const std::string album = google_.AddFolder("Holidays", phone);
  // A thumbnail inside an album folder has no local counterpart either, but the camera roll sync
  // must leave both the folder and its content alone.
  google_.AddFile("h.jpg.thumb", album);
  Thumb("b.jpg.thumb", "new b");
  Thumb("c.jpg.thumb", "\xFF\xD8\xFF\xE0jpeg");
  Thumb("c.jpg");  // not a thumbnail
  ::mkdir((thumbs_ + "/d.thumb").c_str(), 0755);  // a folder, not a thumbnail

  Reports reports;
  ASSERT_OK(Service().SyncDriveThumbnails(base::Context::Background(), thumbs_, Recorder(reports)));
  // The total is 2 deletions (a.jpg.thumb, notes.txt) plus 2 local thumbnails. The first report
  // comes with both deletions done; b, already on Drive, makes it 3 and the upload of c makes it
  // 4.
  EXPECT_EQ(reports, (Reports{{2, 4}, {3, 4}, {4, 4}}));
  EXPECT_EQ(google_.ChildNames(phone), (std::vector<std::string>{"Holidays", "b.jpg.thumb", "c.jpg.thumb"}));
  EXPECT_EQ(google_.ChildNames(album), std::vector<std::string>{"h.jpg.thumb"});
  for (const auto& f : google_.Children(phone)) {
    if (f.name == "b.jpg.thumb") {
      EXPECT_EQ(f.content, "old b");  // names match: never compared
    }
    if (f.name == "c.jpg.thumb") {
      EXPECT_EQ(f.content, "\xFF\xD8\xFF\xE0jpeg");
      EXPECT_EQ(f.mediaType, "image/jpeg");
      EXPECT_EQ(f.mimeType, "");  // no type in the metadata
    }
  }
  // Only c.jpg.thumb went up; b was there already, and c.jpg and the folder d.thumb were passed
  // over.
  EXPECT_EQ(google_.Count("upload"), 1);
}

TEST_F(SyncTest, CameraRollProgressOfTheTwoAndTwoCase) {
  const std::string phone = PhoneFolder();
  google_.AddFile("a.thumb", phone);
  google_.AddFile("b.thumb", phone);
  Thumb("b.thumb");
  Thumb("c.thumb");
  Reports reports;
  ASSERT_OK(Service().SyncDriveThumbnails(base::Context::Background(), thumbs_, Recorder(reports)));
  // One deletion (a) plus two local files (b, c) give a total of 3, starting at 1 after the
  // deletion.
  EXPECT_EQ(reports, (Reports{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(google_.ChildNames(phone), (std::vector<std::string>{"b.thumb", "c.thumb"}));
}

TEST_F(SyncTest, SingleFileFailuresAreLoggedAndTheSyncGoesOn) {
  const std::string phone = PhoneFolder();
  Thumb("a.thumb");
  Thumb("b.thumb");
  // Only the first upload, a.thumb, is hit; b.thumb then goes through.
  google_.FailNext("upload", 500);
  Reports reports;
  ASSERT_OK(Service().SyncDriveThumbnails(base::Context::Background(), thumbs_, Recorder(reports)));
  // With nothing to delete the first report is 0 of 2, and the failed a.thumb still counts as
  // done, so the progress reaches its total.
  EXPECT_EQ(reports, (Reports{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(google_.ChildNames(phone), std::vector<std::string>{"b.thumb"});
  EXPECT_NE(Log().find("drive: sync upload a.thumb: googleapi: Error 500: injected failure"), std::string::npos);
}

TEST_F(SyncTest, CutAnswersAreFailuresLikeAnyOther) {
  const std::string phone = PhoneFolder();
  Thumb("a.thumb");
  Thumb("b.thumb");
  google_.CutNext("upload");
  ASSERT_OK(Service().SyncDriveThumbnails(base::Context::Background(), thumbs_, {}));
  // One attempt for each file: the cut answer for a.thumb is not followed by a retry, and b.thumb
  // is still sent.
  EXPECT_EQ(google_.Count("upload"), 2);
  EXPECT_NE(Log().find("drive: sync upload a.thumb: Post \"" + google_.uploadBase()), std::string::npos) << Log();

  // A failed listing, unlike a failed upload, ends the whole sync: without knowing the folders
  // there is nothing to compare with.
  google_.CutNext("list");
  auto st = Service().SyncDriveThumbnails(base::Context::Background(), thumbs_, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("list folders: Get \"" + google_.apiBase())) << st.error().message();
}

TEST_F(SyncTest, CameraRollPagesThroughAllDriveFilesWithOneListCallAPage) {
  const std::string phone = PhoneFolder();
  for (int i = 0; i < 250; ++i) {
    const std::string name = fmt::format("{:03}.jpg.thumb", i);
    google_.AddFile(name, phone);
    // The last file, 249.jpg.thumb, gets no local counterpart and is therefore the one deletion.
    if (i < 249) Thumb(name);
  }
  Thumb("new.jpg.thumb");
  ASSERT_OK(Service().SyncDriveThumbnails(base::Context::Background(), thumbs_, {}));
  // Root, phone folder and its link; three pages; one lookup and one delete; one upload.
  EXPECT_EQ(google_.Count("list"), 2 + 3 + 1);
  EXPECT_EQ(google_.Count("get"), 1);
  EXPECT_EQ(google_.Count("delete"), 1);
  EXPECT_EQ(google_.Count("upload"), 1);
  EXPECT_EQ(google_.Count("create"), 0);
  const auto names = google_.ChildNames(phone);
  // 250 files, less the one deleted, plus new.jpg.thumb.
  EXPECT_EQ(names.size(), 250u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "249.jpg.thumb"), 0);
  for (const auto& q : google_.Queries()) {
    // Picks out the listings of the folder's files, as opposed to the lookups by name. The exact
    // text is checked because it keeps albums and trashed items out of the comparison, and so out
    // of the deletions.
    if (q.find("mimeType!=") != std::string::npos) {
      EXPECT_EQ(q, "'" + phone + "' in parents and mimeType!='application/vnd.google-apps.folder' and trashed=false");
    }
  }
}

TEST_F(SyncTest, AlbumSyncStopsWhenAskedAndDeletesNothing) {
  const std::string phone = PhoneFolder();
  const std::string album = google_.AddFolder("Trip", phone);
  google_.AddFile("stale.thumb", album);
  for (char c = 'a'; c <= 'e'; ++c) Thumb(std::string(1, c) + ".thumb");
  Reports reports;
  // Reads the reports as they grow, so the sync is told to stop once two of the five files are
  // done.
  auto stop = [&reports] { return reports.size() >= 2; };
  ASSERT_OK(Service().SyncDriveThumbnailsForFolder(base::Context::Background(), thumbs_, "Trip", Recorder(reports),
                                                   stop));
  // Stopping is not an error: the sync returns OK, the total stays 5, and c, d and e are not
  // uploaded.
  EXPECT_EQ(reports, (Reports{{1, 5}, {2, 5}}));
  EXPECT_EQ(google_.ChildNames(album), (std::vector<std::string>{"a.thumb", "b.thumb", "stale.thumb"}));
}

TEST_F(SyncTest, AlbumSyncMakesItsFolderAndSkipsWhatIsThere) {
  const std::string phone = PhoneFolder();
  Thumb("a.thumb");
  Thumb("b.thumb");
  auto s = Service();
  // Empty functions are accepted for both the progress and the stop question.
  ASSERT_OK(s.SyncDriveThumbnailsForFolder(base::Context::Background(), thumbs_, "New album", {}, {}));
  const auto albums = google_.FoldersNamed("New album", phone);
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(google_.ChildNames(albums[0].id), (std::vector<std::string>{"a.thumb", "b.thumb"}));
  Reports reports;
  ASSERT_OK(Service().SyncDriveThumbnailsForFolder(base::Context::Background(), thumbs_, "New album",
                                                   Recorder(reports), {}));
  // Files already on Drive are reported as done too. Unlike the camera roll sync, this one gives
  // no report before its first file.
  EXPECT_EQ(reports, (Reports{{1, 2}, {2, 2}}));
  // Both uploads belong to the first sync; the second found the names and sent nothing.
  EXPECT_EQ(google_.Count("upload"), 2);
}

TEST_F(SyncTest, AlbumSyncWithoutLocalFolderOrListingUploadsNothing) {
  PhoneFolder();
  auto st = Service().SyncDriveThumbnailsForFolder(base::Context::Background(), dir_ / "none", "A", {}, {});
  EXPECT_FALSE(st);
  Thumb("a.thumb");
  // Armed only after the first sync, so the failure is there for the second one, whose folder
  // lookup it hits. A local thumbnail exists by then, so an upload would have been possible.
  google_.FailNext("list", 500, 1);
  st = Service().SyncDriveThumbnailsForFolder(base::Context::Background(), thumbs_, "A", {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "list folders: googleapi: Error 500: injected failure");
  EXPECT_EQ(google_.Count("upload"), 0);
}

TEST_F(SyncTest, FileLookupsUploadsAndDeletes) {
  auto s = Service();
  auto phone = s.EnsureFolder(base::Context::Background());
  ASSERT_OK(phone);
  Thumb("p.png.thumb", "\x89PNG\r\n\x1A\nbytes");
  ASSERT_OK(s.UploadThumbnail(base::Context::Background(), phone->first, "p.png.thumb", thumbs_ + "/p.png.thumb"));
  EXPECT_TRUE(testutil::Get(s.FileExistsInFolder(base::Context::Background(), phone->first, "p.png.thumb")));
  EXPECT_FALSE(testutil::Get(s.FileExistsInFolder(base::Context::Background(), phone->first, "q.thumb")));
  // The media type follows from the content's PNG signature.
  EXPECT_EQ(google_.Children(phone->first).at(0).mediaType, "image/png");
  auto missing = s.UploadThumbnail(base::Context::Background(), phone->first, "gone", thumbs_ + "/gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + thumbs_ + "/gone: no such file or directory");
  ASSERT_OK(s.DeleteThumbnail(base::Context::Background(), phone->first, "q.thumb"));  // none: no error
  ASSERT_OK(s.DeleteThumbnail(base::Context::Background(), phone->first, "p.png.thumb"));
  EXPECT_TRUE(google_.Children(phone->first).empty());
}

TEST_F(SyncTest, DeleteAllPagesThroughTheFolderAndRemovesIt) {
  const std::string phone = PhoneFolder();
  for (int i = 0; i < 230; ++i) google_.AddFile(fmt::format("{}.thumb", i), phone);
  const std::string album = google_.AddFolder("A", phone);
  google_.AddFile("in-album.thumb", album);
  auto s = Service();
  ASSERT_OK(s.DeleteAll(base::Context::Background()));
  EXPECT_FALSE(google_.Get(phone));
  EXPECT_TRUE(google_.Get(root_));
  // The phone folder holds 230 thumbnails and the album, so 231 deletions, and one more removes
  // the folder itself. The thumbnail inside the album gets no request of its own.
  EXPECT_EQ(google_.Count("delete"), 231 + 1);
  // The cached link must go as well, or the service would keep offering a folder that no longer
  // exists.
  EXPECT_EQ(s.FolderLink(), "");
}

TEST_F(SyncTest, WithoutATokenThereIsNoService) {
  // Only "phone" was signed in by SetUp, so there is no token for this name.
  auto s = NewSyncService(base::Context::Background(), "unknown");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no valid token: no token");
}

}  // namespace
}  // namespace tolvo::drive::testing
