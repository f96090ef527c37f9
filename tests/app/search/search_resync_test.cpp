// The re-sync's embedding phase through the installed AI search: the tiny CLIP model of the
// build over the real ONNX Runtime, the album's own pictures.
#include "imaging/codec.h"
#include "imaging/image.h"
#include "search_server.h"
#include "vectordb/store.h"

// route_test.cpp defines the same C function, so the two files must be built into separate test
// programs or they clash at link time.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace tolvo::app::search {
namespace {

using namespace testing;

// The smallest GIF: one white pixel.
constexpr unsigned char kGIF[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff,
                                  0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
                                  0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00,
                                  0x3b};

// Makes an 80 by 60 picture whose red channel is the given shade, so different shades give
// different pictures.
std::string JPEG(uint8_t shade) {
  imaging::Image img(80, 60);
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 80; ++x) {
      uint8_t* p = img.at(x, y);
      // The gradients stay within a byte: at most 79 * 2 = 158 across and 59 * 3 = 177 down. Alpha
      // is 255, fully opaque.
      p[0] = shade, p[1] = uint8_t(x * 2), p[2] = uint8_t(y * 3), p[3] = 255;
    }
  }
  return *imaging::EncodeJPEG(img, 90);
}

class ResyncEmbedTest : public SearchServerTest {};

TEST_F(ResyncEmbedTest, FillsTheStoreOnceAndLeavesNoneForGIFsOnly) {
  const std::string phoneDir = basePath() + "/" + kPhone;
  ASSERT_TRUE(deviceMgr_->Get(kPhone));
  // Shades 0, 40 and 80, so no two files hold the same picture.
  for (int i = 0; i < 3; ++i) testutil::WriteAll(phoneDir + "/pic" + std::to_string(i) + ".jpg", JPEG(uint8_t(40 * i)));

  media::ResyncResult first = app_->ResyncFolderBlocking(kPhone, "default");
  EXPECT_EQ(first.Added, 3);
  EXPECT_EQ(first.Embedded, 3);
  ASSERT_TRUE(vectordb::Exists(phoneDir, kCLIP));
  auto store = vectordb::Open(phoneDir, kCLIP);
  ASSERT_TRUE(store);
  // A failed count becomes -1 and fails the comparison instead of being read as a value.
  EXPECT_EQ(store->Count().value_or(-1), 3);
  // Closed before the next re-sync, which works on the same store.
  ASSERT_TRUE(store->Close());

  // Nothing has changed on disk, so a second run must neither add rows nor embed again.
  media::ResyncResult second = app_->ResyncFolderBlocking(kPhone, "default");
  EXPECT_EQ(second.Added, 0);
  EXPECT_EQ(second.Embedded, 0);

  const std::string album = phoneDir + "/Albums/gifs";
  fs::create_directories(album);
  for (const char* name : {"a.gif", "b.gif"}) {
    testutil::WriteAll(album + "/" + name, std::string(reinterpret_cast<const char*>(kGIF), sizeof kGIF));
  }
  media::ResyncResult gifs = app_->ResyncFolderBlocking(kPhone, "gifs");
  EXPECT_EQ(gifs.Embedded, 0);
  // Not even an empty store may be left, since an existing store is what marks an album as
  // indexed.
  EXPECT_FALSE(vectordb::Exists(album, kCLIP));
}

// The seam's image call writes only for the model its caller chose.
TEST_F(ResyncEmbedTest, EncodeImageRefusesAnotherModelThanTheActiveOne) {
  const std::string picture = dir_ / "pic.jpg";
  testutil::WriteAll(picture, JPEG(90));
  auto clip = search_->EncodeImage(picture, kCLIP);
  ASSERT_TRUE(clip) << clip.error().message();
  // The length of this CLIP model's vectors.
  EXPECT_EQ(clip->size(), 512u);
  auto other = search_->EncodeImage(picture, "siglip2-large-patch16-256");
  // Vectors of different models cannot be compared, so the call fails and names both models
  // instead of returning a vector of the wrong kind.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "aisearch: active model is clip-vit-b32-quantized-v1, not siglip2-large-patch16-256");
}

}  // namespace
}  // namespace tolvo::app::search
