/*
 * Checks the naming and path rules that album folders rest on, first as plain string functions and
 * then against a temporary library. The string tests cover cleaning a typed name, refusing dot
 * names, splitting dotted names into parent and leaf, and comparing paths. The fixture tests build
 * album folders under one phone and check free names, the state of a source path, and the .source
 * file. Recovery ties these together: a lost .source is written again from the path in the phone's
 * registry row.
 */
#include "app/albums/names.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "base/paths.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::app::albums {
namespace {

using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

TEST(SanitizeFolderName, CleansNamesForFolders) {
  struct Case {
    std::string in, want;
  };
  // Cleaning trims the ends, turns inner spaces into underscores and drops separators, reserved
  // characters and control bytes. "  My trip: 2019/20  " loses its outer blanks, the colon and the
  // slash and becomes "My_trip_201920". The result can be empty, so callers must check for that.
  const std::vector<Case> cases = {
      {"  My trip: 2019/20  ", "My_trip_201920"},
      {"a\\b*c?d<e>f|g\"h", "abcdefgh"},
      {std::string("tab\there\x01\x1f\x7f") + std::string(1, '\0') + "x", "tabherex"},
      {"\xff" "bad", "\xEF\xBF\xBD" "bad"},  // an invalid byte becomes U+FFFD
      {"Émile été", "Émile_été"},
      {"   ", ""},
      {"..", ".."},  // refused later, not here
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFolderName(c.in), c.want) << c.in;
}

TEST(CheckAlbumFolderName, RefusesDotNamesThatTheListingWouldHide) {
  for (const char* bad : {".", "..", ".hidden"}) {
    auto st = checkAlbumFolderName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), std::string("invalid album name \"") + bad + "\"");
  }
  for (const char* good : {"Trip", "Trips.Rome", "a."}) EXPECT_TRUE(checkAlbumFolderName(good)) << good;
}

TEST(AlbumHierarchyParts, SplitsAtTheLastInnerDot) {
  struct Case {
    std::string in, parent, leaf;
  };
  // A dot splits a name only with text on both sides: ".a" and "a." stay whole with no parent.
  // "a.b.c" splits at its last dot into "a.b" and "c".
  const std::vector<Case> cases = {
      {"a.b.c", "a.b", "c"}, {"Trips.2019.Rome", "Trips.2019", "Rome"}, {".a", "", ".a"},
      {"a.", "", "a."},      {"plain", "", "plain"},                    {"", "", ""},
      {" x.y ", "x", "y"},
  };
  for (const auto& c : cases) {
    const HierarchyParts p = albumHierarchyParts(c.in);
    EXPECT_EQ(p.parent, c.parent) << c.in;
    EXPECT_EQ(p.leaf, c.leaf) << c.in;
  }
}

TEST(NormalizePathKey, CleansButKeepsCase) {
  EXPECT_EQ(normalizePathKey("  /x/./Trip/  "), "/x/Trip");
  EXPECT_EQ(normalizePathKey("/x/a/../Trip"), "/x/Trip");
  EXPECT_NE(normalizePathKey("/x/Trip"), normalizePathKey("/x/trip")) << "two folders on Linux";
}

class AlbumFolders : public ::testing::Test {
 protected:
  std::string albumDir(const std::string& name) { return base::JoinPath(dir_.path(), "dev1", "Albums", name); }
  void makeAlbum(const std::string& name) { std::filesystem::create_directories(albumDir(name)); }

  // Declared before mgr_, which is built from its path. Members are destroyed in reverse order, so
  // the manager goes first.
  TempDir dir_;
  devicectx::Manager mgr_{dir_.path()};
};

TEST_F(AlbumFolders, UniqueFolderNameCountsUpFromTheTakenNames) {
  EXPECT_EQ(uniqueFolderName(&mgr_, "dev1", "Trip"), "Trip") << "no Albums folder yet";
  makeAlbum("Trip");
  makeAlbum("Trip_1");
  makeAlbum("folder");
  // "Trip" and "Trip_1" are taken, so the first free number is 2. An empty name is replaced by
  // "folder", which is taken too and becomes "folder_1".
  EXPECT_EQ(uniqueFolderName(&mgr_, "dev1", "Trip"), "Trip_2");
  EXPECT_EQ(uniqueFolderName(&mgr_, "dev1", "trip"), "trip") << "case-sensitive";
  EXPECT_EQ(uniqueFolderName(&mgr_, "dev1", ""), "folder_1");
  EXPECT_EQ(uniqueFolderName(nullptr, "dev1", "Trip"), "Trip");
}

