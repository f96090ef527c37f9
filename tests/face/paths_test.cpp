/*
 * Checks how names become paths: the model ID goes into the names of the database and the crop
 * folders, a stored crop name is brought to one form, and that name is then looked up on disk. The
 * naming tests compare strings alone. The lookup tests share a fixture with a small folder tree,
 * since there the result depends on which files exist.
 */
#include "face/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tolvo::face {
namespace {

// Replacement is one for one, with no merging: the two spaces in "d  e" give "d--e". A slash at
// the end of the album path isn't doubled.
TEST(PathsTest, ModelIDSeparatorsAndBlanksBecomeHyphens) {
  EXPECT_EQ(DBPath("/lib/dev/Albums/Trip", "insightface-buffalo-l-v1"),
            "/lib/dev/Albums/Trip/faces-insightface-buffalo-l-v1.db");
  EXPECT_EQ(DBPath("/album/", "a/b\\c d  e"), "/album/faces-a-b-c-d--e.db");
  EXPECT_EQ(FacesDirPath("/album", "a/b\\c d"), "/album/.faces-a-b-c-d");
  EXPECT_EQ(FacesDirPath("/album", "insightface-buffalo-sc-mbf-v1"), "/album/.faces-insightface-buffalo-sc-mbf-v1");
  EXPECT_EQ(AllFacesDirPath("/album", "a/b\\c d"), "/album/.faces-a-b-c-d/all");
  EXPECT_EQ(UniqueFacesDirPath("/album", "a/b\\c d"), "/album/.faces-a-b-c-d/unique");
}

// Person numbers are padded to four digits but not cut, so 7 gives 0007 and 12345 stays whole.
// Singleton numbers get no padding.
TEST(PathsTest, UniqueCopyNames) {
  EXPECT_EQ(UniquePersonThumbRel(7), "unique/person_0007.jpg");
  EXPECT_EQ(UniquePersonThumbRel(12345), "unique/person_12345.jpg");
  EXPECT_EQ(UniqueSingletonThumbRel(42), "unique/singleton_42.jpg");
}

// Trimming and turning backslashes into slashes come before the folder test, so
// "unique\person_0007.jpg" counts as already placed. The test needs the whole folder name:
// "uniquely.jpg" still gets "all/" in front. A blank name stays empty and doesn't become "all/".
TEST(PathsTest, NormalizeThumbRel) {
  const std::pair<const char*, const char*> cases[] = {
      {"  IMG_1\\x_face_0.jpg \t", "all/IMG_1/x_face_0.jpg"},
      {"a_face_0.jpg", "all/a_face_0.jpg"},
      {"all/a_face_0.jpg", "all/a_face_0.jpg"},
      {"unique/person_0007.jpg", "unique/person_0007.jpg"},
      {"unique\\person_0007.jpg", "unique/person_0007.jpg"},
      {"uniquely.jpg", "all/uniquely.jpg"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeThumbRel(in), want) << in;
}

class ResolveThumbPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "all");
    std::filesystem::create_directories(dir_ / "unique");
    // A directory with a crop's name, beside the regular file folder.jpg one level up, makes the
    // lookup pass over the first match by name.
    std::filesystem::create_directories(dir_ / "all/folder.jpg");
    testutil::WriteAll(dir_ / "all/a_face_0.jpg", "a");
    testutil::WriteAll(dir_ / "unique/person_0007.jpg", "p");
    testutil::WriteAll(dir_ / "loose.jpg", "l");
    testutil::WriteAll(dir_ / "folder.jpg", "f");
  }
  testutil::TempDir dir_;
};

TEST_F(ResolveThumbPathTest, CandidatesInOrder) {
  const std::string d = dir_.path();
  const std::pair<std::string, std::string> cases[] = {
      {"all/a_face_0.jpg", d + "/all/a_face_0.jpg"},           // the stored name
      {"a_face_0.jpg", d + "/all/a_face_0.jpg"},               // a bare name: under all
      {"unique/person_0007.jpg", d + "/unique/person_0007.jpg"},
      {"unique\\person_0007.jpg", d + "/unique/person_0007.jpg"},
      {"other/a_face_0.jpg", d + "/all/a_face_0.jpg"},         // the last element under all
      {"other/loose.jpg", d + "/loose.jpg"},                   // the last element in the folder
      {"all/folder.jpg", d + "/folder.jpg"},                   // a folder is no crop
      {"all/missing.jpg", d + "/all/missing.jpg"},             // nowhere: the first candidate
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ResolveThumbPath(d, name), want) << name;
}

TEST_F(ResolveThumbPathTest, NamesThatCouldLeaveTheFolderResolveToNothing) {
  const std::string d = dir_.path();
  // Some of these would reach an existing crop if opened, such as "./all/a_face_0.jpg" and
  // "all//a_face_0.jpg", and still give nothing. The last has an explicit length of 18 to keep the
  // NUL and the "x" behind it.
  const std::string cases[] = {
      "",
      "/etc/passwd",
      "../outside.jpg",
      "all/../../outside.jpg",
      "..\\outside.jpg",
      "all\\..\\..\\outside.jpg",
      "./all/a_face_0.jpg",
      "all//a_face_0.jpg",
      "all/",
      "..",
      std::string("all/a_face_0.jpg\0x", 18),
  };
  for (const auto& name : cases) EXPECT_EQ(ResolveThumbPath(d, name), "") << name;
  EXPECT_EQ(ResolveThumbPath("", "all/a_face_0.jpg"), "");
}

}  // namespace
}  // namespace tolvo::face
