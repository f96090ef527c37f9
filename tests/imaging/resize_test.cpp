#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "imaging/fixtures.h"
#include "imaging/image.h"

namespace tolvo::imaging {
namespace {

using fixtures::Solid;

struct ConstCase {
  int sw, sh, dw, dh;
  uint8_t r, g, b, a;
};

// A flat image has nothing to ring or blur: every kernel must give the same colour back,
// including straight-alpha colour under partial transparency.
TEST(ResizeTest, ConstantImageStaysConstant) {
  const std::vector<ConstCase> cases = {
      {40, 30, 13, 10, 12, 200, 90, 255},   // shrink
      {7, 5, 29, 31, 250, 3, 128, 255},     // enlarge
      {1, 1, 48, 48, 10, 20, 30, 255},      // single pixel
      {16, 16, 9, 23, 200, 100, 50, 128},   // half transparent
      {16, 16, 8, 8, 0, 0, 0, 0},           // fully transparent
  };
  for (const auto& c : cases) {
    const Image src = Solid(c.sw, c.sh, c.r, c.g, c.b, c.a);
    for (auto scale : {&ScaleCatmullRom, &ScaleApproxBiLinear}) {
      const Image dst = scale(src, c.dw, c.dh);
      ASSERT_EQ(dst.width, c.dw);
      ASSERT_EQ(dst.height, c.dh);
      for (int y = 0; y < dst.height; ++y) {
        for (int x = 0; x < dst.width; ++x) {
          const uint8_t* p = dst.at(x, y);
          const uint8_t want[4] = {c.r, c.g, c.b, c.a};
          for (int ch = 0; ch < 4; ++ch) {
            ASSERT_NEAR(p[ch], want[ch], 1) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh << " at " << x
                                            << "," << y << " channel " << ch;
          }
        }
      }
    }
  }
}

Image grayRow(const std::vector<uint8_t>& values) {
  Image img(static_cast<int>(values.size()), 1);
  for (size_t i = 0; i < values.size(); ++i) {
    uint8_t* p = img.at(static_cast<int>(i), 0);
    p[0] = p[1] = p[2] = values[i];
    p[3] = 0xff;
  }
  return img;
}

void expectRow(const Image& img, const std::vector<int>& want) {
  ASSERT_EQ(img.width, static_cast<int>(want.size()));
  for (int x = 0; x < img.width; ++x) EXPECT_NEAR(img.at(x, 0)[0], want[x], 1) << "x=" << x;
}

// Worked by hand from the kernel: 2x enlargement samples at source positions -0.25, 0.25, ...
// with weights k(0.25)=0.8671875, k(0.75)=0.2265625, k(1.25)=-0.0703125, k(1.75)=-0.0234375,
// renormalised at the edges; the undershoot at the left edge is clamped to 0.
TEST(ResizeTest, CatmullRomDoublesARowAsTheKernelSays) {
  expectRow(ScaleCatmullRom(grayRow({0, 100, 200, 100}), 8, 1), {0, 16, 71, 130, 189, 185, 121, 91});
}

TEST(ResizeTest, ApproxBiLinearDoublesARowWithClampedEdges) {
  expectRow(ScaleApproxBiLinear(grayRow({0, 200}), 4, 1), {0, 50, 150, 200});
}

TEST(ResizeTest, CropKeepsPixelsAndLeavesOutsideTransparent) {
  Image src = Solid(4, 4, 10, 20, 30);
  src.at(2, 1)[0] = 99;
  const Image c = Crop(src, 2, 1, 3, 2);
  ASSERT_EQ(c.width, 3);
  EXPECT_EQ(c.at(0, 0)[0], 99);
  EXPECT_EQ(c.at(1, 1)[3], 255);
  EXPECT_EQ(c.at(2, 0)[3], 0);  // column 4 lies outside the source
}

// Deterministic noise: every pixel differs from its neighbours, so any change of a tap,
// a weight or the order of a sum shows; overshoot past 0 and 255 exercises the clamps.
// Translucent images get alphas of 0, 255 and everything between.
Image noise(int w, int h, bool translucent, uint32_t seed) {
  Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    img.pix[i] = static_cast<uint8_t>(seed >> 24);
    if (i % 4 == 3 && !translucent) img.pix[i] = 0xff;
  }
  return img;
}

// The region scaler must give exactly what turning, scaling the whole image and cropping
// give, for every orientation, shrinking and enlarging, and regions reaching outside.
TEST(ResizeTest, RegionScaleEqualsTurnScaleAndCrop) {
  struct Case {
    int sw, sh, w, h;
    Rect region;
  };
  const std::vector<Case> cases = {
      {150, 113, 53, 40, {6, 0, 40, 40}},     // a thumbnail's shape: 2.8x shrink, centre square
      {113, 150, 40, 53, {0, 6, 40, 40}},
      {37, 50, 40, 54, {0, 7, 40, 40}},       // enlarging
      {1, 1, 12, 12, {0, 0, 12, 12}},         // a single pixel
      {100, 50, 80, 40, {20, 0, 40, 40}},
      {31, 29, 7, 9, {-2, -1, 12, 12}},       // partly outside the scaled image
      {64, 48, 64, 48, {0, 0, 64, 48}},       // same size
      {300, 200, 6, 4, {0, 0, 6, 4}},         // long kernels
      {40, 30, 20, 15, {25, 0, 10, 10}},      // wholly outside
  };
  for (bool translucent : {false, true}) {
    for (const auto& c : cases) {
      const Image src = noise(c.sw, c.sh, translucent, static_cast<uint32_t>(c.sw * 31 + c.sh));
      for (int orientation = 0; orientation <= 9; ++orientation) {
        const Image want = Crop(ScaleCatmullRom(ApplyOrientation(src, orientation), c.w, c.h), c.region.x,
                                c.region.y, c.region.width, c.region.height);
        const Image got = ScaleCatmullRomRegion(src, orientation, c.w, c.h, c.region);
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        EXPECT_TRUE(got.pix == want.pix) << c.sw << "x" << c.sh << "->" << c.w << "x" << c.h << " orientation "
                                         << orientation << (translucent ? " translucent" : " opaque");
      }
    }
  }
}

}  // namespace
}  // namespace tolvo::imaging

namespace tolvo::imaging {
namespace {

// The premultiplied form is the same filtering: opaque pixels come out as the straight form
// has them, a transparent pixel as black, a half-covered one with its colour scaled by alpha.
TEST(ResizeTest, PremultipliedScalingKeepsColourTimesAlpha) {
  Image img(40, 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(x * 6), p[1] = uint8_t(255 - y * 5), p[2] = 77, p[3] = 255;
    }
  }
  EXPECT_EQ(ScaleCatmullRomPremultiplied(img, 17, 9).pix, ScaleCatmullRom(img, 17, 9).pix);

  Image clear = fixtures::Solid(30, 30, 255, 255, 255, 0);
  Image half = fixtures::Solid(30, 30, 200, 100, 50, 128);
  EXPECT_EQ(ScaleCatmullRomPremultiplied(clear, 12, 12).pix, std::vector<uint8_t>(12 * 12 * 4, 0));
  const Image scaled = ScaleCatmullRomPremultiplied(half, 12, 12);
  const uint8_t* p = scaled.at(5, 5);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{100, 50, 25, 128}));
}

}  // namespace
}  // namespace tolvo::imaging
