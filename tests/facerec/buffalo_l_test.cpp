// The Buffalo_L engine's detection and embedding steps on hand-made inputs.
#include "facerec/buffalo_l.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json.h"

namespace tolvo::facerec {
namespace {

using Box = std::array<int64_t, 4>;

// Steps four bytes at a time because pix holds interleaved RGBA. Alpha is set to 255 so that
// samples inside the picture can be told from the all-zero result outside it.
imaging::Image Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  imaging::Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = 255;
  }
  return img;
}

TEST(BuffaloLSteps, TheDetectorInputLetterboxesAtTheTopLeft) {
  // A zero byte normalises to (0 - 127.5) / 128 = -0.99609375. The padding is expected to hold
  // this same value, so it reads as black pixels and not as 0.0, which would be mid-grey.
  const float black = -127.5f / 128.0f;
  const size_t plane = 640 * 640;
  {
    // The scale is the smaller of 640 / 1280 and 640 / 960, so 0.5. The picture fills 640 x 480
    // and rows 480 to 639 are padding.
    auto blob = prepareDetBlob(Filled(1280, 960, 255, 127, 0), 640, 127.5f, 128.0f);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->inputWidth, 640);
    EXPECT_EQ(blob->inputHeight, 640);
    EXPECT_FLOAT_EQ(blob->scale, 0.5f);
    ASSERT_EQ(blob->values.size(), 3 * plane);
    // Values lie plane by plane, red first, and the index is channel * plane + row * 640 + column.
    // Row 479, column 639 is the last pixel the resized picture covers.
    EXPECT_FLOAT_EQ(blob->values[0 * plane + 479 * 640 + 639], 127.5f / 128.0f);  // red 255
    EXPECT_FLOAT_EQ(blob->values[1 * plane + 100 * 640 + 100], -0.5f / 128.0f);   // green 127
    EXPECT_FLOAT_EQ(blob->values[2 * plane + 0], black);                           // blue 0
    // Row 480 is the first one below the picture, and it must be padding in all three planes.
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(blob->values[c * plane + 480 * 640 + 5], black);
  }
  {
    // The upright photo becomes 480 x 640, so the padding moves to the right: column 479 is still
    // picture and column 480 is not.
    auto blob = prepareDetBlob(Filled(960, 1280, 255, 255, 255), 640, 127.5f, 128.0f);
    ASSERT_TRUE(blob.has_value());
    EXPECT_FLOAT_EQ(blob->scale, 0.5f);
    EXPECT_FLOAT_EQ(blob->values[639 * 640 + 479], 127.5f / 128.0f);
    EXPECT_FLOAT_EQ(blob->values[639 * 640 + 480], black);
  }
  // 1000 x 1 would be resized to 640 x 0: no input and no scale to return by.
  EXPECT_FALSE(prepareDetBlob(Filled(1000, 1, 9, 9, 9), 640, 127.5f, 128.0f).has_value());
  EXPECT_FALSE(prepareDetBlob(imaging::Image(), 640, 127.5f, 128.0f).has_value());
}

// Hand-made detector outputs for a 64 x 64 input: strides 8, 16, 32 have 128, 32 and 8
// anchors. Stride 8, anchor k sits in cell k / 2: row (k / 2) / 8, column (k / 2) % 8.
struct Outputs {
  // Grouped by kind and then by stride: scores at 0 to 2, box distances at 3 to 5, keypoint
  // offsets at 6 to 8. Anchor and the decoder calls below rely on this order.
  std::vector<face::OnnxOutput> out;
  Outputs(int count, bool rank3 = false) {
    const int anchors[3] = {128, 32, 8};
    for (int i = 0; i < 3; ++i) {
      face::OnnxOutput o{.isFloat32 = true, .shape = {anchors[i], 1}, .values = std::vector<float>(anchors[i], 0)};
      // Only the score outputs take the rank 3 shape; their values stay the same.
      if (rank3) o.shape = {1, anchors[i], 1};
      out.push_back(o);
    }
    for (int i = 0; i < 3; ++i) out.push_back({true, {anchors[i], 4}, std::vector<float>(anchors[i] * 4, 0)});
    for (int i = 0; i < 3; ++i) out.push_back({true, {anchors[i], 10}, std::vector<float>(anchors[i] * 10, 0)});
    // Cuts from the end: 6 drops the keypoints, and 5 also drops the stride 32 boxes, which leaves
    // that stride without a pair.
    out.resize(count);
  }
  // Sets the score of one anchor and its distances to the left, top, right and bottom edges,
  // counted in strides from the centre. For instance 0.5 at stride 16 puts an edge 8 pixels away.
  // The index k is not checked and must stay below the stride's anchor count.
  void Anchor(int stride, int k, float score, std::array<float, 4> d) {
    const int i = stride == 8 ? 0 : stride == 16 ? 1 : 2;
    out[i].values[k] = score;
    for (int j = 0; j < 4; ++j) out[i + 3].values[4 * k + j] = d[j];
  }
};

