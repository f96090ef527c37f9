/*
 * Checks the photo previews that thumbnail.h offers: a 400-pixel square made from the photo, and a
 * 48-pixel square made from that first preview, not from the photo. Most tests write a generated
 * image into their own TempDir, run Generate, sometimes pass its result on to
 * GenerateTinyFromExistingThumb, and then inspect the files: names, modes, pixels or exact bytes.
 * referenceSquare rebuilds the expected picture by a slower route, so that the bytes can be
 * compared. Failures are checked twice, by the error's text and by what is left in the folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/fixtures.h"
#include "testutil/tempdir.h"
#include "thumbnail/internal.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::thumbnail {
namespace {

using namespace imaging::fixtures;
namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator throws on a missing folder, and a failed Generate may leave none behind, so
  // a missing folder counts as empty.
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the result comparable with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

imaging::Decoded decodeFile(const std::string& path) {
  auto d = imaging::DecodeFile(path);
  // The streamed part runs only when the check fails, so error() is not read from a good result.
  // After a failure the caller goes on with an empty Decoded.
  EXPECT_TRUE(d) << d.error().message();
  return d.value_or(imaging::Decoded{});
}

TEST(PhotoTest, CenterCropPlan) {
  struct Case {
    int w, h, sw, sh, x, y;
  };
  // The short side becomes 400, the long side keeps the ratio rounded down, and the offset is half
  // the surplus, also rounded down. For 4000x3000: 4000 * 400 / 3000 = 533, and (533 - 400) / 2 =
  // 66. Images smaller than the square are enlarged: 100x50 becomes 800x400 with offset 200.
  const std::vector<Case> cases = {
      {4000, 3000, 533, 400, 66, 0}, {3000, 4000, 400, 533, 0, 66}, {100, 50, 800, 400, 200, 0},
      {97, 130, 400, 536, 0, 68},    {4624, 3468, 533, 400, 66, 0}, {1, 1, 400, 400, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = internal::PlanCenterCrop(c.w, c.h, 400);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scaledWidth, c.sw) << c.w << "x" << c.h;
    EXPECT_EQ(p->scaledHeight, c.sh) << c.w << "x" << c.h;
    EXPECT_EQ(p->xOffset, c.x) << c.w << "x" << c.h;
    EXPECT_EQ(p->yOffset, c.y) << c.w << "x" << c.h;
  }
  auto bad = internal::PlanCenterCrop(0, 10, 400);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid image dimensions");
}

TEST(PhotoTest, SiblingFolders) {
  EXPECT_EQ(TinyDirAdjacent("/lib/a/.thumbnails"), "/lib/a/.thumbnails48x48");
  EXPECT_EQ(VideoProxyDirAdjacent("/lib/a/.thumbnails"), "/lib/a/.videothumbnails480p");
  EXPECT_EQ(VideoTinyProxyDirAdjacent("/lib/a/.thumbnails"), "/lib/a/.videothumbnails360p");
}

// Every edge of the square must be photo, not a black stripe left by a short side of 399.
void expectFilledSquare(const imaging::Image& img, int size) {
  // An ASSERT here leaves only this helper; the calling test carries on and is still marked as
  // failed.
  ASSERT_EQ(img.width, size);
  ASSERT_EQ(img.height, size);
  for (int i = 0; i < size; ++i) {
    for (auto [x, y] : {std::pair{i, 0}, {i, size - 1}, {0, i}, {size - 1, i}}) {
      // Green is enough to tell photo from stripe: the photos passed through here have green 180,
      // while black has 0, and the gap leaves room for JPEG loss.
      ASSERT_GT(img.at(x, y)[1], 100) << "dark pixel at " << x << "," << y;
    }
  }
}

// Restores the process's umask at the end of a test.
struct UmaskGuard {
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it must be put back before other tests create files.
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

TEST(PhotoTest, PreviewsAreCreatedWithMode0666LessTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
    testutil::TempDir dir;
    // Declared after dir, so the old mask is back before the folder is removed, and before the
    // next round sets its own.
    UmaskGuard guard(mask);
    testutil::WriteAll(dir / "a.jpg", MustJPEG(Solid(64, 48, 1, 2, 3)));
    testutil::WriteAll(dir / "b.png", imaging::EncodePNG(Solid(64, 48, 1, 2, 3)).value());
    std::vector<std::string> made = {Generate(dir / "a.jpg", dir / "t").value(), Generate(dir / "b.png", dir / "t").value()};
    made.push_back(GenerateTinyFromExistingThumb(made[0], dir / "m").value());
    for (const auto& path : made) {
      struct stat sb {};
      ASSERT_EQ(::stat(path.c_str(), &sb), 0);
      // Mask 022 gives 0644, 002 gives 0664 and 077 gives 0600. A file left at a fixed 0600, as
      // mkstemp creates it, would pass only under 077.
      EXPECT_EQ(sb.st_mode & 0777, 0666u & ~mask) << path << " umask " << mask;
    }
  }
}

TEST(PhotoTest, JPEGThumbnailAndMicroThumbnailEndToEnd) {
  // The first size is scaled down; the second is smaller than 400 on both sides and must be
  // enlarged.
  for (auto [w, h] : {std::pair{4000, 3000}, {97, 130}}) {
    testutil::TempDir dir;
    const std::string photo = dir / "IMG_1.jpg";
    testutil::WriteAll(photo, MustJPEG(Solid(w, h, 120, 180, 90)));
    const std::string thumbs = dir / "album/.thumbnails";

    auto thumb = Generate(photo, thumbs);
    ASSERT_TRUE(thumb) << thumb.error().message();
    EXPECT_EQ(*thumb, thumbs + "/IMG_1.jpg.thumb");
    EXPECT_EQ(entries(thumbs), std::vector<std::string>{"IMG_1.jpg.thumb"}) << "no temporary file stays";
    struct stat sb {};
    ASSERT_EQ(::stat(thumbs.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0755u);
    const imaging::Decoded t = decodeFile(*thumb);
    // The name ends in .thumb whatever the content, so the format is taken from the decoded bytes.
    EXPECT_EQ(t.format, "jpeg");
    expectFilledSquare(t.image, 400);

    auto tiny = GenerateTinyFromExistingThumb(*thumb, TinyDirAdjacent(thumbs));
    ASSERT_TRUE(tiny) << tiny.error().message();
    EXPECT_EQ(*tiny, dir / "album/.thumbnails48x48/IMG_1.jpg.thumb");
    const imaging::Decoded m = decodeFile(*tiny);
    EXPECT_EQ(m.format, "jpeg");
    expectFilledSquare(m.image, 48);
  }
}

TEST(PhotoTest, RotatedPhotoGivesUprightThumbnail) {
  testutil::TempDir dir;
  const std::string photo = dir / "rot.JPG";
  // Stored 800 x 600 with red top-left; orientation 6 means a quarter turn clockwise.
  testutil::WriteAll(photo, WithExif(MustJPEG(RedTopLeft(800, 600)), ExifFields{.orientation = 6}));
  auto thumb = Generate(photo, dir / ".thumbnails");
  ASSERT_TRUE(thumb) << thumb.error().message();
  // Upright, the photo is 600x800, scaled to 400x533 and cropped by 66 rows at the top. The turn
  // moves the stored top-left corner to the top right; with the orientation ignored, red would
  // stay top left.
  EXPECT_EQ(RedQuadrant(decodeFile(*thumb).image), "TR");
}

// Soft gradients with fine stripes, and alpha varying across the image when translucent:
// enough detail that any change in the scaling shows in the encoded bytes.
imaging::Image pattern(int w, int h, bool translucent) {
  imaging::Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      // x is at most w - 1, so the value stays below 255 and fits the byte.
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      // Blocks 3 pixels wide and 5 high alternate: x=3, y=0 gives 1 and 230, x=3, y=5 gives 2 and
      // 20.
      p[2] = static_cast<uint8_t>((x / 3 + y / 5) % 2 ? 230 : 20);
      p[3] = translucent ? static_cast<uint8_t>((x * 7 + y * 3) % 256) : 0xff;
    }
  }
  return img;
}

// What the thumbnail of a photo file is by the book: decode upright, scale the whole image,
// copy the centred square.
imaging::Image referenceSquare(const std::string& path, int size) {
  auto d = imaging::DecodeFile(path, imaging::DecodeOptions{.minShortSide = 2 * size});
  EXPECT_TRUE(d) << d.error().message();
  if (!d) return {};
  // The plan uses the full size, not that of d->image, so the crop does not depend on the size at
  // which the pixels were decoded.
  auto plan = internal::PlanCenterCrop(d->fullWidth, d->fullHeight, size);
  EXPECT_TRUE(plan);
  if (!plan) return {};
  return imaging::Crop(imaging::ScaleCatmullRom(d->image, plan->scaledWidth, plan->scaledHeight), plan->xOffset,
                       plan->yOffset, size, size);
}

// The fast path (stored pixels read through the orientation, only the square filtered) must
// write byte for byte the previews the plain decode, turn, scale and crop give.
TEST(PhotoTest, PreviewsEqualTheReferencePipeline) {
  struct Case {
    int w, h, orientation;
  };
  // Orientations 5 to 8 swap the sides: 97x130 with orientation 5 is 130x97 upright, so it scales
  // to 536x400 with x offset 68.
  const std::vector<Case> cases = {
      {1600, 1200, 1}, {1600, 1200, 6}, {1200, 1600, 8}, {1000, 700, 3}, {97, 130, 5}, {130, 97, 2},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string photo = dir / "p.jpg";
    testutil::WriteAll(photo, WithExif(MustJPEG(pattern(c.w, c.h, false)), ExifFields{.orientation = c.orientation}));
    const std::string thumbs = dir / ".thumbnails";
    auto thumb = Generate(photo, thumbs);
    ASSERT_TRUE(thumb) << thumb.error().message();
    EXPECT_EQ(testutil::ReadAll(*thumb), imaging::EncodeJPEG(referenceSquare(photo, 400), 85).value())
        << c.w << "x" << c.h << " orientation " << c.orientation;
    auto tiny = GenerateTinyFromExistingThumb(*thumb, TinyDirAdjacent(thumbs));
    ASSERT_TRUE(tiny) << tiny.error().message();
    // The reference starts from the written thumbnail, so the loss of its first JPEG encoding is
    // part of both sides. The qualities, 85 and 40, must match those of the previews or the bytes
    // differ.
    EXPECT_EQ(testutil::ReadAll(*tiny), imaging::EncodeJPEG(referenceSquare(*thumb, 48), 40).value())
        << c.w << "x" << c.h << " orientation " << c.orientation;
  }

  testutil::TempDir dir;
  const std::string photo = dir / "t.png";
  testutil::WriteAll(photo, imaging::EncodePNG(pattern(700, 450, true)).value());
  auto thumb = Generate(photo, dir / ".thumbnails");
  ASSERT_TRUE(thumb) << thumb.error().message();
  EXPECT_EQ(testutil::ReadAll(*thumb), imaging::EncodePNG(referenceSquare(photo, 400)).value());
}

TEST(PhotoTest, PNGKeepsPNGThumbnailAndAlphaWhileMicroIsJPEG) {
  testutil::TempDir dir;
  const std::string photo = dir / "shot.png";
  testutil::WriteAll(photo, imaging::EncodePNG(Solid(600, 500, 10, 200, 30, 128)).value());
  auto thumb = Generate(photo, dir / ".thumbnails");
  ASSERT_TRUE(thumb) << thumb.error().message();
  const std::string bytes = testutil::ReadAll(*thumb);
  ASSERT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n"));
  const imaging::Decoded t = decodeFile(*thumb);
  EXPECT_NEAR(t.image.at(200, 200)[3], 128, 1);
  // Colour must survive scaling unmultiplied: 200 left multiplied by alpha 128 would read about
  // 100. The small tolerances allow for rounding.
  EXPECT_NEAR(t.image.at(200, 200)[1], 200, 2);

  auto tiny = GenerateTinyFromExistingThumb(*thumb, TinyDirAdjacent(dir / ".thumbnails"));
  ASSERT_TRUE(tiny) << tiny.error().message();
  EXPECT_TRUE(testutil::ReadAll(*tiny).starts_with("\xff\xd8"));
  EXPECT_EQ(decodeFile(*tiny).image.width, 48);
}

TEST(PhotoTest, UndecodablePhotosGiveErrorAndNoFile) {
  testutil::TempDir dir;
  const std::string thumbs = dir / ".thumbnails";
  struct Case {
    std::string name, data, error;
  };
  // d.jpg holds GIF data, so the content decides and not the extension. At four bytes a pixel,
  // 50000x50000 would need 10 GB, so it has to be refused by its stated size.
  const std::vector<Case> cases = {
      {"a.gif", kGIF, "image: unknown format"},
      {"b.webp", kWebP, "image: unknown format"},
      {"c.heic", kHEIC, "image: unknown format"},
      {"d.jpg", kGIF, "image: unknown format"},
      {"huge.png", PNGHeaderOnly(50000, 50000), "image: too large: 50000x50000"},
  };
  for (const auto& c : cases) {
    testutil::WriteAll(dir / c.name, c.data);
    auto thumb = Generate(dir / c.name, thumbs);
    ASSERT_FALSE(thumb) << c.name;
    EXPECT_EQ(thumb.error().message(), c.error) << c.name;
  }
  auto missing = Generate(dir / "gone.jpg", thumbs);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open ")) << missing.error().message();
  EXPECT_TRUE(entries(thumbs).empty());
}

// When the finished preview cannot be moved into place, its temporary file goes too.
TEST(PhotoTest, FailedRenameLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  const std::string thumbs = dir / ".thumbnails";
  testutil::WriteAll(dir / "x.jpg", MustJPEG(Solid(50, 50, 1, 2, 3)));
  // A file cannot be renamed onto a directory, even by root, so this forces the last step to fail
  // after the preview has been written.
  fs::create_directories(thumbs + "/x.jpg.thumb/blocker");
  auto thumb = Generate(dir / "x.jpg", thumbs);
  ASSERT_FALSE(thumb);
  EXPECT_TRUE(thumb.error().message().starts_with("rename ")) << thumb.error().message();
  EXPECT_EQ(entries(thumbs), std::vector<std::string>{"x.jpg.thumb"});
}

}  // namespace
}  // namespace tolvo::thumbnail
