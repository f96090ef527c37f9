/*
 * Checks how a face box is cut from an image, turned into a tensor and saved as a crop. Images of
 * one flat colour make each expected value computable by hand, also where the box reaches beyond
 * the image. The saving test then decodes the written file and makes sure that the source name
 * cannot steer it out of the given folder.
 */
#include "face/crop.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "imaging/codec.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::face {
namespace {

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

// The tensor stores one whole channel after the other, so a value sits at c * kPlane + y * 112 +
// x.
constexpr size_t kPlane = 112 * 112;

TEST(Crop, TheTensorHoldsChannelOver127Point5LessOneAndMinusOneOutside) {
  // The box is 224 wide and high, so one crop pixel covers two image pixels and the image begins
  // at crop column 56. The columns tested stay clear of that edge, where resampling may blend both
  // sides.
  const imaging::Image img = Filled(300, 300, 255, 0, 51);
  // The box's left half lies left of the image; resampled 2:1.
  const std::vector<float> t = CropFace(img, {-112, 10}, {112, 234});
  ASSERT_EQ(t.size(), kCropTensorSize);
  for (int y : {0, 50, 111}) {
    for (int x : {0, 20, 50}) {
      for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(t[c * kPlane + y * 112 + x], -1.0f) << x << "," << y;
    }
    for (int x : {60, 90, 111}) {
      EXPECT_NEAR(t[0 * kPlane + y * 112 + x], 1.0f, 1e-6);
      EXPECT_NEAR(t[1 * kPlane + y * 112 + x], -1.0f, 1e-6);
      EXPECT_NEAR(t[2 * kPlane + y * 112 + x], 51 / 127.5f - 1, 1e-6);
    }
  }
  // The crop image itself is transparent black there.
  const imaging::Image crop = CropFaceImage(img, {-112, 10}, {112, 234});
  EXPECT_EQ(crop.at(10, 10)[3], 0);
  EXPECT_EQ(crop.at(100, 10)[3], 255);
}

TEST(Crop, ABoxWithoutPixelsGivesABlackCrop) {
  // The box has a height of 10 but no width.
  const std::vector<float> t = CropFace(Filled(50, 50, 9, 9, 9), {30, 30}, {30, 40});
  for (float v : t) ASSERT_FLOAT_EQ(v, -1.0f);
}

TEST(Crop, CropNamesDropTheExtensionAndAnyFolder) {
  const struct {
    const char* source;
    int index;
    const char* name;
  } cases[] = {
      {"IMG_0001.JPG", 2, "IMG_0001_face_2.jpg"}, {"IMG_1", 0, "IMG_1_face_0.jpg"},
      {"a.b.jpg", 0, "a.b_face_0.jpg"},           {"dir.x/IMG", 3, "IMG_face_3.jpg"},
      {"sub\\x.png", 1, "x_face_1.jpg"},          {"../../evil.jpg", 0, "evil_face_0.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(FaceThumbName(c.source, c.index), c.name) << c.source;
}

TEST(Crop, SaveFaceThumbWritesA112JPEGInTheFolder) {
  testutil::TempDir dir;
  // Neither "faces" nor "all" exists yet; saving has to create both.
  const std::string folder = dir / "faces/all";
  auto name = SaveFaceThumb(Filled(200, 100, 200, 150, 120), {10, 10}, {90, 90}, folder, 4, "../up/IMG_7.png");
  ASSERT_OK(name);
  EXPECT_EQ(*name, "IMG_7_face_4.jpg");
  auto decoded = imaging::DecodeFile(folder + "/IMG_7_face_4.jpg");
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->image.width, 112);
  EXPECT_EQ(decoded->image.height, 112);
  EXPECT_FALSE(std::filesystem::exists(dir / "faces/up"));

  // A folder that cannot be made: the error, no name.
  ASSERT_TRUE(std::ofstream(dir / "file").good());
  auto failed = SaveFaceThumb(Filled(20, 20, 1, 1, 1), {0, 0}, {10, 10}, dir / "file/sub", 0, "x.jpg");
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace tolvo::face
