/*
 * Checks the steps that turn raw cascade hits into face boxes: shaping hits into squares, dropping
 * overlaps, testing for skin colour, and trying again upside down. The steps are tested one by one
 * on small synthetic inputs, then together in DetectFaceDetectionsInDecoded with a tiny hand-made
 * cascade, so no trained model is needed for them.
 */
#include "face/detector.h"

#include <cstring>

#include <gtest/gtest.h>

#include "imaging/image.h"

namespace tolvo::face {
namespace {

imaging::Image Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  imaging::Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
  return img;
}

FaceDetection Det(Box b) {
  FaceDetection d;
  d.Rect = b;
  return d;
}

TEST(Detector, ClusteredHitsBecomeBoxesByTheBoxRules) {
  struct Case {
    const char* what;
    RawHit hit;
    int width, height;
    bool kept;
    Box box;
    float score;
  };
  // A hit is row, column, size and q; a box is left, top, right, bottom. The side is 0.8 of the
  // size, cut to a whole number, and the score is q / 100, at most 1. Size 50 at row 395 and
  // column 390 of 400 starts with side 40 at left 370 and top 375; the right edge leaves 30, then
  // the bottom leaves 25, and the box stays square. At column 398 only 22 would be left, under the
  // minimum of 24.
  const Case cases[] = {
      {"size 29 gives side 23: dropped", {100, 100, 29, 50}, 400, 400, false, {}, 0},
      {"size 30 gives side 24: kept", {100, 100, 30, 50}, 400, 400, true, {88, 88, 112, 112}, 0.5f},
      {"q 14.9 dropped", {100, 100, 50, 14.9f}, 400, 400, false, {}, 0},
      {"q 15 kept", {100, 100, 50, 15}, 400, 400, true, {80, 80, 120, 120}, 0.15f},
      {"q 250 scores 1", {100, 100, 50, 250}, 400, 400, true, {80, 80, 120, 120}, 1.0f},
      {"5 px from the left: shifted, not shrunk", {100, 5, 50, 50}, 400, 400, true, {0, 80, 40, 120}, 0.5f},
      {"past the right edge: narrowed", {100, 390, 50, 50}, 400, 400, true, {370, 80, 400, 110}, 0.5f},
      {"past right and bottom: narrowed twice", {395, 390, 50, 50}, 400, 400, true, {370, 375, 395, 400}, 0.5f},
      {"narrowed below 24: dropped", {100, 398, 50, 50}, 400, 400, false, {}, 0},
  };
  for (const Case& c : cases) {
    const std::vector<FaceDetection> got = detectionsFromHits({c.hit}, c.width, c.height);
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.what;
    if (!c.kept) continue;
    EXPECT_EQ(got[0].Rect, c.box) << c.what;
    EXPECT_FLOAT_EQ(got[0].Score, c.score) << c.what;
    EXPECT_FALSE(got[0].HasKeypoints);
  }
}

TEST(Detector, OverlapRemovalKeepsTheLargerOrTheEarlier) {
  struct Case {
    const char* what;
    std::vector<Box> in;
    std::vector<Box> out;
  };
  // The overlap has to be above 0.4 for a box to go. The first pair shares 200 of 400, which is
  // 0.5; the second shares 40 of 100, exactly 0.4, and both stay. The larger area wins, and with
  // equal areas the earlier box.
  const Case cases[] = {
      {"equal areas at IoU 0.5: the later dropped", {{0, 0, 30, 10}, {10, 0, 40, 10}}, {{0, 0, 30, 10}}},
      {"IoU exactly 0.4: both kept", {{0, 0, 10, 10}, {0, 0, 10, 4}}, {{0, 0, 10, 10}, {0, 0, 10, 4}}},
      {"a larger later box drops the earlier", {{0, 0, 10, 10}, {0, 0, 20, 10}}, {{0, 0, 20, 10}}},
      {"apart: both kept", {{0, 0, 10, 10}, {50, 50, 60, 60}}, {{0, 0, 10, 10}, {50, 50, 60, 60}}},
      {"one box", {{0, 0, 10, 10}}, {{0, 0, 10, 10}}},
  };
  for (const Case& c : cases) {
    // The same cases run through the version for plain boxes and the one for detections, which
    // must follow the same rules.
    EXPECT_EQ(deduplicateOverlappingRects(c.in), c.out) << c.what;
    std::vector<FaceDetection> dets;
    for (const Box& b : c.in) dets.push_back(Det(b));
    std::vector<Box> kept;
    for (const FaceDetection& d : deduplicateOverlappingDetections(dets)) kept.push_back(d.Rect);
    EXPECT_EQ(kept, c.out) << c.what;
  }
}

TEST(Detector, TheSkinTestDropsGreenBoxesAndEmptyOnes) {
  imaging::Image img = Filled(100, 50, 200, 150, 120);
  // The right half: green 1.2 times red.
  for (int y = 0; y < 50; ++y) {
    for (int x = 50; x < 100; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = 100;
      p[1] = 120;
      p[2] = 100;
    }
  }
  EXPECT_TRUE(isSkinLike(img, {0, 0, 50, 50}));
  EXPECT_FALSE(isSkinLike(img, {50, 0, 100, 50}));
  EXPECT_TRUE(isSkinLike(img, {-20, -20, 40, 40}));  // clipped to the image
  EXPECT_FALSE(isSkinLike(img, {100, 0, 120, 50}));  // nothing of it inside
  // The green box comes first in the input, so the result also shows that the remaining ones keep
  // their order.
  const std::vector<FaceDetection> kept =
      filterDetectionsBySkinTone(img, {Det({50, 0, 100, 50}), Det({0, 0, 50, 50}), Det({10, 0, 40, 30})});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Rect, (Box{0, 0, 50, 50}));
  EXPECT_EQ(kept[1].Rect, (Box{10, 0, 40, 30}));
}