TEST(BuffaloLSteps, DecodingTakesScoresFromOneHalfAndClampsBoxes) {
  Outputs o(9);
  // A score of exactly 0.5 is kept while 0.4999 is dropped, so the threshold is inclusive.
  o.Anchor(8, 20, 0.5f, {1, 1, 1, 1});       // cell 10: centre (16, 8) -> (8, 0, 24, 16)
  o.Anchor(8, 40, 0.4999f, {1, 1, 1, 1});    // below the threshold
  o.Anchor(8, 0, 0.7f, {1, 1, 1, 1});        // centre (0, 0): clamped to (0, 0, 8, 8)
  o.Anchor(8, 6, 0.8f, {0, 0, 9, 1});        // centre (24, 0): x2 = 96 past the width 40
  o.Anchor(8, 2, 0.9f, {3, 0, -2, 1});       // centre (8, 0): x1 -16 and x2 -8 both clamp to 0
  // At stride 16 a row has 64 / 16 = 4 cells, so cell 5 is row 1, column 1. Half a stride is 8
  // pixels each way, which gives (8, 8, 24, 24).
  o.Anchor(16, 10, 0.6f, {0.5f, 0.5f, 0.5f, 0.5f});  // stride 16, cell 5: centre (16, 16)
  // Gives anchor 20 the offsets 0 to 9, read as x, y pairs: point j has x offset 2j and y offset
  // 2j + 1, in strides.
  for (int j = 0; j < 10; ++j) o.out[6].values[10 * 20 + j] = static_cast<float>(j);
  const std::vector<scrfdDet> got = decodeSCRFDOutputs(o.out, 64, 64, 40, 30, 1.0f);
  // Six anchors were set. One falls below the threshold and the 0.9 one has no width left after
  // clamping, so four remain, ordered by falling score and not by stride or anchor.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Rect, (Box{24, 0, 40, 8}));
  EXPECT_FLOAT_EQ(got[0].Score, 0.8f);
  EXPECT_EQ(got[1].Rect, (Box{0, 0, 8, 8}));
  EXPECT_EQ(got[2].Rect, (Box{8, 8, 24, 24}));  // the stride-16 anchor
  EXPECT_EQ(got[3].Rect, (Box{8, 0, 24, 16}));
  EXPECT_FLOAT_EQ(got[3].Score, 0.5f);
  ASSERT_TRUE(got[3].HasKeypoints);
  for (int j = 0; j < 5; ++j) {
    // Keypoints are not clamped as boxes are: point 4 has x = 8 * 8 + 16 = 80, although the image
    // is only 40 wide.
    EXPECT_FLOAT_EQ(got[3].Keypoints[j][0], 2.0f * j * 8 + 16);
    EXPECT_FLOAT_EQ(got[3].Keypoints[j][1], (2.0f * j + 1) * 8 + 8);
  }

  // Six outputs: the same boxes, no keypoints.
  Outputs six(6);
  six.Anchor(8, 20, 0.9f, {1, 1, 1, 1});
  const std::vector<scrfdDet> plain = decodeSCRFDOutputs(six.out, 64, 64, 40, 30, 1.0f);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].HasKeypoints);
  // Scale 0.5: the box returns to a twice larger image.
  const std::vector<scrfdDet> halved = decodeSCRFDOutputs(six.out, 64, 64, 80, 60, 0.5f);
  ASSERT_EQ(halved.size(), 1u);
  // In input pixels the box is (8, 0, 24, 16); dividing by 0.5 doubles each edge.
  EXPECT_EQ(halved[0].Rect, (Box{16, 0, 48, 32}));
  // Fewer than six outputs, or no scale: nothing.
  Outputs five(5);
  five.Anchor(8, 20, 0.9f, {1, 1, 1, 1});
  EXPECT_TRUE(decodeSCRFDOutputs(five.out, 64, 64, 40, 30, 1.0f).empty());
  EXPECT_TRUE(decodeSCRFDOutputs(six.out, 64, 64, 40, 30, 0.0f).empty());
  // A stride whose scores are not float32 is skipped.
  six.out[0].isFloat32 = false;
  // The one anchor with a score belongs to stride 8, and the scores of the other strides are all
  // zero, so skipping stride 8 leaves no box.
  EXPECT_TRUE(decodeSCRFDOutputs(six.out, 64, 64, 40, 30, 1.0f).empty());
}

