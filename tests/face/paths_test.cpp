#include "face/paths.h"

#include <gtest/gtest.h>

namespace tolvo::face {
namespace {

TEST(PathsTest, ModelIDSeparatorsAndBlanksBecomeHyphens) {
  EXPECT_EQ(DBPath("/lib/dev/Albums/Trip", "insightface-buffalo-l-v1"),
            "/lib/dev/Albums/Trip/faces-insightface-buffalo-l-v1.db");
  EXPECT_EQ(DBPath("/album/", "a/b\\c d  e"), "/album/faces-a-b-c-d--e.db");
  EXPECT_EQ(FacesDirPath("/album", "a/b\\c d"), "/album/.faces-a-b-c-d");
  EXPECT_EQ(FacesDirPath("/album", "insightface-buffalo-sc-mbf-v1"), "/album/.faces-insightface-buffalo-sc-mbf-v1");
}

}  // namespace
}  // namespace tolvo::face
