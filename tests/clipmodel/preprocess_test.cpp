// The image model's input: the size after scaling, the cut-out square, premultiplied values
// (transparent pixels count as black) and the per-channel normalisation.
#include "clipmodel/preprocess.h"

#include <fstream>

#include <gtest/gtest.h>

#include "imaging/codec.h"
#include "imaging/fixtures.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::clipmodel {
namespace {

constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

float Normalised(int c, int v) { return (float(v) / 255.0f - kMean[c]) / kStd[c]; }

// The input value of channel c at (x, y).
float At(const std::vector<float>& in, int c, int x, int y) { return in[c * 50176 + y * 224 + x]; }

void Fill(imaging::Image& img, int x0, int x1, int y0, int y1, std::array<uint8_t, 4> px) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) std::copy(px.begin(), px.end(), img.at(x, y));
  }
}

std::string Write(const testutil::TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(Preprocess, ScaledSizeAndCropOrigin) {
  struct Case {
    int w, h;
    Size scaled;
  };
  for (const Case& c : std::vector<Case>{{640, 480, {298, 224}}, {480, 640, {224, 298}}, {300, 300, {224, 224}},
                                         {224, 224, {224, 224}}, {1000, 3, {74666, 224}}}) {
    EXPECT_EQ(shortestEdgeSize(c.w, c.h), c.scaled) << c.w << "x" << c.h;
  }
  // The cut-out's corner of a 298 x 224 and a 224 x 298 image.
  for (auto [w, h, x0, y0] : std::vector<std::array<int, 4>>{{298, 224, 37, 0}, {224, 298, 0, 37}, {224, 224, 0, 0}}) {
    imaging::Image img(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) *img.at(x, y) = uint8_t(x), img.at(x, y)[1] = uint8_t(y);
    }
    imaging::Image sq = centerCrop(img);
    ASSERT_EQ(sq.width, 224);
    ASSERT_EQ(sq.height, 224);
    EXPECT_EQ(sq.at(0, 0)[0], x0) << w << "x" << h;
    EXPECT_EQ(sq.at(0, 0)[1], y0) << w << "x" << h;
  }
}

// A black band ends a quarter into the long side: after scaling it ends at 74.5 of 298, so
// at 37.5 of the square cut out from 37; in a square image it stays at a quarter.
TEST(Preprocess, LandscapePortraitAndSquareImagesEndToEnd) {
  testutil::TempDir dir;
  struct Case {
    int w, h;
    bool portrait;
    int blackAt, whiteAt;
  };
  for (const Case& c : std::vector<Case>{{640, 480, false, 33, 42}, {480, 640, true, 33, 42}, {400, 400, false, 50, 62}}) {
    imaging::Image img(c.w, c.h);
    const int longSide = c.portrait ? c.h : c.w;
    Fill(img, 0, c.w, 0, c.h, {255, 255, 255, 255});
    if (c.portrait) {
      Fill(img, 0, c.w, 0, longSide / 4, {0, 0, 0, 255});
    } else {
      Fill(img, 0, longSide / 4, 0, c.h, {0, 0, 0, 255});
    }
    auto png = imaging::EncodePNG(img);
    ASSERT_OK(png);
    auto in = preprocess(Write(dir, "img.thumb", *png));
    ASSERT_OK(in);
    ASSERT_EQ(in->size(), kInputValues);
    for (int c2 = 0; c2 < 3; ++c2) {
      const auto black = c.portrait ? At(*in, c2, 100, c.blackAt) : At(*in, c2, c.blackAt, 100);
      const auto white = c.portrait ? At(*in, c2, 100, c.whiteAt) : At(*in, c2, c.whiteAt, 100);
      EXPECT_EQ(black, Normalised(c2, 0)) << c.w << "x" << c.h;
      EXPECT_EQ(white, Normalised(c2, 255)) << c.w << "x" << c.h;
    }
  }
}

TEST(Preprocess, TransparentPixelsCountAsBlack) {
  testutil::TempDir dir;
  imaging::Image img(448, 448);
  Fill(img, 0, 150, 0, 448, {255, 255, 255, 0});      // transparent white
  Fill(img, 150, 300, 0, 448, {255, 255, 255, 128});  // half covered white
  Fill(img, 300, 448, 0, 448, {255, 255, 255, 255});
  auto png = imaging::EncodePNG(img);
  ASSERT_OK(png);
  auto in = preprocess(Write(dir, "alpha.png", *png));
  ASSERT_OK(in);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(At(*in, c, 30, 50), Normalised(c, 0));
    EXPECT_EQ(At(*in, c, 112, 50), Normalised(c, 128));
    EXPECT_EQ(At(*in, c, 200, 50), Normalised(c, 255));
  }
}

TEST(Preprocess, ColoursGoToTheirOwnPlanes) {
  testutil::TempDir dir;
  imaging::Image img(224, 224);
  Fill(img, 0, 224, 0, 224, {10, 120, 250, 255});
  auto jpeg = imaging::EncodePNG(img);
  ASSERT_OK(jpeg);
  auto in = preprocess(Write(dir, "solid.thumb", *jpeg));
  ASSERT_OK(in);
  EXPECT_EQ(At(*in, 0, 223, 223), Normalised(0, 10));
  EXPECT_EQ(At(*in, 1, 0, 0), Normalised(1, 120));
  EXPECT_EQ(At(*in, 2, 5, 100), Normalised(2, 250));
}

// The pixels are taken as stored: a JPEG that says it is upside down stays as it is.
TEST(Preprocess, NoEXIFOrientationIsApplied) {
  testutil::TempDir dir;
  const std::string jpeg =
      imaging::fixtures::WithExif(imaging::fixtures::MustJPEG(imaging::fixtures::RedTopLeft(448, 448)), {.orientation = 3});
  auto in = preprocess(Write(dir, "turned.thumb", jpeg));
  ASSERT_OK(in);
  EXPECT_LT(At(*in, 1, 20, 20), Normalised(1, 60));    // red: no green
  EXPECT_GT(At(*in, 1, 200, 200), Normalised(1, 200));  // white
}

TEST(Preprocess, Errors) {
  testutil::TempDir dir;
  const std::string missing = dir / "missing.jpg";
  EXPECT_EQ(testutil::ErrorText(preprocess(missing)),
            "clipmodel: open " + missing + ": open " + missing + ": no such file or directory");
  const std::string junk = Write(dir, "junk.thumb", "GIF89a not an image we read");
  EXPECT_EQ(testutil::ErrorText(preprocess(junk)).rfind("clipmodel: decode " + junk + ": ", 0), 0u);
}

}  // namespace
}  // namespace tolvo::clipmodel
