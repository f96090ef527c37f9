/*
 * Checks the helpers a re-sync is built from: which names count as media, how a folder is listed,
 * how a file and its previews are removed, and how the vector and face indexes follow a removal.
 * The name and listing tests compare results for literal names and for small trees written to a
 * temporary folder. The removal and cleanup tests put recording fakes behind the seams, then
 * compare the recorded calls and the captured log. Installed fakes and log capture outlive a
 * single test, so whatever sets them up also clears them at its end.
 */
#include "app/media/resync_helpers.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/persons.h"
#include "app/seams/search.h"
#include "base/log.h"
#include "config/config.h"
#include "face/paths.h"
#include "facerec/descriptor.h"
#include "testutil/tempdir.h"

namespace tolvo::app::media {
namespace {

namespace fs = std::filesystem;
using testutil::WriteAll;

// An unordered_set has no fixed order, so its names are sorted before they are compared with a
// literal list.
std::vector<std::string> Sorted(std::unordered_set<std::string> s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MediaNames, ExtensionsAndReservedNames) {
  // Letter case does not matter and only the last extension decides: a.b.heic is media, while
  // archive.jpg.zip below is not.
  for (const char* yes : {"IMG.JPG", "clip.WebM", "a.b.heic", "x.mov"}) EXPECT_TRUE(isResyncMediaFile(yes)) << yes;
  for (const char* no : {"notes.txt", "tolvo.db", ".source", "jpg", "archive.jpg.zip", "", ".tolvo-upload-Ab3",
                         ".tolvo-repair-Zz9", "dir.jpg/file", "a.jpg\\b"}) {
    EXPECT_FALSE(isResyncMediaFile(no)) << no;
  }
  // isVideo takes the extension with its dot, not a whole file name.
  EXPECT_TRUE(isVideo(".MOV"));
  EXPECT_FALSE(isVideo(".heic"));
}

TEST(MediaNames, TimestampFromCameraStyleNames) {
  // tm_year counts from 1900 and tm_mon from 0, so 123 and 6 mean July 2023. With tm_isdst at -1,
  // mktime works out daylight saving itself. The expected value is thus in local time, and the
  // test holds in whatever time zone it runs.
  std::tm tm{};
  tm.tm_year = 123;
  tm.tm_mon = 6;
  tm.tm_mday = 1;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  const int64_t want = std::mktime(&tm);
  EXPECT_EQ(parseTimestampFromFilename("20230701_102030.jpg"), want);
  // Digits after the seconds are ignored: 102030123 gives the same second as 102030.
  EXPECT_EQ(parseTimestampFromFilename("20230701_102030123.jpg"), want);
  // In order: a prefix before the date, month 13, hour 25, 30 February, a dash for the underscore,
  // and a date of seven digits. Each yields 0, the answer for a name without a timestamp. mktime
  // alone would roll 30 February 2023 over to 2 March, so a date that does not exist must be
  // caught, not normalised.
  for (const char* none : {"IMG_20230701_102030.jpg", "20231301_102030.jpg", "20230701_252030.jpg",
                           "20230230_102030.jpg", "20230701-102030.jpg", "2023070_102030"}) {
    EXPECT_EQ(parseTimestampFromFilename(none), 0) << none;
  }
}

TEST(MediaNames, PreviewFoldersDirectlyBelowTheRoot) {
  // The path is relative to the root and its first component must match as a whole: .thumbnailsx
  // only shares the beginning, and sub/.thumbnails lies one level too deep.
  EXPECT_TRUE(skipThumbStorageTree(".thumbnails"));
  EXPECT_TRUE(skipThumbStorageTree(".videothumbnails480p/a.mp4"));
  EXPECT_FALSE(skipThumbStorageTree("sub/.thumbnails"));
  EXPECT_FALSE(skipThumbStorageTree(".thumbnailsx"));
}

TEST(Listing, CameraRollListsOnlyItsOwnMedia) {
  testutil::TempDir dir;
  for (const char* f : {"b.jpg", "a.png", "c.MP4", "tolvo.db", ".source", "x.txt", ".tolvo-upload-abc"}) {
    WriteAll(dir / f, "1");
  }
  WriteAll(dir / "sub/d.jpg", "1");
  fs::create_directory(dir / "folder.jpg");
  // The default album is not walked: sub/d.jpg is left out, and so is folder.jpg, a directory
  // despite its extension. No stats come with this listing.
  auto got = collectResyncMediaFilesWithStats(dir.path(), kDefaultAlbum, {});
  EXPECT_TRUE(got.readable);
  EXPECT_EQ(got.names, (std::vector<std::string>{"a.png", "b.jpg", "c.MP4"}));
  EXPECT_FALSE(got.stats);
  EXPECT_EQ(CountMediaFilesInDir(dir.path()), 3);

  // A missing folder gives the same empty list as an empty one, so a caller must look at readable
  // before it treats files as gone. CountMediaFilesInDir makes no such difference and returns 0.
  auto missing = collectResyncMediaFilesWithStats(dir / "absent", kDefaultAlbum, {});
  EXPECT_FALSE(missing.readable);
  EXPECT_TRUE(missing.names.empty());
  EXPECT_EQ(CountMediaFilesInDir(dir / "absent"), 0);
}

TEST(Listing, AlbumWalkCountsOnlyWhatItShould) {
  testutil::TempDir dir;
  testutil::TempDir outside;
  WriteAll(outside / "elsewhere.jpg", "1");
  const std::string root = dir / "album";
  WriteAll(root + "/one/x.jpg", "12");
  WriteAll(root + "/two/x.jpg", "345");
  WriteAll(root + "/.hidden/h.jpg", "6789");
  WriteAll(root + "/.thumbnails/x.jpg.thumb", "t");
  WriteAll(root + "/.videothumbnails480p/v.mp4", "t");
  fs::create_directory_symlink(outside.path(), root + "/linked");
  fs::create_directory_symlink(root, dir / "rootlink");

  // The root itself may be a symlink and is followed, but the link inside it is not, so
  // elsewhere.jpg stays out. Two folders hold an x.jpg: names keeps both, set keeps one.
  auto got = collectResyncMediaFilesWithStats(dir / "rootlink", "Trip", {});
  EXPECT_TRUE(got.readable);
  EXPECT_EQ(got.names, (std::vector<std::string>{"h.jpg", "x.jpg", "x.jpg"}));
  EXPECT_EQ(Sorted(got.set), (std::vector<std::string>{"h.jpg", "x.jpg"}));
  ASSERT_TRUE(got.stats);
  // The stats are narrower than the names: h.jpg in the hidden folder is listed but not counted.
  // That leaves the two x.jpg files, with 2 + 3 = 5 bytes.
  EXPECT_EQ(got.stats->Count, 2);
  EXPECT_EQ(got.stats->Bytes, 5);

  int polls = 0;
  // The callback asks to stop from its fourth call on. A walk cut short returns fewer than the
  // three names and no stats, so partial totals cannot pass for real ones.
  auto stopped = collectResyncMediaFilesWithStats(root, "Trip", [&] { return ++polls > 3; });
  EXPECT_FALSE(stopped.stats);
  EXPECT_LT(stopped.names.size(), 3u);
}

TEST(Listing, UnreadableFoldersAreNeverTakenForEmptyOnes) {
  // Permission bits do not keep root from reading a folder, so the refusals below would not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testutil::TempDir dir;
  WriteAll(dir / "a/ok.jpg", "1");
  WriteAll(dir / "a/locked/in.jpg", "1");
  fs::permissions(dir / "a/locked", fs::perms::none);
  // A locked folder further down leaves the listing readable, but its contents are unknown, so no
  // totals are given.
  auto sub = collectResyncMediaFilesWithStats(dir / "a", "Trip", {});
  EXPECT_TRUE(sub.readable);
  EXPECT_FALSE(sub.stats);
  // With write and execute but no read permission, the folder can be entered but not listed. Now
  // the root itself fails, for both kinds of album.
  fs::permissions(dir / "a", fs::perms::owner_write | fs::perms::owner_exec);
  EXPECT_FALSE(collectResyncMediaFilesWithStats(dir / "a", "Trip", {}).readable);
  EXPECT_FALSE(collectResyncMediaFilesWithStats(dir / "a", kDefaultAlbum, {}).readable);
  // A folder that cannot be listed cannot be emptied either, so the rights are restored before the
  // temporary folder is cleaned up.
  fs::permissions(dir / "a", fs::perms::owner_all);
  fs::permissions(dir / "a/locked", fs::perms::owner_all);
}

// Records each call as device|album|file; an empty album name shows as two bars in a row.
struct RecordingDrive : seams::DriveSync {
  void removeThumbnailFromDriveInFolder(const std::string& deviceId, const std::string& albumName,
                                        const std::string& fileName) override {
    calls.push_back(deviceId + "|" + albumName + "|" + fileName);
  }
  std::vector<std::string> calls;
};

class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seams::Install(drive);
    base::SetLogCapture(true);
    (void)base::TakeLogCapture();
  }
  void TearDown() override {
    // The typed null pointer tells which seam to clear; otherwise later tests would still reach
    // this fixture's drive.
    seams::Install(std::shared_ptr<seams::DriveSync>());
    base::SetLogCapture(false);
  }
  // Creates a file with a preview of every kind and returns the paths, the original always at
  // index 0. Thumbnails add .thumb to the name, while the scaled videos keep it unchanged.
  std::vector<std::string> MakeFiles(const std::string& name) {
    std::vector<std::string> paths = {media + "/" + name, thumbs + "/" + name + ".thumb",
                                      dir / (".thumbnails48x48/" + name + ".thumb"),
                                      dir / (".videothumbnails480p/" + name), dir / (".videothumbnails360p/" + name)};
    for (const auto& p : paths) WriteAll(p, "1");
    return paths;
  }

