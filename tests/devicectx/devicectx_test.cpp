/*
 * Runs a Manager that opens a set of databases for each phone and one for each album folder, under
 * a base folder inside a temporary directory. The base folder does not exist when a test starts,
 * so the checks can tell what a call created from what was there before. Contexts come back as
 * shared pointers, which lets a test hold one across Remove, RemoveSubfolder, Close or
 * SetBasePath. The held object stays alive but its databases then answer errors, while a new Get
 * opens a different context.
 */
#include "devicectx/devicectx.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testutil/tempdir.h"

namespace tolvo::devicectx {
namespace {

namespace fs = std::filesystem;

class DeviceCtxTest : public ::testing::Test {
 protected:
  std::string base() const { return dir_ / "lib"; }
  // Only puts the path together as text. Tests create the folder themselves when they need it,
  // because opening an album does not.
  std::string albumDir(const std::string& id, const std::string& album) const {
    return base() + "/" + id + "/Albums/" + album;
  }

  // Declared before m_, whose initializer reads it, so swapping the two would use an unconstructed
  // directory. The manager is also destroyed first, while the directory object still exists.
  testutil::TempDir dir_;
  Manager m_{dir_ / "lib"};
};

TEST_F(DeviceCtxTest, EmptyIdGivesNoContextAndCreatesNothing) {
  auto c = m_.Get("");
  // The answer has two layers: the outer result says whether the call worked, the inner pointer
  // may still be null. An empty id is a success that carries a null pointer.
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, nullptr);
  EXPECT_FALSE(fs::exists(base()));
}

TEST_F(DeviceCtxTest, RefusedNamesAreErrorsAndCreateNothing) {
  // The last name is built with length 3 so that its NUL byte stays in the string. Made from the
  // literal alone it would end at "a" and be an ordinary name.
  for (std::string name : {std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
                           std::string("../x"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(m_.Get(name)) << name;
    EXPECT_FALSE(m_.GetSubfolder(name, "album")) << name;
    EXPECT_FALSE(m_.GetSubfolder("p1", name)) << name;
    EXPECT_FALSE(m_.ListSubfolders(name)) << name;
    // These three calls give nothing back to check, so the existence checks after the loop are
    // what covers them.
    m_.Remove(name);
    m_.RemoveSubfolder("p1", name);
    m_.SetSubfolderSourcePath("p1", name, "/x");
  }
  // Get accepts an empty id, but the album calls treat an empty id or album name as an error.
  EXPECT_FALSE(m_.GetSubfolder("", "album"));
  EXPECT_FALSE(m_.GetSubfolder("p1", ""));
  EXPECT_FALSE(m_.ListSubfolders(""));
  EXPECT_FALSE(fs::exists(base()));
  // "../x" joined to the base folder lib would land here, beside lib and outside the check above.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(DeviceCtxTest, FirstGetMakesThePhoneLayout) {
  auto c = m_.Get("p1");
  ASSERT_TRUE(c) << c.error().message();
  const Ctx& ctx = **c;
  EXPECT_EQ(ctx.Path, base() + "/p1");
  EXPECT_EQ(ctx.ThumbDir, base() + "/p1/.thumbnails");
  EXPECT_NE(ctx.DB, nullptr);
  EXPECT_NE(ctx.AlbumsDB, nullptr);
  EXPECT_NE(ctx.SemanticFoldersDB, nullptr);
  for (const char* made : {"tolvo.db", "Albums/folders.db", "Albums/semantic_folders.db"}) {
    EXPECT_TRUE(fs::is_regular_file(ctx.Path + "/" + made)) << made;
  }
  // ThumbDir is only a path at this point; opening the phone does not make the folder.
  EXPECT_FALSE(fs::exists(ctx.ThumbDir));
  // Both sides are pointers, so the second Get must return the very same object and not just an
  // equal one.
  EXPECT_EQ(*m_.Get("p1"), *c);
}

TEST_F(DeviceCtxTest, ConcurrentFirstGetsShareOneContext) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes to its own slot without a lock and
  // nothing moves the storage. A failed Get leaves its slot null, which the comparison with the
  // non-null first slot then catches.
  std::vector<std::shared_ptr<Ctx>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto c = m_.Get("p1");
      if (c) got[i] = *c;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
}

TEST_F(DeviceCtxTest, RegistryThatCannotOpenIsLoggedAndLeftOut) {
  // A folder standing where the database file belongs makes that one registry fail to open.
  fs::create_directories(base() + "/p1/Albums/folders.db");
  base::SetLogCapture(true);
  auto c = m_.Get("p1");
  // Taken before the first assertion, which may leave the test early, so that capture is switched
  // off in any case.
  std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->AlbumsDB, nullptr);
  EXPECT_NE((*c)->SemanticFoldersDB, nullptr);
  EXPECT_NE(log.find("albumsdb: open " + base() + "/p1/Albums failed: "), std::string::npos) << log;
}

TEST_F(DeviceCtxTest, MissingAlbumFolderFailsUntilItExists) {
  // Opening the phone makes its Albums folder, so the failure below is due to the missing album
  // alone.
  ASSERT_TRUE(m_.Get("p1"));
  EXPECT_FALSE(m_.GetSubfolder("p1", "Trip"));
  EXPECT_FALSE(fs::exists(albumDir("p1", "Trip")));

  fs::create_directories(albumDir("p1", "Trip"));
  auto a = m_.GetSubfolder("p1", "Trip");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Path, albumDir("p1", "Trip"));
  EXPECT_EQ((*a)->ThumbDir, albumDir("p1", "Trip") + "/.thumbnails");
  EXPECT_EQ((*a)->SourcePath(), "");
  EXPECT_TRUE(fs::exists(albumDir("p1", "Trip") + "/tolvo.db"));
  // The earlier failure was not remembered, but the success is: the second call returns the same
  // context.
  EXPECT_EQ(*m_.GetSubfolder("p1", "Trip"), *a);
}

