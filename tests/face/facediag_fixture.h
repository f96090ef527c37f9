// A scratch album with a real face database for the face diagnostics' tests: faces stored
// through FaceDB with chosen embeddings, clusters laid out by the test, tiny JPEG crops made
// here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "face/facedb.h"
#include "face/paths.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "sqlite/db.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::face::diagtest {

using Vec = std::vector<float>;

// A 16 x 16 JPEG of one shade, as small as a crop gets.
inline std::string cropJPEG(uint8_t shade) {
  imaging::Image img(16, 16);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = shade;
    img.pix[i + 1] = static_cast<uint8_t>(255 - shade);
    img.pix[i + 2] = 90;
    img.pix[i + 3] = 255;
  }
  auto jpeg = imaging::EncodeJPEG(img, 90);
  EXPECT_TRUE(jpeg);
  return jpeg ? *jpeg : std::string();
}

class FaceDiagTest : public ::testing::Test {
 protected:
  static constexpr const char* kModel = "test-model";

  std::unique_ptr<FaceDB> open(double centroid = 0.5, const std::string& metric = "cosine", double pair = 0.5) {
    auto db = NewFaceDB(album_.path(), kModel, metric, pair, centroid);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  // Stores a face whose crop name is "all/<crop>" and gives its id.
  int64_t face(FaceDB& db, const std::string& crop, const Vec& emb, const std::string& source = "",
               int faceIndex = 0) {
    auto id = db.Insert(source.empty() ? crop + ".src.jpg" : source, "all/" + crop, emb, faceIndex, "");
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // Writes the crop file of a stored crop name ("all/x.jpg") and gives its bytes.
  std::string writeCrop(FaceDB& db, const std::string& stored, uint8_t shade = 100) {
    const std::string jpeg = cropJPEG(shade);
    testutil::WriteAll(db.FacesDir() + "/" + stored, jpeg);
    return jpeg;
  }
  void exec(const std::string& sql) {
    auto db = sqlite::DB::Open(DBPath(album_.path(), kModel));
    ASSERT_TRUE(db);
    ASSERT_OK((*db)->Exec(sql));
    ASSERT_OK((*db)->Close());
  }
  // Makes a cluster of the faces, the first as representative.
  void cluster(int64_t id, const std::vector<int64_t>& faces) {
    exec(fmt::format("INSERT INTO face_clusters (id, representative_face_id, appearance_count) VALUES ({}, {}, {})", id,
                     faces.front(), faces.size()));
    for (int64_t f : faces) exec(fmt::format("UPDATE face_embeddings SET cluster_id = {} WHERE id = {}", id, f));
  }
  // Turns the face's embedding into a placeholder (the store refuses to write one).
  void placeholder(int64_t id) { exec(fmt::format("UPDATE face_embeddings SET embedding = zeroblob(16) WHERE id = {}", id)); }
  std::string dbPath() const { return DBPath(album_.path(), kModel); }

  testutil::TempDir album_;
};

}  // namespace tolvo::face::diagtest
