// One album indexed end to end through the real carried runtime on the tiny Buffalo_L pack of
// the face_models fixture: its detector finds one face, box (128, 112, 224, 240), on every
// 1280 x 960 photo, and its recogniser embeds the crop's colour.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "face/facedb.h"
#include "face/index.h"
#include "face/paths.h"
#include "facepack/facepack.h"
#include "facerec/buffalo_l.h"
#include "face/crop.h"
#include "facerec/engine.h"
#include "imaging/codec.h"
#include "sqlite/db.h"
#include "testutil/face_models.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::facerec {
namespace {

namespace fs = std::filesystem;

// A single colour gives the same crop wherever the box lies, so the embedding depends on the
// colour alone.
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

base::Result<std::shared_ptr<Engine>> TinyPackEngine(const testutil::TempDir& pack) {
  // The stream is a temporary and closes at the end of the statement, so the manifest is complete
  // on disk before the engine opens the folder.
  std::ofstream(pack / "manifest.json") << facepack::SampleManifestJSON();
  fs::copy_file(testutil::FaceModel("det_10g.onnx"), pack / "det_10g.onnx");
  fs::copy_file(testutil::FaceModel("w600k_r50.onnx"), pack / "w600k_r50.onnx");
  return newBuffaloLEngine(testutil::RealRuntime(), pack.path());
}

// A colour gradient with noise, so that crops and embeddings depend on where the box lies.
imaging::Image Textured(int w, int h, uint32_t seed) {
  imaging::Image img(w, h);
  // The noise depends only on the seed and unsigned wraparound is well defined, so equal arguments
  // give equal pixels. The test below needs that to fill two albums alike.
  uint32_t x = seed;
  for (int y = 0; y < h; ++y) {
    for (int c = 0; c < w; ++c) {
      x = x * 1664525u + 1013904223u;
      uint8_t* p = &img.pix[(static_cast<size_t>(y) * w + c) * 4];
      // The top four bits add 0 to 15, so red stays within 200 to 215. Green reaches at most 119 +
      // 15 = 134 and blue 59 + 15 = 74, so no cast wraps.
      p[0] = static_cast<uint8_t>(200 + (x >> 28));
      p[1] = static_cast<uint8_t>((c * 120 / w) + ((x >> 20) & 15));
      p[2] = static_cast<uint8_t>((y * 60 / h) + ((x >> 12) & 15));
      p[3] = 255;
    }
  }
  return img;
}

// Detects on the file itself, as indexing did before it decoded each file once for
// detection and crops.
class FileDetecting final : public face::IndexEngine {
 public:
  explicit FileDetecting(std::shared_ptr<face::IndexEngine> inner) : inner_(std::move(inner)) {}
  double ClusterCentroidThreshold() const override { return inner_->ClusterCentroidThreshold(); }
  std::string ClusterMetric() const override { return inner_->ClusterMetric(); }
  double ClusterThreshold() const override { return inner_->ClusterThreshold(); }
  base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string& imagePath) override {
    return inner_->DetectFaces(imagePath);
  }
  base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const std::string& imagePath,
                                                                    const imaging::Image&) override {
    // Ignores the decoded image and has the engine read the file again. This is the only place
    // where the wrapper acts differently from the engine it holds.
    return inner_->DetectFaces(imagePath);
  }
  base::Result<std::vector<float>> EmbedFace(const imaging::Image& img, const face::FaceDetection& det) override {
    return inner_->EmbedFace(img, det);
  }
  std::string ModelID() const override { return inner_->ModelID(); }

 private:
  std::shared_ptr<face::IndexEngine> inner_;
};

// Every stored face as "source|crop|index|bbox|embedding bytes|crop file bytes".
std::vector<std::string> StoredFaces(const std::string& albumDir, const std::string& model) {
  std::vector<std::string> out;
  auto db = sqlite::DB::Open(face::DBPath(albumDir, model));
  EXPECT_OK(db);
  // A database that does not open gives an empty list, so callers must check the size before they
  // compare two lists.
  if (!db) return out;
  // Sorting by crop name makes two albums comparable whatever order their rows were written in.
  EXPECT_OK((*db)->Query(
      "SELECT source_filename, face_thumb_filename, face_index, bbox, embedding FROM face_embeddings "
      "ORDER BY face_thumb_filename",
      [&](const sqlite::Row& r) -> base::Status {
        auto crop = base::ReadFile(face::FacesDirPath(albumDir, model) + "/" + r.Text(1));
        EXPECT_OK(crop);
        // The embedding and the crop file go in as raw bytes, so a comparison allows no rounding
        // difference.
        out.push_back(r.Text(0) + "|" + r.Text(1) + "|" + std::to_string(r.Int(2)) + "|" + r.Text(3) + "|" +
                      r.Bytes(4) + "|" + (crop ? *crop : std::string()));
        return {};
      }));
  return out;
}

