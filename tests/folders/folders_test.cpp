#include "folders/folders.h"

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tolvo::folders {
namespace {

TEST(FoldersTest, InitReadsTheLegacyList) {
  testing_only::Reset();
  testutil::TempDir dir;
  testutil::WriteAll(dir / kFoldersFileName,
                     R"({"folders": [{"name": "a", "path": "/x/a"}, {"NAME": "b", "path": "rel"}]})");
  ASSERT_TRUE(Init(dir.path()));
  EXPECT_EQ(List(), (std::vector<Folder>{{"a", "/x/a"}, {"b", "rel"}}));
  EXPECT_EQ(DefaultFolderName(), "default");
}

TEST(FoldersTest, MissingNullAndBrokenFiles) {
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
  };
  const Case cases[] = {{nullptr, true}, {"null", true}, {"{}", true}, {R"({"folders": null})", true},
                        {"{", false}, {"[]", false}, {R"({"folders": {}})", false},
                        {R"({"folders": [{"name": 1}]})", false}};
  for (const auto& c : cases) {
    testing_only::Reset();
    testutil::TempDir dir;
    if (c.content) testutil::WriteAll(dir / kFoldersFileName, c.content);
    EXPECT_EQ(Init(dir.path()).has_value(), c.ok) << (c.content ? c.content : "(missing)");
    EXPECT_TRUE(List().empty());
  }
}

}  // namespace
}  // namespace tolvo::folders