  // Must stay ahead of media and thumbs: members are initialised in the order of declaration, and
  // both are built from dir.
  testutil::TempDir dir;
  std::string media = dir / "media";
  std::string thumbs = dir / ".thumbnails";
  std::shared_ptr<RecordingDrive> drive = std::make_shared<RecordingDrive>();
  std::vector<std::string> invalidated;
  InvalidateStorageFn invalidate = [this](const std::string& id) { invalidated.push_back(id); };
};

TEST_F(RemovalTest, RemovesFileWithPreviewsAndDriveThumbnail) {
  auto paths = MakeFiles("v.mp4");
  removeFileAndThumbAndDrive(media, thumbs, "dev1", "default", invalidate, "v.mp4");
  for (const auto& p : paths) EXPECT_FALSE(fs::exists(p)) << p;
  // The album called default reaches Drive as an empty name; Trip below is passed on as it is.
  EXPECT_EQ(drive->calls, (std::vector<std::string>{"dev1||v.mp4"}));
  EXPECT_EQ(invalidated, (std::vector<std::string>{"dev1"}));

  WriteAll(media + "/bare.jpg", "1");  // never had previews: nothing to log
  removeFileAndThumbAndDrive(media, thumbs, "dev1", "Trip", invalidate, "bare.jpg");
  EXPECT_FALSE(fs::exists(media + "/bare.jpg"));
  EXPECT_EQ(drive->calls.back(), "dev1|Trip|bare.jpg");
  // SetUp emptied the capture, so this covers both removals: previews that never existed are no
  // reason for a log line.
  EXPECT_EQ(base::TakeLogCapture(), "");
  EXPECT_EQ(invalidated.size(), 2u);
}

