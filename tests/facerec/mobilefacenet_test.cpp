// The MobileFaceNet engine over the default model, through the real carried runtime on the
// tiny model of the face_models fixture (fc1 = per-channel means times a 3 x 128 matrix).
#include "facerec/mobilefacenet.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "imaging/codec.h"
#include "testutil/face_models.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::facerec {
namespace {

namespace fs = std::filesystem;

// Gives the expected fixture matrix value for channel i and output j, between -1 and 1. For i = 0
// and j = 5 it is (10 % 17 - 8) / 8 = 0.25.
float W(int i, int j) { return static_cast<float>((j * (i + 2)) % 17 - 8) / 8.0f; }

// A uniform picture has the same channel means in every crop, so the embedding check below does
// not depend on how the box is cut or scaled.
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

TEST(MobileFaceNetEngine, WithoutAModelFileThereIsNoEngine) {
  testutil::TempDir bin;
  auto model = std::make_shared<face::DefaultModel>(testutil::RealRuntime());
  auto engine = newMobileFaceNetEngine(model, bin.path());
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().Is(kErrEngineUnavailable));
  EXPECT_FALSE(model->IsModelReady());
}

TEST(MobileFaceNetEngine, DetectsWithTheCascadeAndEmbedsTheBoxCrop) {
  testutil::TempDir bin;
  fs::copy_file(testutil::FaceModel("face_embedding.onnx"), bin / "face_embedding.onnx");
  auto model = std::make_shared<face::DefaultModel>(testutil::RealRuntime());
  auto engine = newMobileFaceNetEngine(model, bin.path());
  ASSERT_OK(engine);
  EXPECT_TRUE(model->IsModelReady());
  EXPECT_EQ((*engine)->Descriptor().ModelID, "insightface-buffalo-sc-mbf-v1");

  const uint8_t rgb[3] = {200, 150, 120};
  const imaging::Image img = Filled(320, 240, rgb[0], rgb[1], rgb[2]);
  auto png = imaging::EncodePNG(img);
  // The temporary stream is closed at the end of this statement, so the PNG is fully on disk
  // before DetectFaces opens it.
  std::ofstream(bin / "flat.png") << *png;
  auto faces = (*engine)->DetectFaces(bin / "flat.png");
  ASSERT_OK(faces);
  EXPECT_TRUE(faces->empty());  // no face on a uniform picture
  auto inImage = (*engine)->DetectFacesInImage(img);
  ASSERT_OK(inImage);
  EXPECT_TRUE(inImage->empty());

  face::FaceDetection det;
  det.Rect = {10, 10, 110, 110};
  det.Score = 0.9f;
  auto emb = (*engine)->EmbedFace(img, det);
  ASSERT_OK(emb);
  ASSERT_EQ(emb->size(), 128u);
  for (int j = 0; j < 128; ++j) {
    float want = 0;
    // Each channel is scaled to (v / 127.5 - 1). At j = 0 each weight is -1, so the expected value
    // is -(0.5686 + 0.1765 - 0.0588), about -0.6863. The vector is compared without any L2
    // normalisation.
    for (int i = 0; i < 3; ++i) want += (rgb[i] / 127.5f - 1) * W(i, j);
    EXPECT_NEAR((*emb)[j], want, 1e-4) << j;
  }
  // The flat picture holds no face, so the smoke test has to succeed on an empty detection list
  // too.
  ASSERT_OK(SmokeTest(*engine, bin / "flat.png"));
  ASSERT_OK((*engine)->Close());
  EXPECT_TRUE(model->IsModelReady());  // the default model stays loaded
}

}  // namespace
}  // namespace tolvo::facerec
