#include "face/cascade.h"

#include <cstring>
#include <random>
#include <map>

#include <gtest/gtest.h>

#include "face/detector.h"
#include "imaging/image.h"

namespace tolvo::face {
namespace {

// A cascade in the published layout, built by hand.
struct Tree {
  std::vector<std::array<int8_t, 4>> tests;
  std::vector<float> leaves;
  float threshold = 0;
};

std::vector<std::byte> Pack(int depth, const std::vector<Tree>& trees) {
  std::vector<std::byte> out;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  };
  auto putF = [&](float f) {
    uint32_t v = 0;
    std::memcpy(&v, &f, 4);
    put32(v);
  };
  putF(0);
  putF(0);
  put32(static_cast<uint32_t>(depth));
  put32(static_cast<uint32_t>(trees.size()));
  for (const Tree& t : trees) {
    for (const auto& test : t.tests) {
      for (int8_t b : test) out.push_back(static_cast<std::byte>(static_cast<uint8_t>(b)));
    }
    for (float f : t.leaves) putF(f);
    putF(t.threshold);
  }
  return out;
}

// rows x cols of grey 0, with the columns below brightCols at 200.
std::vector<uint8_t> BrightLeft(int rows, int cols, int brightCols) {
  std::vector<uint8_t> px(static_cast<size_t>(rows) * cols, 0);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < brightCols; ++c) px[static_cast<size_t>(r) * cols + c] = 200;
  }
  return px;
}

// One tree of depth 1: the pixel 70/256 of the size left of the centre against the one
// 70/256 right of it; a brighter left point gives leaf 0 (+1), else leaf 1 (-1).
const Tree kLeftBrighter{.tests = {{0, -70, 0, 70}}, .leaves = {1.0f, -1.0f}, .threshold = 0.0f};
// Compares a pixel with itself, so always takes leaf 1.
Tree Always(float leaf, float threshold) { return {.tests = {{0, 0, 0, 0}}, .leaves = {0.0f, leaf}, .threshold = threshold}; }

TEST(Cascade, TheCarriedCascadeUnpacksToItsPublishedShape) {
  EXPECT_EQ(CarriedCascade().size(), 239632u);
  const auto& c = CarriedCascadeUnpacked();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->depth, 6);
  EXPECT_EQ(c->trees, 468);
  EXPECT_EQ(c->leaves.size(), 468u * 64);
  EXPECT_EQ(c->tests.size(), 468u * 63 * 4);
}

TEST(Cascade, BrokenBytesDoNotUnpack) {
  std::vector<std::byte> good = Pack(1, {kLeftBrighter});
  EXPECT_TRUE(UnpackCascade(good).has_value());
  EXPECT_FALSE(UnpackCascade({}).has_value());
  EXPECT_FALSE(UnpackCascade(std::span(good).first(good.size() - 1)).has_value());
  good.push_back(std::byte{0});
  EXPECT_FALSE(UnpackCascade(good).has_value());
  EXPECT_FALSE(UnpackCascade(Pack(0, {})).has_value());
}

