/*
 * Checks which contents of the folder list file Load accepts and what it returns for them.
 */
#include "folders/folders.h"

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tolvo::folders {
namespace {

TEST(FoldersTest, LoadReadsTheLegacyList) {
  testutil::TempDir dir;
  // The second entry shows that key case does not matter and that a relative path is returned
  // unchanged.
  testutil::WriteAll(dir / kFoldersFileName,
                     R"({"folders": [{"name": "a", "path": "/x/a"}, {"NAME": "b", "path": "rel"}]})");
  auto list = Load(dir.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Folder>{{"a", "/x/a"}, {"b", "rel"}}));
  EXPECT_EQ(DefaultFolderName(), "default");
}

TEST(FoldersTest, MissingNullAndBrokenFiles) {
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
  };
  // A missing file, null, or an absent or null list loads as empty. Broken JSON or a value of the
  // wrong type fails the load as a whole.
  const Case cases[] = {{nullptr, true}, {"null", true}, {"{}", true}, {R"({"folders": null})", true},
                        {"{", false}, {"[]", false}, {R"({"folders": {}})", false},
                        {R"({"folders": [{"name": 1}]})", false}};
  for (const auto& c : cases) {
    testutil::TempDir dir;
    if (c.content) testutil::WriteAll(dir / kFoldersFileName, c.content);
    auto list = Load(dir.path());
    EXPECT_EQ(list.has_value(), c.ok) << (c.content ? c.content : "(missing)");
    if (list) {
      EXPECT_TRUE(list->empty()) << (c.content ? c.content : "(missing)");
    }
  }
}

}  // namespace
}  // namespace tolvo::folders