TEST_F(DeviceCtxTest, SourceFileIsTrimmedAndCanBeReplaced) {
  testutil::WriteAll(albumDir("p1", "Mem") + "/.source", "  /home/u/Pictures/Trip\r\n");
  // The phone was not opened with Get first; an album can be opened on its own.
  auto a = m_.GetSubfolder("p1", "Mem");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->SourcePath(), "/home/u/Pictures/Trip");

  m_.SetSubfolderSourcePath("p1", "Mem", " /mnt/Trip\n");
  // The new path shows through the pointer obtained earlier, so the cached context is changed in
  // place and not replaced.
  EXPECT_EQ((*a)->SourcePath(), "/mnt/Trip");
  // An album that is not cached is left alone.
  m_.SetSubfolderSourcePath("p1", "Other", "/x");
  EXPECT_FALSE(m_.GetSubfolder("p1", "Other"));
}

TEST_F(DeviceCtxTest, ListSubfoldersListsAlbumFoldersOnly) {
  // A valid id with no folder yet gives an empty list, whereas a refused name gives an error.
  auto none = m_.ListSubfolders("p1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(m_.Get("p1"));
  for (const char* name : {"b", "B", "a", ".hidden"}) fs::create_directories(albumDir("p1", name));
  testutil::WriteAll(albumDir("p1", "notes.txt"), "x");
  fs::create_directory_symlink(albumDir("p1", "a"), albumDir("p1", "link"));
  auto names = m_.ListSubfolders("p1");
  ASSERT_TRUE(names) << names.error().message();
  // The order is by byte value, so "B" (0x42) comes before "a" (0x61). The dot folder, the plain
  // file and the link are left out, even though the link points to a folder.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "b"}));
}

TEST_F(DeviceCtxTest, HeldContextsAnswerErrorsAfterRemove) {
  auto phone = m_.Get("ab");
  ASSERT_TRUE(phone);
  std::shared_ptr<Ctx> held = *phone;
  // "ab" is a prefix of "abc", so a removal that compared paths by bare prefix would close the
  // wrong phone's album too.
  for (const char* id : {"ab", "abc"}) fs::create_directories(albumDir(id, "x"));
  auto abAlbum = m_.GetSubfolder("ab", "x");
  auto abcAlbum = m_.GetSubfolder("abc", "x");
  ASSERT_TRUE(abAlbum && abcAlbum);

  m_.Remove("ab");
  auto rows = held->DB->ListAll();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "sql: database is closed");
  EXPECT_FALSE(held->AlbumsDB->ListFolders());
  EXPECT_FALSE(held->SemanticFoldersDB->ListFolders());
  EXPECT_FALSE((*abAlbum)->DB->ListAll());

  // The phone abc shares the prefix but keeps its album.
  EXPECT_TRUE((*abcAlbum)->DB->ListAll());
  EXPECT_EQ(*m_.GetSubfolder("abc", "x"), *abcAlbum);

  // A fresh Get opens the phone again.
  auto again = m_.Get("ab");
  ASSERT_TRUE(again);
  // held keeps the old object alive, so the new one cannot reuse its address and the comparison is
  // reliable.
  EXPECT_NE(*again, held);
  EXPECT_TRUE((*again)->DB->ListAll());
}

TEST_F(DeviceCtxTest, RemoveSubfolderClosesOnlyThatAlbum) {
  fs::create_directories(albumDir("p1", "x"));
  fs::create_directories(albumDir("p1", "y"));
  auto x = m_.GetSubfolder("p1", "x");
  auto y = m_.GetSubfolder("p1", "y");
  ASSERT_TRUE(x && y);
  m_.RemoveSubfolder("p1", "x");
  EXPECT_FALSE((*x)->DB->ListAll());
  EXPECT_TRUE((*y)->DB->ListAll());
  EXPECT_NE(*m_.GetSubfolder("p1", "x"), *x);
}

TEST_F(DeviceCtxTest, CloseAndSetBasePathCloseEverything) {
  fs::create_directories(albumDir("p1", "x"));
  auto phone = m_.Get("p1");
  auto album = m_.GetSubfolder("p1", "x");
  ASSERT_TRUE(phone && album);
  m_.Close();
  EXPECT_FALSE((*phone)->DB->ListAll());
  EXPECT_FALSE((*album)->DB->ListAll());
  // Close drops the open contexts but keeps the base path, so the manager can be used again
  // straight away.
  EXPECT_EQ(m_.BasePath(), base());

  auto reopened = m_.Get("p1");
  ASSERT_TRUE(reopened);
  std::string other = dir_ / "moved";
  m_.SetBasePath(other);
  EXPECT_FALSE((*reopened)->DB->ListAll());
  EXPECT_EQ(m_.BasePath(), other);
  auto moved = m_.Get("p1");
  ASSERT_TRUE(moved);
  // The same id now resolves under the new base, which shows that no context of the old base is
  // reused.
  EXPECT_EQ((*moved)->Path, other + "/p1");
  EXPECT_TRUE(fs::exists(other + "/p1/tolvo.db"));
}

}  // namespace
}  // namespace tolvo::devicectx
