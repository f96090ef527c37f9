// One album indexed end to end through the real carried runtime on the tiny Buffalo_L pack of
// the face_models fixture: its detector finds one face, box (128, 112, 224, 240), on every
// 1280 x 960 photo, and its recogniser embeds the crop's colour.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "face/facedb.h"
#include "face/index.h"
#include "face/paths.h"
#include "facepack/facepack.h"
#include "facerec/buffalo_l.h"
#include "facerec/engine.h"
#include "imaging/codec.h"
#include "testutil/face_models.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::facerec {
namespace {

namespace fs = std::filesystem;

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

TEST(IndexAlbumBuffaloL, IndexesClustersAndCopiesThePersons) {
  testutil::TempDir pack("pack");
  std::ofstream(pack / "manifest.json") << facepack::SampleManifestJSON();
  fs::copy_file(testutil::FaceModel("det_10g.onnx"), pack / "det_10g.onnx");
  fs::copy_file(testutil::FaceModel("w600k_r50.onnx"), pack / "w600k_r50.onnx");
  auto engine = newBuffaloLEngine(testutil::RealRuntime(), pack.path());
  ASSERT_OK(engine);

  testutil::TempDir album("album");
  std::ofstream(album / "red.jpg", std::ios::binary) << *imaging::EncodeJPEG(Filled(1280, 960, 255, 51, 0), 95);
  std::ofstream(album / "red2.png", std::ios::binary) << *imaging::EncodePNG(Filled(1280, 960, 250, 55, 0));
  std::ofstream(album / "blue.png", std::ios::binary) << *imaging::EncodePNG(Filled(1280, 960, 0, 40, 255));
  std::vector<std::string> phases;
  ASSERT_OK(face::IndexAlbum(
      album.path(), album.path(), "", {}, IndexAdapter(*engine),
      face::IndexCallbacks{
          .progress = nullptr, .phase = [&](const std::string& p) { phases.push_back(p); }, .stop = nullptr},
      3));
  EXPECT_EQ(phases, (std::vector<std::string>{"indexing", "clustering", "syncing_unique"}));

  const std::string model = (*engine)->Descriptor().ModelID;
  auto db = face::OpenFaceDB(album.path(), model, "cosine", 0.5, 0.5);
  ASSERT_OK(db);
  auto faces = testutil::Get((*db)->ListAllFacesForAPI());
  ASSERT_EQ(faces.size(), 3u);
  for (const auto& f : faces) {
    EXPECT_TRUE(fs::is_regular_file(face::FacesDirPath(album.path(), model) + "/" + f.BestFaceThumbFilename))
        << f.BestFaceThumbFilename;
    EXPECT_TRUE(testutil::Get((*db)->HasIndexedSourceFilename(f.OriginalMediaId)));
  }
  EXPECT_EQ(testutil::Get((*db)->ClusterStats()).faces, 3);
  EXPECT_FALSE(fs::is_empty(face::UniqueFacesDirPath(album.path(), model)));
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace tolvo::facerec
