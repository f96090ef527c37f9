// The tree walk, album contents and their fingerprints, and the canonical folder form, on
// small trees made in a temporary folder.
#include "app/albums/album_content.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::app::albums {
namespace {

using testutil::WriteAll;

// Cuts the root off by length, so each path must begin with exactly this root; the listing through
// a symlink below therefore compares only the count.
std::vector<std::string> paths(const albumContent& c, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& f : c.files) out.push_back(f.path.substr(root.size()));
  return out;
}

TEST(AlbumMediaFileTest, ExtensionOfTheLastElement) {
  const struct {
    const char* name;
    bool media;
  } cases[] = {
      {"a.jpg", true},         {"A.JPEG", true},        {"clip.MoV", true},   {"x.webm", true}, {"x.heic", true},
      {"dir.jpg/readme", false}, {"dir\\x.png", true},  {"x.png\\readme", false}, {"noext", false},
      {".jpg", true},          {"x.jpg.txt", false},    {"x.tiff", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAlbumMediaFile(c.name), c.media) << c.name;
}

TEST(AlbumContentTest, ListsMediaInWalkOrderSkippingHiddenFoldersAndLinks) {
  testutil::TempDir dir;
  const std::string root = dir / "Trip";
  WriteAll(root + "/b.jpg", "bb");
  WriteAll(root + "/a/z.png", "zzz");
  WriteAll(root + "/a.mp4", "v");
  WriteAll(root + "/notes.txt", "not media");
  WriteAll(root + "/.thumbnails/b.jpg.thumb.jpg", "preview");
  WriteAll(root + "/.hidden/x.jpg", "hidden");
  WriteAll(dir / "outside/o.jpg", "outside");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/linked").c_str()), 0);
  // Named like a photo on purpose: if links to files were listed, there would be a fourth entry.
  ASSERT_EQ(::symlink((root + "/b.jpg").c_str(), (root + "/alias.jpg").c_str()), 0);
  auto c = readAlbumContent(root);
  ASSERT_OK(c);
  // Each folder's entries are sorted by name and a subfolder is listed in its place, so "a" comes
  // before "a.mp4". Sorting the full paths instead would put "/a.mp4" first, because "." sorts
  // before "/".
  EXPECT_EQ(paths(*c, root), (std::vector<std::string>{"/a/z.png", "/a.mp4", "/b.jpg"}));
  EXPECT_EQ(c->count(), 3);
  EXPECT_EQ(c->bytes(), 6);

  // Picked through a link, the folder is the one it names.
  ASSERT_EQ(::symlink(root.c_str(), (dir / "via").c_str()), 0);
  auto via = readAlbumContent(dir / "via");
  ASSERT_OK(via);
  EXPECT_EQ(via->count(), 3);
}

TEST(AlbumContentTest, MissingFolderAndCancellation) {
  testutil::TempDir dir;
  auto missing = readAlbumContent(dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lstat " + (dir / "gone") + ": no such file or directory");

  WriteAll(dir / "x/a.jpg", "a");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = readAlbumContentContext(ctx, dir / "x");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kErrCanceled));
}

TEST(AlbumContentTest, UnreadableSubfolderEndsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testutil::TempDir dir;
  WriteAll(dir / "x/locked/a.jpg", "a");
  ASSERT_EQ(::chmod((dir / "x/locked").c_str(), 0), 0);
  // The result is held until the mode is restored, so a failed ASSERT cannot leave behind a folder
  // that the clean-up of the temporary folder is unable to empty.
  auto c = readAlbumContent(dir / "x");
  ::chmod((dir / "x/locked").c_str(), 0755);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "open " + (dir / "x/locked") + ": permission denied");
}