TEST(BuffaloLSteps, ValuesThatAreNotNumbersNeverBecomeUndefinedCoordinates) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  Outputs o(6);
  o.Anchor(8, 20, nan, {1, 1, 1, 1});       // a NaN score is no candidate
  o.Anchor(8, 22, 0.9f, {nan, 1, inf, 1});  // cell 11: centre (24, 8)
  const std::vector<scrfdDet> got = decodeSCRFDOutputs(o.out, 64, 64, 40, 30, 1.0f);
  ASSERT_EQ(got.size(), 1u);
  // The NaN left edge ends at 0 and the infinite right edge at the width 40. Top and bottom are
  // ordinary: 8 - 8 = 0 and 8 + 8 = 16.
  EXPECT_EQ(got[0].Rect, (Box{0, 0, 40, 16}));
  // A scale too small to return by pushes every box past the edges, where it is clamped.
  Outputs tiny(6);
  tiny.Anchor(8, 22, 0.9f, {1, 1, 1, 1});
  const std::vector<scrfdDet> far = decodeSCRFDOutputs(tiny.out, 64, 64, 40, 30, 1e-30f);
  ASSERT_EQ(far.size(), 1u);
  // A left edge is held to at most width - 1 = 39 and a right edge to the width 40, so a box
  // pushed far out keeps one column. The top edge is 0 before the division and stays there.
  EXPECT_EQ(far[0].Rect, (Box{39, 0, 40, 30}));
}

TEST(BuffaloLSteps, ScoresOfEitherShape) {
  face::OnnxOutput flat{.isFloat32 = true, .shape = {4, 1}, .values = {1, 2, 3, 4}};
  EXPECT_EQ(scoreFlat(flat), (std::vector<float>{1, 2, 3, 4}));
  face::OnnxOutput rank3{.isFloat32 = true, .shape = {1, 2, 1}, .values = {1, 2, 3, 4}};
  // With a leading dimension of 1 the second one gives the number of scores, so two of the four
  // values are returned.
  EXPECT_EQ(scoreFlat(rank3), (std::vector<float>{1, 2}));
  face::OnnxOutput batch2{.isFloat32 = true, .shape = {2, 2, 1}, .values = {1, 2, 3, 4}};
  // A leading dimension other than 1 is not cut down: all four values come back.
  EXPECT_EQ(scoreFlat(batch2).size(), 4u);

  Outputs o(6, true);
  o.Anchor(8, 20, 0.9f, {1, 1, 1, 1});
  ASSERT_EQ(decodeSCRFDOutputs(o.out, 64, 64, 40, 30, 1.0f).size(), 1u);
  o.out[0].shape = {1, 20, 1};  // the anchor lies beyond the scores the shape admits
  EXPECT_TRUE(decodeSCRFDOutputs(o.out, 64, 64, 40, 30, 1.0f).empty());
}