TEST_F(AlbumFolders, SourceChecks) {
  makeAlbum("Trip");
  const std::string source = dir_ / "photos";
  std::filesystem::create_directories(source);
  EXPECT_TRUE(usableAlbumSourcePath(" " + source + " "));
  EXPECT_FALSE(usableAlbumSourcePath(""));
  EXPECT_FALSE(usableAlbumSourcePath(dir_ / "gone"));
  WriteAll(dir_ / "file.jpg", "x");
  EXPECT_FALSE(usableAlbumSourcePath(dir_ / "file.jpg"));

  // A virtual path is neither usable as a source nor reported missing, since it names no folder on
  // disk. The scheme is matched without regard to case.
  for (const char* virt : {"semantic://virtual/abc", "SEMANTIC://virtual/abc"}) {
    EXPECT_FALSE(usableAlbumSourcePath(virt)) << virt;
    EXPECT_FALSE(albumSourcePathMissing(virt, albumDir("Trip"))) << virt;
  }
  EXPECT_FALSE(albumSourcePathMissing("", albumDir("Trip")));
  EXPECT_FALSE(albumSourcePathMissing(source, albumDir("Trip")));
  EXPECT_TRUE(albumSourcePathMissing(dir_ / "gone", albumDir("Trip")));
  // A .source that names the album's own folder, even one not made yet, is never missing.
  EXPECT_FALSE(albumSourcePathMissing(albumDir("Later") + "/", albumDir("Later")));
  EXPECT_FALSE(albumSourcePathMissing(nullptr));
}

TEST_F(AlbumFolders, SourceFileHoldsExactlyThePath) {
  makeAlbum("Trip");
  ASSERT_OK(writeSourceFile(albumDir("Trip"), "/x/Pics"));
  const std::string file = albumDir("Trip") + "/.source";
  EXPECT_EQ(ReadAll(file), "/x/Pics");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The second path is shorter than the first, so a write that did not truncate the file would
  // leave a tail of "/x/Pics" behind.
  ASSERT_OK(writeSourceFile(albumDir("Trip"), "/y"));
  EXPECT_EQ(ReadAll(file), "/y");
}

TEST_F(AlbumFolders, RecoverRestoresALostSourceFromTheRegistry) {
  makeAlbum("Trip");
  makeAlbum("Own");
  const std::string source = dir_ / "photos";
  std::filesystem::create_directories(source);
  auto phone = mgr_.Get("dev1");
  ASSERT_OK(phone);
  ASSERT_OK((*phone)->AlbumsDB->UpsertFolder("Trip", source, "photos", "", 0, ""));
  ASSERT_OK((*phone)->AlbumsDB->UpsertFolder("Own", albumDir("Own"), "Own", "", 0, ""));

  auto trip = mgr_.GetSubfolder("dev1", "Trip");
  ASSERT_OK(trip);
  // One call has three effects to check: the path is returned, .source is written, and the open
  // album context reports the new source without being reopened.
  EXPECT_EQ(recoverSubfolderSourcePath(&mgr_, "dev1", "Trip", trip->get()), source);
  EXPECT_EQ(ReadAll(albumDir("Trip") + "/.source"), source);
  EXPECT_EQ((*trip)->SourcePath(), source);

  // A row naming the album folder itself gives nothing and writes nothing.
  auto own = mgr_.GetSubfolder("dev1", "Own");
  ASSERT_OK(own);
  EXPECT_EQ(recoverSubfolderSourcePath(&mgr_, "dev1", "Own", own->get()), "");
  EXPECT_FALSE(std::filesystem::exists(albumDir("Own") + "/.source"));
  EXPECT_EQ(recoverSubfolderSourcePath(&mgr_, "dev1", "Own", nullptr), "");
}

TEST_F(AlbumFolders, IndexedRowsAreBareMediaNames) {
  makeAlbum("Trip");
  auto trip = mgr_.GetSubfolder("dev1", "Trip");
  ASSERT_OK(trip);
  EXPECT_FALSE(memoryAlbumHasIndexedRows(trip->get()));
  // A row alone is not enough: notes.txt is no media name, so the answer stays false until a.jpg
  // is added.
  ASSERT_OK((*trip)->DB->InsertWithSHA256("notes.txt", "notes.txt", 1, 0, 0, 0, ""));
  EXPECT_FALSE(memoryAlbumHasIndexedRows(trip->get()));
  ASSERT_OK((*trip)->DB->InsertWithSHA256("a.jpg", "a.jpg", 1, 0, 0, 0, ""));
  EXPECT_TRUE(memoryAlbumHasIndexedRows(trip->get()));
  EXPECT_FALSE(memoryAlbumHasIndexedRows(nullptr));
}

}  // namespace
}  // namespace tolvo::app::albums