TEST(Detector, Rotate180TurnsEveryPixel) {
  imaging::Image img(3, 2);
  // The 3 x 2 image has 24 bytes, so each gets its own value. A pixel in the wrong place or with
  // its channels reversed would be noticed.
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i);
  const imaging::Image r = rotate180(img);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(std::vector<uint8_t>(r.at(x, y), r.at(x, y) + 4),
                std::vector<uint8_t>(img.at(2 - x, 1 - y), img.at(2 - x, 1 - y) + 4));
    }
  }
}

// A depth-1 cascade that passes windows whose left point is brighter than their right one,
// with q 20 each: a scene bright on its left only shows "faces" when turned around.
std::optional<Cascade> LeftBrighterCascade() {
  // The layout is a 16-byte header, four bytes for the single test, two float leaves from byte 20,
  // and four bytes that stay zero.
  std::vector<std::byte> b(16 + 4 + 8 + 4, std::byte{0});
  b[8] = std::byte{1};   // depth 1
  b[12] = std::byte{1};  // one tree
  const int8_t test[4] = {0, -70, 0, 70};
  for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<std::byte>(static_cast<uint8_t>(test[i]));
  // The leaf for a passing window gives q 20, above the minimum of 15 that a hit needs to become a
  // box.
  const float leaves[2] = {20.0f, -1.0f};
  std::memcpy(b.data() + 20, leaves, 8);
  return UnpackCascade(b);
}

TEST(Detector, NothingUprightRetriesUpsideDownAndMapsTheBoxesBack) {
  // Skin-coloured on the right, black on the left: upright, no window has a brighter left.
  imaging::Image img = Filled(120, 80, 0, 0, 0);
  // The coloured part covers columns 70 to 119; after the turn it covers columns 0 to 49, which
  // gives windows with a brighter left.
  for (int y = 0; y < 80; ++y) {
    for (int x = 70; x < 120; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = 220;
      p[1] = 170;
      p[2] = 140;
    }
  }
  const auto cascade = LeftBrighterCascade();
  ASSERT_TRUE(cascade.has_value());
  EXPECT_TRUE(detectFaceDetectionsInImage(img, cascade).empty());
  // The expected boxes come from running the same two steps by hand on the turned image, so the
  // comparison below tests just the retry and the mapping.
  const std::vector<FaceDetection> turned =
      filterDetectionsBySkinTone(rotate180(img), detectFaceDetectionsInImage(rotate180(img), cascade));
  ASSERT_FALSE(turned.empty());
  const std::vector<FaceDetection> got = DetectFaceDetectionsInDecoded(img, cascade);
  ASSERT_EQ(got.size(), turned.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Box t = turned[i].Rect;
    // Turning back swaps the corners: with a width of 120 and a height of 80, {0, 10, 40, 50}
    // becomes {80, 30, 120, 70}, so left stays below right and top below bottom.
    EXPECT_EQ(got[i].Rect, (Box{120 - t[2], 80 - t[3], 120 - t[0], 80 - t[1]}));
  }
}

TEST(Detector, AnUnreadableFileIsTheCallersError) {
  auto got = DetectFaceDetections("/nonexistent/photo.jpg");
  ASSERT_FALSE(got);
  // rfind with position 0 looks only at the start, so the message must begin with this text, while
  // the reason after it may vary by system.
  EXPECT_EQ(got.error().message().rfind("open /nonexistent/photo.jpg", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace tolvo::face