TEST(BuffaloLSteps, SuppressionAboveAnIoUOf0Point4) {
  auto det = [](Box b, float score) {
    scrfdDet d;
    d.Rect = b;
    d.Score = score;
    return d;
  };
  // The overlap is 40 and the union 100 + 40 - 40 = 100.
  EXPECT_FLOAT_EQ(iouScrfd({0, 0, 10, 10}, {0, 0, 10, 4}), 0.4f);
  // An IoU equal to the limit does not suppress; it has to be greater.
  EXPECT_EQ(nmsScrfd({det({0, 0, 10, 4}, 0.8f), det({0, 0, 10, 10}, 0.9f)}).size(), 2u);
  // The weaker box comes first in the input, yet the stronger one survives, so the score decides
  // and not the position.
  const std::vector<scrfdDet> kept = nmsScrfd({det({0, 0, 41, 1}, 0.8f), det({0, 0, 100, 1}, 0.9f)});
  ASSERT_EQ(kept.size(), 1u);  // IoU 0.41
  EXPECT_EQ(kept[0].Rect, (Box{0, 0, 100, 1}));
  EXPECT_FLOAT_EQ(iouScrfd({0, 0, 5, 5}, {5, 5, 9, 9}), 0.0f);
  // Two empty boxes have a union of 0; the result must be 0 and not the NaN of 0 / 0.
  EXPECT_FLOAT_EQ(iouScrfd({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
}

TEST(BuffaloLSteps, TheSimilarityTransform) {
  // The six values are two rows of three: x' = t[0]x + t[1]y + t[2] and y' = t[3]x + t[4]y + t[5].
  // They map the first point set onto the second.
  const std::array<float, 6> id = estimateSimilarityTransform(ArcFaceTemplate(), ArcFaceTemplate());
  const std::array<float, 6> want{1, 0, 0, 0, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(id[i], want[i], 1e-5) << i;

  // With all target points in one place the best scale is 0, so only the shift to (30, 20) is
  // left.
  Keypoints one;
  for (auto& p : one) p = {30.0f, 20.0f};
  const std::array<float, 6> t = estimateSimilarityTransform(ArcFaceTemplate(), one);
  EXPECT_FLOAT_EQ(t[0], 0.0f);
  EXPECT_FLOAT_EQ(t[3], 0.0f);
  EXPECT_FLOAT_EQ(t[2], 30.0f);
  EXPECT_FLOAT_EQ(t[5], 20.0f);
  // Every crop pixel samples that one point.
  imaging::Image img = Filled(64, 64, 0, 0, 0);
  // This is the only pixel that is not black, so a crop value of 200 proves that the sample hit
  // exactly (30, 20).
  img.at(30, 20)[0] = 200;
  const imaging::Image crop = normCrop112(img, 112, one);
  EXPECT_EQ(crop.width, 112);
  EXPECT_EQ(crop.at(0, 0)[0], 200);
  EXPECT_EQ(crop.at(111, 57)[0], 200);

  // Source points without any spread cannot determine a scale or rotation, so the identity is
  // returned.
  Keypoints same;
  for (auto& p : same) p = {1.0f, 1.0f};
  EXPECT_EQ(estimateSimilarityTransform(same, ArcFaceTemplate()), (std::array<float, 6>{1, 0, 0, 0, 1, 0}));
}

TEST(BuffaloLSteps, BilinearSamplesStopAtTheLastPixel) {
  imaging::Image img = Filled(2, 1, 0, 0, 0);
  img.at(1, 0)[0] = 255;
  const RGBA mid = sampleBilinearRGBA(img, 2, 1, 0.5, 0);
  EXPECT_EQ(mid.r, 128);  // 127.5 + 0.5 cut
  EXPECT_EQ(mid.a, 255);
  EXPECT_EQ(sampleBilinearRGBA(img, 2, 1, 1.0, 0).r, 255);  // the last column itself
  // In a 2 x 1 image x may run from 0 to 1 and y can only be 0. Anything beyond gives zero in all
  // four channels, alpha included, so nothing is blended from the edge.
  for (auto [x, y] : {std::pair{-0.01, 0.0}, {1.01, 0.0}, {0.0, 0.5}, {0.0, -1.0}}) {
    const RGBA out = sampleBilinearRGBA(img, 2, 1, x, y);
    EXPECT_EQ(out.r + out.g + out.b + out.a, 0) << x << "," << y;
  }
}

TEST(BuffaloLSteps, BoxCropAndRecogniserInput) {
  const imaging::Image img = Filled(50, 40, 255, 0, 51);
  // Clipping leaves (0, 0) to (30, 30), so the corner pixel is opaque picture and not blank
  // border. A size of 0 gives the usual 112.
  const imaging::Image crop = boxCrop112(img, {-10, -10}, {30, 30}, 0);  // clipped, then resampled
  ASSERT_EQ(crop.width, 112);
  EXPECT_EQ(crop.at(0, 0)[0], 255);
  EXPECT_EQ(crop.at(0, 0)[3], 255);
  EXPECT_EQ(boxCrop112(img, {60, 0}, {80, 10}, 112).at(5, 5)[3], 0);  // nothing of it inside
  const std::vector<float> blob = rgbaToRecBlob(crop, 112, 127.5f, 127.5f);
  ASSERT_EQ(blob.size(), 3u * 112 * 112);
  EXPECT_FLOAT_EQ(blob[0], 1.0f);
  // The green plane starts after 112 * 112 red values. Its zero bytes become -1, as the divisor
  // here is 127.5 and not 128.
  EXPECT_FLOAT_EQ(blob[112 * 112], -1.0f);
  EXPECT_FLOAT_EQ(blob[2 * 112 * 112], (51 - 127.5f) / 127.5f);
}

TEST(BuffaloLSteps, NormalisingLeavesAZeroVector) {
  std::vector<float> zero(4, 0.0f);
  // Dividing by a length of 0 would fill the vector with NaN, so it has to stay as it is.
  l2NormalizeInPlace(zero);
  EXPECT_EQ(zero, std::vector<float>(4, 0.0f));
  std::vector<float> v{3, 4};
  l2NormalizeInPlace(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
}

TEST(BuffaloLSteps, DiagnosticsJSON) {
  EmbedDiagnostics d;
  d.UsedLandmarkAlign = true;
  d.HasKeypoints = true;
  d.AlignMethod = kAlignNormCrop;
  d.RecInput = "input.1";
  d.RecOutput = "fc1";
  d.DetOutputCount = 9;
  d.ChannelOrder = kChannelOrder;
  d.Preprocess = "RGB (pixel-127.5)/127.5";
  d.RecMean = 127.5f;
  // A float that has no exact binary form must print as 0.1, not with the extra digits it gains
  // when widened to double.
  d.RecStd = 0.1f;
  d.RawL2Norm = 2.5;
  d.NormalizedL2Norm = 1;
  d.FirstDims = {0.1f, -0.3f};
  // Compares the whole text, so the key names, their order and the number format are all fixed
  // here.
  EXPECT_EQ(base::Marshal(ToJSON(d)),
            "{\"usedLandmarkAlign\":true,\"hasKeypoints\":true,"
            "\"alignMethod\":\"norm_crop (SCRFD 5-point → ArcFace template)\",\"recInput\":\"input.1\","
            "\"recOutput\":\"fc1\",\"detOutputCount\":9,"
            "\"channelOrder\":\"RGB NCHW (matches InsightFace blobFromImage swapRB=True on BGR)\","
            "\"preprocess\":\"RGB (pixel-127.5)/127.5\",\"recMean\":127.5,\"recStd\":0.1,\"rawL2Norm\":2.5,"
            "\"normalizedL2Norm\":1,\"firstDims\":[0.1,-0.3]}");
  EXPECT_EQ(kAlignBoxCrop, "box_crop (fallback — no SCRFD keypoints; embeddings unreliable)");
}

}  // namespace
}  // namespace tolvo::facerec
