// The SigLIP2 pre-processing on its own: pictures made here, the tokenizers of the build's
// test pack (trained by spm_train with and without a pad id).
#include "aisearch/siglip2.h"

#include <sentencepiece_processor.h>

#include <gtest/gtest.h>

#include "imaging/codec.h"
#include "imaging/image.h"
#include "testutil/siglip2_pack.h"
#include "testutil/tempdir.h"

namespace tolvo::aisearch {
namespace {

// A w x h picture whose columns below split have colour a and the rest colour b.
std::string SplitPNG(const testutil::TempDir& dir, int w, int h, int split, std::array<uint8_t, 3> a,
                     std::array<uint8_t, 3> b) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.pix.assign(size_t(w) * h * 4, 255);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      const auto& c = x < split ? a : b;
      p[0] = c[0], p[1] = c[1], p[2] = c[2];
    }
  }
  const std::string path = dir / "picture.png";
  testutil::WriteAll(path, *imaging::EncodePNG(img));
  return path;
}

double ChannelMean(const std::vector<float>& v, int c) {
  double sum = 0;
  for (size_t i = 0; i < 65536; ++i) sum += v[c * 65536 + i];
  return sum / 65536;
}

TEST(PreprocessImage, NormalisesEachValueToMinusOneOne) {
  testutil::TempDir dir;
  auto v = preprocessImage(SplitPNG(dir, 40, 30, 40, {255, 0, 51}, {0, 0, 0}));
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 196608u);
  EXPECT_FLOAT_EQ((*v)[0], 1.0f);                                  // red 255
  EXPECT_FLOAT_EQ((*v)[65536 + 300], -1.0f);                       // green 0
  EXPECT_FLOAT_EQ((*v)[2 * 65536 + 255 * 256 + 255], (51.0f / 255.0f - 0.5f) * 2.0f);  // blue 51
}

// A 512 x 256 picture, red on its left quarter and blue elsewhere: squashed, a quarter of
// the columns stay red; a centre crop would keep only blue.
TEST(PreprocessImage, SquashesInsteadOfCropping) {
  testutil::TempDir dir;
  auto v = preprocessImage(SplitPNG(dir, 512, 256, 128, {255, 0, 0}, {0, 0, 255}));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_NEAR(ChannelMean(*v, 0), -0.5, 0.01);
  EXPECT_NEAR(ChannelMean(*v, 1), -1.0, 1e-6);
  EXPECT_NEAR(ChannelMean(*v, 2), 0.5, 0.01);
  // Rows are alike: the picture was scaled as a whole, not cut.
  EXPECT_FLOAT_EQ((*v)[10], 1.0f);
  EXPECT_FLOAT_EQ((*v)[255 * 256 + 10], 1.0f);
  EXPECT_FLOAT_EQ((*v)[2 * 65536 + 200], 1.0f);
}

TEST(PreprocessImage, ReadAndDecodeErrorsComeBackUnchanged) {
  testutil::TempDir dir;
  auto missing = preprocessImage(dir / "none.jpg");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("none.jpg"), std::string::npos);
  testutil::WriteAll(dir / "bad.jpg", "not a picture");
  auto bad = preprocessImage(dir / "bad.jpg");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), imaging::Decode("not a picture").error().message());
}

TEST(SigLIP2Tokenizer, PadIdOfTheModelOrZero) {
  auto withPad = SigLIP2Tokenizer::Load(testutil::SigLIP2FixtureDir() + "/tokenizer.model");
  ASSERT_TRUE(withPad) << withPad.error().message();
  EXPECT_EQ(withPad->padID(), 3);
  auto noPad = SigLIP2Tokenizer::Load(testutil::SigLIP2FixtureDir() + "/tokenizer-nopad.model");
  ASSERT_TRUE(noPad) << noPad.error().message();
  EXPECT_EQ(noPad->padID(), 0);
  EXPECT_EQ(noPad->tokenize(""), std::vector<int64_t>(64, 0));
  EXPECT_EQ(withPad->tokenize(""), std::vector<int64_t>(64, 3));
}

TEST(SigLIP2Tokenizer, KeepsTheFirst64PiecesOfTheTextAsItStands) {
  const std::string path = testutil::SigLIP2FixtureDir() + "/tokenizer.model";
  auto tok = SigLIP2Tokenizer::Load(path);
  ASSERT_TRUE(tok);
  sentencepiece::SentencePieceProcessor sp;
  ASSERT_TRUE(sp.Load(path).ok());

  std::string longText;
  for (int i = 0; i < 100; ++i) longText += i % 2 ? " cat" : " Dog";
  std::vector<int> pieces;
  ASSERT_TRUE(sp.Encode(longText, &pieces).ok());
  ASSERT_GE(pieces.size(), 100u);
  std::vector<int64_t> ids = tok->tokenize(longText);
  EXPECT_EQ(ids, std::vector<int64_t>(pieces.begin(), pieces.begin() + 64));

  const std::string shortText = "  A Photo of a cat ";  // blanks and case kept
  ASSERT_TRUE(sp.Encode(shortText, &pieces).ok());
  ASSERT_LT(pieces.size(), 64u);
  std::vector<int64_t> want(pieces.begin(), pieces.end());
  want.resize(64, 3);
  EXPECT_EQ(tok->tokenize(shortText), want);
}

TEST(SigLIP2Tokenizer, LoadFailureIsTheLibrarysText) {
  testutil::TempDir dir;
  testutil::WriteAll(dir / "tokenizer.model", "garbage");
  auto tok = SigLIP2Tokenizer::Load(dir / "tokenizer.model");
  ASSERT_FALSE(tok);
  EXPECT_FALSE(tok.error().message().empty());
}

}  // namespace
}  // namespace tolvo::aisearch
