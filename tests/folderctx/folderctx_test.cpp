/*
 * Checks how NewManager turns a list of names and paths into opened folders, and which entries it
 * leaves out.
 */
#include "folderctx/folderctx.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testutil/tempdir.h"

namespace tolvo::folderctx {
namespace {

TEST(FolderCtxTest, OpensListedFoldersAndSkipsBrokenOnes) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  base::SetLogCapture(true);
  // The "missing" directory is never created, so that entry is skipped with a log line while the
  // others still load.
  auto m = NewManager({{"one", dir / "a"}, {"gone", dir / "missing"}, {"one", dir / "b/./"}});
  std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);

  EXPECT_EQ(m->Names(), (std::vector<std::string>{"one"}));
  auto one = m->Get("one");
  ASSERT_NE(one, nullptr);
  // The later entry of a name wins; paths are cleaned.
  EXPECT_EQ(one->Path, dir / "b");
  EXPECT_EQ(one->ThumbDir, dir / "b/.thumbnails");
  EXPECT_TRUE(one->DB->ListAll());
  EXPECT_TRUE(std::filesystem::exists(dir / "b/tolvo.db"));
  EXPECT_EQ(m->Get("gone"), nullptr);
  EXPECT_NE(log.find("folderctx: skip folder gone: "), std::string::npos) << log;
}

TEST(FolderCtxTest, RelativePathsAreMadeAbsolute) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "rel");
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored before the assertions,
  // which may return early.
  std::filesystem::current_path(dir.path());
  auto m = NewManager({{"r", "rel"}});
  std::filesystem::current_path(cwd);
  ASSERT_NE(m->Get("r"), nullptr);
  // Canonical form is compared because the temporary directory may be reached through a symbolic
  // link.
  EXPECT_EQ(m->Get("r")->Path, std::filesystem::canonical(dir / "rel").string());
}

}  // namespace
}  // namespace tolvo::folderctx