TEST(IndexAlbumBuffaloL, DecodingOnceGivesTheSameFacesAndCrops) {
  testutil::TempDir pack("pack");
  auto engine = TinyPackEngine(pack);
  ASSERT_OK(engine);
  const std::string model = (*engine)->Descriptor().ModelID;

  testutil::TempDir once("once"), twice("twice");
  for (const testutil::TempDir* album : {&once, &twice}) {
    // Both albums get the same bytes. One photo is JPEG and one PNG, so a lossy and a lossless
    // format are both covered.
    std::ofstream(*album / "a.jpg", std::ios::binary) << *imaging::EncodeJPEG(Textured(1280, 960, 1), 92);
    std::ofstream(*album / "b.png", std::ios::binary) << *imaging::EncodePNG(Textured(1280, 960, 2));
  }
  ASSERT_OK(face::IndexAlbum(once.path(), once.path(), "", {}, IndexAdapter(*engine), {}, 1));
  // Same call as above except for the engine wrapper, so any difference in the result comes from
  // where detection gets its pixels.
  ASSERT_OK(face::IndexAlbum(twice.path(), twice.path(), "", {},
                             std::make_shared<FileDetecting>(IndexAdapter(*engine)), {}, 1));
  const std::vector<std::string> got = StoredFaces(once.path(), model);
  // One face for each photo. This also keeps the next comparison from passing on two empty lists.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got, StoredFaces(twice.path(), model));

  // Each crop is the one the file's own detection and a separate decode of its bytes make.
  testutil::TempDir scratch("crops");
  for (const char* name : {"a.jpg", "b.png"}) {
    // Detection by path, independent of the indexing run, gives the box for the reference crop.
    auto dets = testutil::Get((*engine)->DetectFaces(once / name));
    ASSERT_EQ(dets.size(), 1u) << name;
    auto decoded = imaging::Decode(testutil::Get(base::ReadFile(once / name)));
    ASSERT_OK(decoded);
    const face::FaceDetection& d = dets[0];
    // Rect holds left, top, right, bottom, passed on as two corners. The index 0 and the source
    // name have to match those used in indexing, because the returned file name is then looked up
    // in the album.
    auto crop = face::SaveFaceThumb(decoded->image, {d.Rect[0], d.Rect[1]}, {d.Rect[2], d.Rect[3]}, scratch.path(),
                                    0, name);
    ASSERT_OK(crop);
    EXPECT_EQ(testutil::Get(base::ReadFile(scratch / *crop)),
              testutil::Get(base::ReadFile(face::AllFacesDirPath(once.path(), model) + "/" + *crop)))
        << name;
  }
}

TEST(IndexAlbumBuffaloL, IndexesClustersAndCopiesThePersons) {
  testutil::TempDir pack("pack");
  auto engine = TinyPackEngine(pack);
  ASSERT_OK(engine);

  testutil::TempDir album("album");
  // Two reds close to each other and one blue far from them, so the embeddings differ clearly by
  // colour. The names also mix both formats.
  std::ofstream(album / "red.jpg", std::ios::binary) << *imaging::EncodeJPEG(Filled(1280, 960, 255, 51, 0), 95);
  std::ofstream(album / "red2.png", std::ios::binary) << *imaging::EncodePNG(Filled(1280, 960, 250, 55, 0));
  std::ofstream(album / "blue.png", std::ios::binary) << *imaging::EncodePNG(Filled(1280, 960, 0, 40, 255));
  std::vector<std::string> phases;
  // The progress and stop callbacks are null, and indexing has to run through without them.
  ASSERT_OK(face::IndexAlbum(
      album.path(), album.path(), "", {}, IndexAdapter(*engine),
      face::IndexCallbacks{
          .progress = nullptr, .phase = [&](const std::string& p) { phases.push_back(p); }, .stop = nullptr},
      3));
  // Compares the full list, so each phase must be reported once and in this order.
  EXPECT_EQ(phases, (std::vector<std::string>{"indexing", "clustering", "syncing_unique"}));

  // The model ID selects the database and the face folders, so it has to come from the engine that
  // did the indexing.
  const std::string model = (*engine)->Descriptor().ModelID;
  auto db = face::OpenFaceDB(album.path(), model, "cosine", 0.5, 0.5);
  ASSERT_OK(db);
  auto faces = testutil::Get((*db)->ListAllFacesForAPI());
  // Three photos with one detected face each.
  ASSERT_EQ(faces.size(), 3u);
  for (const auto& f : faces) {
    // The row alone is not enough: the crop it names must exist as a file.
    EXPECT_TRUE(fs::is_regular_file(face::FacesDirPath(album.path(), model) + "/" + f.BestFaceThumbFilename))
        << f.BestFaceThumbFilename;
    // Each photo must also be marked as indexed under the ID its face carries.
    EXPECT_TRUE(testutil::Get((*db)->HasIndexedSourceFilename(f.OriginalMediaId)));
  }
  EXPECT_EQ(testutil::Get((*db)->ClusterStats()).faces, 3);
  // Filled by the last phase, which copies the faces of the persons found.
  EXPECT_FALSE(fs::is_empty(face::UniqueFacesDirPath(album.path(), model)));
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace tolvo::facerec