TEST(Cascade, TheRealCascadeFindsNoFaceOnAUniformOrANoiseImage) {
  imaging::Image flat(320, 240);
  for (size_t i = 0; i < flat.pix.size(); ++i) flat.pix[i] = i % 4 == 3 ? 255 : 128;
  EXPECT_TRUE(DetectFaceDetectionsInDecoded(flat).empty());

  imaging::Image noise(320, 240);
  std::mt19937 rng(7);
  for (size_t i = 0; i < noise.pix.size(); ++i) noise.pix[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(rng());
  EXPECT_TRUE(DetectFaceDetectionsInDecoded(noise).empty());
}

TEST(Cascade, NoCascadeOrOneWithoutTreesFindsNothing) {
  imaging::Image img(64, 64);
  EXPECT_TRUE(DetectFaceDetectionsInDecoded(img, std::nullopt).empty());
  auto none = UnpackCascade(Pack(1, {}));
  ASSERT_TRUE(none.has_value());
  std::vector<uint8_t> px(64 * 64, 0);
  const GreyImage g{.pixels = px.data(), .rows = 64, .cols = 64, .stride = 64};
  EXPECT_TRUE(ScanCascade(*none, g, {}).empty());
}

TEST(Cascade, WindowsAreTestedInSixteenthsOfAPixelAndScannedInSteps) {
  // 30 rows x 40 columns, bright where the column is below 21. At size 24 a test offset of
  // 70 is 70 * 24 / 256 = 6.5625 pixels: the left point is column c - 7, the right c + 6, so
  // the window passes for c from 15 to 27. Centres run 13, 15, ..., 17 for rows and 13, 15,
  // ..., 27 for columns (step 2.4 rounded down).
  const std::vector<uint8_t> px = BrightLeft(30, 40, 21);
  const GreyImage g{.pixels = px.data(), .rows = 30, .cols = 40, .stride = 40};
  auto c = UnpackCascade(Pack(1, {kLeftBrighter}));
  ASSERT_TRUE(c.has_value());
  const std::vector<RawHit> hits = ScanCascade(*c, g, {.minSize = 24, .maxSize = 24});
  std::vector<std::pair<int, int>> got;
  for (const RawHit& h : hits) {
    got.emplace_back(h.row, h.col);
    EXPECT_EQ(h.size, 24);
    EXPECT_FLOAT_EQ(h.q, 1.0f);
  }
  std::vector<std::pair<int, int>> want;
  for (int r : {13, 15, 17}) {
    for (int col = 15; col <= 27; col += 2) want.emplace_back(r, col);
  }
  EXPECT_EQ(got, want);

  // All overlap their neighbours: one hit at the means, with the sum of q.
  const std::vector<RawHit> joined = ClusterHits(hits, 0.25);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].row, 15);
  EXPECT_EQ(joined[0].col, 21);  // 147 / 7
  EXPECT_EQ(joined[0].size, 24);
  EXPECT_FLOAT_EQ(joined[0].q, 21.0f);
}

TEST(Cascade, QIsTheScoreLessTheLastThresholdAndAnyTreeCanReject) {
  const std::vector<uint8_t> px = BrightLeft(30, 40, 21);
  const GreyImage g{.pixels = px.data(), .rows = 30, .cols = 40, .stride = 40};
  auto two = UnpackCascade(Pack(1, {kLeftBrighter, Always(0.5f, 0.25f)}));
  ASSERT_TRUE(two.has_value());
  auto q = ClassifyWindow(*two, g, 15, 21, 24);
  ASSERT_TRUE(q.has_value());
  EXPECT_FLOAT_EQ(*q, 1.25f);  // 1 + 0.5 - 0.25
  EXPECT_FALSE(ClassifyWindow(*two, g, 15, 13, 24).has_value());  // the first tree rejects

  auto strict = UnpackCascade(Pack(1, {kLeftBrighter, Always(0.5f, 2.0f)}));
  EXPECT_FALSE(ClassifyWindow(*strict, g, 15, 21, 24).has_value());
  // A window reaching past the image is never tested.
  EXPECT_FALSE(ClassifyWindow(*two, g, 15, 28, 24).has_value());
}

TEST(Cascade, SizesGrowByTheScaleFactorRoundedDown) {
  std::vector<uint8_t> px(40 * 40, 0);
  const GreyImage g{.pixels = px.data(), .rows = 40, .cols = 40, .stride = 40};
  auto c = UnpackCascade(Pack(1, {Always(1.0f, 0.0f)}));
  const std::vector<RawHit> hits = ScanCascade(*c, g, {.minSize = 24, .maxSize = 30});
  std::map<int, int> perSize;
  for (const RawHit& h : hits) ++perSize[h.size];
  // 24: step 2, 8 x 8 centres; 26: 7 x 7; 28: 6 x 6; 30: step 3, centres 16, 19, 22.
  EXPECT_EQ(perSize, (std::map<int, int>{{24, 64}, {26, 49}, {28, 36}, {30, 9}}));
}

TEST(Cascade, HitsJoinTransitively) {
  // A overlaps B (0.41) and B overlaps C, but A and C barely meet (0.09): one component.
  const std::vector<RawHit> hits{{50, 0, 24, 1}, {200, 200, 30, 2}, {50, 10, 24, 3}, {50, 20, 24, 4}};
  const std::vector<RawHit> joined = ClusterHits(hits, 0.25);
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].row, 50);
  EXPECT_EQ(joined[0].col, 10);
  EXPECT_EQ(joined[0].size, 24);
  EXPECT_FLOAT_EQ(joined[0].q, 8.0f);
  EXPECT_EQ(joined[1].col, 200);
  EXPECT_FLOAT_EQ(joined[1].q, 2.0f);
}

}  // namespace
}  // namespace tolvo::face