TEST_F(RemovalTest, PreviewRemovalKeepsTheFile) {
  auto paths = MakeFiles("p.jpg");
  removeThumbAndDrive(thumbs, "dev1", "default", "p.jpg");
  EXPECT_TRUE(fs::exists(paths[0]));
  for (size_t i = 1; i < paths.size(); ++i) EXPECT_FALSE(fs::exists(paths[i])) << paths[i];
  EXPECT_EQ(drive->calls.size(), 1u);
}

TEST_F(RemovalTest, SkipsNamesThatWouldLeaveTheirFolders) {
  WriteAll(dir / "outside.jpg", "keep");
  WriteAll(dir / "outside.jpg.thumb", "keep");
  // The name with a NUL needs its length of 3 spelled out, or the string would end at "a".
  for (std::string name : {std::string("../outside.jpg"), std::string(".."), std::string("a\0b", 3), std::string("")}) {
    removeFileAndThumbAndDrive(media, thumbs, "dev1", "default", invalidate, name);
  }
  EXPECT_TRUE(fs::exists(dir / "outside.jpg"));
  EXPECT_TRUE(fs::exists(dir / "outside.jpg.thumb"));
  EXPECT_TRUE(drive->calls.empty());
  // Storage is invalidated for all four names, even though each was skipped and Drive was not
  // called.
  EXPECT_EQ(invalidated.size(), 4u);
  EXPECT_NE(base::TakeLogCapture().find("skipped unsafe file name \"../outside.jpg\""), std::string::npos);
}