TEST(AlbumContentTest, FingerprintCountsBytesOnly) {
  testutil::TempDir dir;
  WriteAll(dir / "one/a.jpg", "photo-1");
  WriteAll(dir / "one/b.jpg", "photo-2");
  WriteAll(dir / "two/deep/er/renamed.jpg", "photo-2");
  WriteAll(dir / "two/other.png", "photo-1");
  WriteAll(dir / "twice/a.jpg", "photo-1");
  WriteAll(dir / "twice/b.jpg", "photo-1");
  WriteAll(dir / "once/a.jpg", "photo-1");
  // Checks with EXPECT because ASSERT returns without a value and cannot stand in a lambda that
  // returns a string. The callback gets the bytes of each step, not a running total, so their sum
  // must equal bytes().
  const auto fp = [&](const std::string& rel) {
    auto c = readAlbumContent(dir / rel);
    EXPECT_TRUE(c);
    int64_t counted = 0;
    auto f = c->fingerprint(base::Context::Background(), [&](int64_t n) { counted += n; });
    EXPECT_TRUE(f);
    EXPECT_EQ(counted, c->bytes());
    return f.value_or("");
  };
  const std::string one = fp("one");
  EXPECT_EQ(one.size(), 64u);
  // In "one" the walk meets photo-1 first; in "two" the folder deep sorts before other.png, so
  // photo-2 comes first. Equal results need the digests to be sorted before they are combined.
  EXPECT_EQ(one, fp("two")) << "names, folders and order do not count";
  EXPECT_NE(fp("twice"), fp("once")) << "a photo held twice counts twice";
  // sha256 of the sorted digests of "photo-1" alone: one digest and no line end.
  EXPECT_EQ(fp("once").size(), 64u);
}

TEST(AlbumContentTest, FileChangedWhileHashed) {
  testutil::TempDir dir;
  const std::string file = dir / "x/a.jpg";
  WriteAll(file, std::string(600000, 'a'));  // three reads of the buffer
  auto c = readAlbumContent(dir / "x");
  ASSERT_OK(c);
  bool changed = false;
  auto f = c->fingerprint(base::Context::Background(), [&](int64_t) {
    // The flag limits this to a single rewrite, made after the first bytes were read. The file is
    // then one byte longer than listed and has other content.
    if (changed) return;
    changed = true;
    WriteAll(file, std::string(600001, 'b'));
  });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "folder changed during examination; please examine it again");

  // Listed, then grown before hashing: the listed size no longer matches.
  WriteAll(file, "small");
  auto listed = readAlbumContent(dir / "x");
  ASSERT_OK(listed);
  WriteAll(file, "larger now");
  // No callback is given here, and the size alone shows the change: 5 bytes were listed and 10 are
  // there now.
  auto g = listed->fingerprint(base::Context::Background(), nullptr);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(errFolderChangedDuringExamination));
}

TEST(AlbumContentTest, FingerprintStopsWhenCancelled) {
  testutil::TempDir dir;
  // Large enough to need more than one read, so that there is a later read for the cancelled
  // context to stop.
  WriteAll(dir / "x/a.jpg", std::string(600000, 'a'));
  auto c = readAlbumContent(dir / "x");
  ASSERT_OK(c);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int reads = 0;
  auto f = c->fingerprint(ctx, [&](int64_t) {
    ++reads;
    cancel();
  });
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(base::kErrCanceled));
  EXPECT_EQ(reads, 1) << "checked before every read";
}

TEST(CanonicalAlbumSourceTest, SameFolderInEveryForm) {
  testutil::TempDir dir;
  const std::string trip = dir / "Trip";
  std::filesystem::create_directories(trip + "/sub");
  // Needs a file system that keeps Trip and trip apart; on one that ignores letter case both names
  // would mean one folder.
  std::filesystem::create_directories(dir / "trip");
  ASSERT_EQ(::symlink(trip.c_str(), (dir / "link").c_str()), 0);
  const std::string want = canonicalAlbumSource(trip);
  for (const std::string& form : {trip + "/", trip + "/./", trip + "/sub/..", dir / "link"}) {
    EXPECT_EQ(canonicalAlbumSource(form), want) << form;
  }
  EXPECT_NE(canonicalAlbumSource(dir / "trip"), want) << "another letter case is another folder";
  EXPECT_EQ(canonicalAlbumSource(dir / "gone/../gone/"), dir / "gone") << "a missing folder keeps its clean form";
}

}  // namespace
}  // namespace tolvo::app::albums
