/*
 * Checks encoding and decoding of JPEG and PNG on small pictures built in memory. Most tests
 * encode a picture, some splice an EXIF orientation into it, and then decode it and compare
 * format, size or pixels; the others give the decoder data it must refuse and compare the error
 * text. In a decoded result the image has its size after scaling and turning, while fullWidth and
 * fullHeight leave the scaling out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/fixtures.h"
#include "testutil/tempdir.h"

namespace tolvo::imaging {
namespace {

using namespace fixtures;

TEST(CodecTest, JPEGRoundTripKeepsSizeAndColour) {
  const std::string data = MustJPEG(Solid(64, 48, 200, 40, 90), 95);
  auto d = Decode(data);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->format, "jpeg");
  EXPECT_EQ(d->image.width, 64);
  EXPECT_EQ(d->image.height, 48);
  EXPECT_EQ(d->fullWidth, 64);
  const uint8_t* p = d->image.at(30, 20);
  // JPEG is lossy, so the colours may be off by up to 4. Alpha is not stored in the file and must
  // come back as exactly 255.
  EXPECT_NEAR(p[0], 200, 4);
  EXPECT_NEAR(p[1], 40, 4);
  EXPECT_NEAR(p[2], 90, 4);
  EXPECT_EQ(p[3], 255);
}

TEST(CodecTest, PNGRoundTripIsExactAndDropsAlphaOnlyWhenOpaque) {
  Image img = RedTopLeft(10, 6);
  auto opaque = EncodePNG(img);
  ASSERT_TRUE(opaque);
  // Byte 25 is the colour type in the PNG header: 8 bytes of signature, 4 of length, 4 of chunk
  // type, 4 of width, 4 of height and 1 of bit depth come before it.
  EXPECT_EQ((*opaque)[25], 2) << "opaque images are written as RGB";

  // A single pixel that is not opaque must be enough to keep the alpha channel for the whole file.
  img.at(9, 5)[3] = 17;
  auto translucent = EncodePNG(img);
  ASSERT_TRUE(translucent);
  EXPECT_EQ((*translucent)[25], 6) << "alpha needs RGBA";
  auto d = Decode(*translucent);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->format, "png");
  EXPECT_EQ(d->image.pix, img.pix);
}

// The format comes from the bytes: a PNG saved as ".jpg" still decodes as PNG.
TEST(CodecTest, FileFormatIsToldByContentNotName) {
  testutil::TempDir dir;
  testutil::WriteAll(dir / "really-png.jpg", EncodePNG(Solid(3, 3, 1, 2, 3)).value());
  auto d = DecodeFile(dir / "really-png.jpg");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->format, "png");

  auto missing = DecodeFile(dir / "none.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none.jpg") + ": no such file or directory");
}

TEST(CodecTest, RefusesWhatItCannotDecode) {
  struct Case {
    std::string name, data, error_prefix;
  };
  // The two broken files start with a genuine signature, so they get past format detection and
  // fail in the decoder of their own format, which the different prefixes show. Their lengths are
  // given explicitly, 4 + 7 and 8 + 4 bytes.
  const std::vector<Case> cases = {
      {"gif", kGIF, "image: unknown format"},
      {"webp", kWebP, "image: unknown format"},
      {"heic", kHEIC, "image: unknown format"},
      {"empty", "", "image: unknown format"},
      {"broken jpeg", std::string("\xff\xd8\xff\xe0garbage", 11), "invalid JPEG format: "},
      {"broken png", std::string("\x89PNG\r\n\x1a\nxxxx", 12), "png: invalid format: "},
  };
  for (const auto& c : cases) {
    auto d = Decode(c.data);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().message().starts_with(c.error_prefix)) << c.name << ": " << d.error().message();
  }
}

// A few dozen bytes declaring 50000 x 50000 must be refused from the header alone
// (decoding would need 10 GB).
TEST(CodecTest, PixelCapRefusesHugeDeclaredSizes) {
  auto png = Decode(PNGHeaderOnly(50000, 50000));
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "image: too large: 50000x50000");

  // 100 x 100 is 10000 pixels, twice the cap set here.
  auto jpeg = Decode(MustJPEG(Solid(100, 100, 9, 9, 9)), DecodeOptions{.maxPixels = 5000});
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().message(), "image: too large: 100x100");
}

TEST(CodecTest, DCTScalingPicksSmallestSizeAtLeastTheMinimum) {
  const std::string data = MustJPEG(Solid(1600, 1200, 50, 60, 70));
  struct Case {
    int minShortSide, w, h;
  };
  // The results are eighths of the stored size. Two eighths of 1200 are exactly 300, while 301
  // needs three eighths, 450. A minimum of 0 asks for no scaling, and 5000 is more than the
  // picture has, so it stays at full size and is not enlarged.
  for (const Case c : {Case{0, 1600, 1200}, Case{300, 400, 300}, Case{301, 600, 450}, Case{1200, 1600, 1200},
                       Case{5000, 1600, 1200}}) {
    auto d = Decode(data, DecodeOptions{.minShortSide = c.minShortSide});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->image.width, c.w) << c.minShortSide;
    EXPECT_EQ(d->image.height, c.h) << c.minShortSide;
    EXPECT_EQ(d->fullWidth, 1600);
    EXPECT_EQ(d->fullHeight, 1200);
  }
}

// The image is stored with its red quadrant top-left; the tag says how to turn it upright.
TEST(CodecTest, EXIFOrientationTurnsImageUpright) {
  const std::string stored = MustJPEG(RedTopLeft(64, 32));
  struct Case {
    int orientation;
    const char* red;
    bool swapped;
  };
  // Orientations 5 to 8 exchange width and height; 2 to 4 only mirror or turn by 180 degrees.
  const std::vector<Case> cases = {
      {1, "TL", false}, {2, "TR", false}, {3, "BR", false}, {4, "BL", false}, {5, "TL", true},
      {6, "TR", true},  {7, "BR", true},  {8, "BL", true},  {9, "TL", false},  // invalid: as stored
  };
  for (const auto& c : cases) {
    for (int minShort : {0, 16}) {  // orientation applies after DCT scaling as well
      auto d = Decode(WithExif(stored, ExifFields{.orientation = c.orientation}), DecodeOptions{.minShortSide = minShort});
      ASSERT_TRUE(d) << d.error().message();
      // A minimum of 16 halves the stored 64 x 32 to 32 x 16.
      const int scale = minShort ? 2 : 1;
      EXPECT_EQ(d->image.width, (c.swapped ? 32 : 64) / scale) << c.orientation;
      EXPECT_EQ(d->image.height, (c.swapped ? 64 : 32) / scale) << c.orientation;
      // The full size follows the turn but not the scaling, so it is not divided by scale.
      EXPECT_EQ(d->fullWidth, c.swapped ? 32 : 64) << c.orientation;
      EXPECT_EQ(RedQuadrant(d->image), c.red) << "orientation " << c.orientation << " min " << minShort;
    }
  }
}

TEST(CodecTest, JPEGOfTranslucentImageComposesOntoBlack) {
  auto d = Decode(MustJPEG(Solid(16, 16, 255, 255, 255, 0)));
  ASSERT_TRUE(d);
  // JPEG has no alpha, so white with alpha 0 must turn black; the margin of 5 allows for lossy
  // coding.
  EXPECT_LT(d->image.at(8, 8)[0], 5);
}

}  // namespace
}  // namespace tolvo::imaging