// Reports one removed row for each name, so two names lead to the "removed 2" log line.
struct FakeSearch : seams::AISearch {
  base::Result<int64_t> DeleteFilenamesFromAllModels(const std::string&, const std::vector<std::string>& n) override {
    return static_cast<int64_t>(n.size());
  }
};
// Writes its calls to a list owned by FakeFaces, because the database object belongs to the code
// under test and may be gone when the test looks.
struct FakeFaceDB : seams::FaceDB {
  explicit FakeFaceDB(std::vector<std::string>* calls) : calls(calls) {}
  base::Result<Counts> ClusterStats() override { return Counts{}; }
  base::Result<int64_t> UserVisibleClusterCount() override { return 0; }
  base::Result<int64_t> DeleteSourceFilenames(const std::vector<std::string>& names) override {
    calls->push_back("delete");
    // The number of names picks the case: two names report 2 removed faces, a single name reports
    // none.
    return names.size() > 1 ? 2 : 0;
  }
  base::Status ReclusterAll() override {
    calls->push_back("recluster");
    return {};
  }
  base::Result<int64_t> SyncUniqueThumbnails() override {
    calls->push_back("unique");
    return 0;
  }
  base::Status Close() override {
    calls->push_back("close");
    return {};
  }
  std::vector<std::string>* calls;
};
struct FakeFaces : seams::FaceIndexing {
  base::Result<std::unique_ptr<seams::FaceDB>> OpenFaceDB(const std::string&, const std::string&, const std::string&,
                                                          double, double) override {
    return std::make_unique<FakeFaceDB>(&calls);
  }
  std::vector<std::string> calls;
};
struct FakePersons : seams::GlobalPersons {
  base::Status resolveGlobalFacesForAlbum(const std::string& d, const std::string& a) override {
    calls.push_back(d + "|" + a);
    return {};
  }
  std::vector<std::string> calls;
};

TEST(DerivedIndexCleanup, RemovesVectorsAndFacesAndRelinksOnlyWhenFacesWent) {
  testutil::TempDir dir;
  auto faces = std::make_shared<FakeFaces>();
  auto persons = std::make_shared<FakePersons>();
  seams::Install(std::make_shared<FakeSearch>());
  seams::Install(std::shared_ptr<seams::FaceIndexing>(faces));
  seams::Install(std::shared_ptr<seams::GlobalPersons>(persons));
  base::SetLogCapture(true);
  (void)base::TakeLogCapture();

  config::Settings settings;  // no file: the default face model
  cleanupRemovedDerivedIndexes(settings, "dev", "Trip", dir.path(), {"a.jpg", "b.jpg"});  // no face database yet
  EXPECT_TRUE(faces->calls.empty());
  EXPECT_NE(base::TakeLogCapture().find("resync: removed 2 stale vector row(s) folder=Trip"), std::string::npos);

  // An empty file is enough: cleanup opens a face database only where one exists at this path, and
  // the fake never reads it.
  WriteAll(face::DBPath(dir.path(), facerec::ActiveDescriptor(settings).ModelID), "");
  cleanupRemovedDerivedIndexes(settings, "dev", "Trip", dir.path(), {"a.jpg"});  // no faces of it
  EXPECT_EQ(faces->calls, (std::vector<std::string>{"delete", "close"}));
  EXPECT_TRUE(persons->calls.empty());

  faces->calls.clear();
  cleanupRemovedDerivedIndexes(settings, "dev", "Trip", dir.path(), {"a.jpg", "b.jpg"});
  // The order matters: clusters are rebuilt after the delete, unique thumbnails are synced from
  // the new clusters, and the database is closed last. Persons are resolved once, and only because
  // faces were removed.
  EXPECT_EQ(faces->calls, (std::vector<std::string>{"delete", "recluster", "unique", "close"}));
  EXPECT_EQ(persons->calls, (std::vector<std::string>{"dev|Trip"}));
  EXPECT_NE(base::TakeLogCapture().find("resync: removed 2 stale face row(s) folder=Trip"), std::string::npos);

  seams::Install(std::shared_ptr<seams::AISearch>());
  seams::Install(std::shared_ptr<seams::FaceIndexing>());
  seams::Install(std::shared_ptr<seams::GlobalPersons>());
  base::SetLogCapture(false);
}

}  // namespace
}  // namespace tolvo::app::media
