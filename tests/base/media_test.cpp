/*
 * Checks the photo, video and combined media tests on file extensions against one table, in mixed
 * case.
 */
#include "base/media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::base {
namespace {

TEST(Media, ClassifiesExtensionsInAnyCase) {
  struct Case {
    std::string ext;
    bool photo;
    bool video;
  };
  // The dot is required and the whole extension must match, so "jpg", ".jpg " and ".jpgx" are
  // refused, as are .tiff and .m4v.
  const std::vector<Case> cases = {
      {".jpg", true, false},  {".JPG", true, false},   {".jpeg", true, false}, {".png", true, false},
      {".gif", true, false},  {".webp", true, false},  {".HeIc", true, false}, {".mp4", false, true},
      {".MOV", false, true},  {".avi", false, true},   {".mkv", false, true},  {".WebM", false, true},
      {"jpg", false, false},  {".jpg ", false, false}, {".tiff", false, false}, {"", false, false},
      {".", false, false},    {".mp", false, false},   {".jpgx", false, false}, {".m4v", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPhotoExt(c.ext), c.photo) << c.ext;
    EXPECT_EQ(isVideo(c.ext), c.video) << c.ext;
    // Media means photo or video, so this column is derived.
    EXPECT_EQ(isMediaExt(c.ext), c.photo || c.video) << c.ext;
  }
}

}  // namespace
}  // namespace tolvo::base
