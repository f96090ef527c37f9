#include <algorithm>

#include <gtest/gtest.h>

#include "face/facedb.h"
#include "face/internal.h"
#include "facediag_fixture.h"

namespace tolvo::face {
namespace {

using diagtest::Vec;

TEST(ThumbLookupCandidatesTest, FolderExtensionAndCaseForms) {
  EXPECT_EQ(thumbLookupCandidates("IMG_1"),
            (std::vector<std::string>{"IMG_1", "all/IMG_1", "img_1", "all/img_1", "IMG_1.jpg", "all/IMG_1.jpg"}));
  // Already stored form in another case: the lower-case form, nothing with ".jpg" added.
  EXPECT_EQ(thumbLookupCandidates("all/x.JPG"), (std::vector<std::string>{"all/x.JPG", "all/x.jpg"}));
  EXPECT_EQ(thumbLookupCandidates("unique\\p.jpg"), (std::vector<std::string>{"unique\\p.jpg", "unique/p.jpg"}));
}

// One album: IMG_0460.JPG with faces 0 and 1 (and no IMG_0460.HEIC), a crop named unlike its
// source, and two crops that share a fragment.
class ThumbLookupTest : public diagtest::FaceDiagTest {
 protected:
  void SetUp() override {
    db_ = open();
    ASSERT_TRUE(db_);
    img0_ = face(*db_, "IMG_0460_face_0.jpg", {1, 0, 0, 0}, "IMG_0460.JPG", 0);
    img1_ = face(*db_, "IMG_0460_face_1.jpg", {0, 1, 0, 0}, "IMG_0460.JPG", 1);
    beach_ = face(*db_, "holiday_crop_7.jpg", {0, 0, 1, 0}, "Beach.png", 0);
    face(*db_, "DSC_1001_face_0.jpg", {0, 0, 0, 1}, "DSC_1001.JPG", 0);
    face(*db_, "DSC_1002_face_0.jpg", {1, 1, 0, 0}, "DSC_1002.JPG", 0);
  }
  void TearDown() override {
    if (db_) ASSERT_OK(db_->Close());
  }
  std::unique_ptr<FaceDB> db_;
  int64_t img0_ = 0, img1_ = 0, beach_ = 0;
};

TEST_F(ThumbLookupTest, EveryPathFindsItsFace) {
  struct Case {
    const char* typed;
    const char* stored;
  };
  const Case cases[] = {
      {"all/IMG_0460_face_0.jpg", "all/IMG_0460_face_0.jpg"},
      {"IMG_0460_face_0", "all/IMG_0460_face_0.jpg"},         // "all/" in front, ".jpg" behind
      {"  img_0460_FACE_1.JPG ", "all/IMG_0460_face_1.jpg"},  // trimmed, any case
      {"ALL\\IMG_0460_face_0.JPG", "all/IMG_0460_face_0.jpg"},
      // Source name with extension and face number, whatever the crop is called.
      {"IMG_0460.JPG_face_1", "all/IMG_0460_face_1.jpg"},
      {"beach.PNG_face_0", "all/holiday_crop_7.jpg"},
      // Source name without extension: no crop or source by that name, a source "beach.*".
      {"Beach_face_0.jpg", "all/holiday_crop_7.jpg"},
      // An extension that no source has: a source whose name begins with the rest.
      {"IMG_0460.HEIC_face_1", "all/IMG_0460_face_1.jpg"},
      {"Beach.heic_face_0", "all/holiday_crop_7.jpg"},
      // A fragment of exactly one crop name.
      {"holiday", "all/holiday_crop_7.jpg"},
      {"DSC_1002", "all/DSC_1002_face_0.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto f = db_->GetFaceByThumb(c.typed);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->FaceThumbFilename, c.stored);
  }
}

TEST_F(ThumbLookupTest, LoadedRecordCarriesTheRow) {
  cluster(4, {img1_});
  exec(fmt::format("UPDATE face_embeddings SET quality_score = NULL, bbox = '{{\"W\":3}}' WHERE id = {}", img1_));
  const FaceRecord f = testutil::Get(db_->GetFaceByThumb("IMG_0460_face_1"));
  EXPECT_EQ(f.ID, img1_);
  EXPECT_EQ(f.SourceFilename, "IMG_0460.JPG");
  EXPECT_EQ(f.FaceIndex, 1);
  EXPECT_EQ(f.Embedding, (Vec{0, 1, 0, 0}));
  EXPECT_EQ(f.ClusterID, 4);
  EXPECT_EQ(f.QualityScore, 0);
  EXPECT_EQ(f.Bbox, "{\"W\":3}");
  EXPECT_FALSE(testutil::Get(db_->GetFaceByThumb("IMG_0460_face_0")).ClusterID.has_value());
}

TEST_F(ThumbLookupTest, Failures) {
  placeholder(beach_);
  const std::string samples =
      "all/IMG_0460_face_0.jpg, all/IMG_0460_face_1.jpg, all/holiday_crop_7.jpg, all/DSC_1001_face_0.jpg, "
      "all/DSC_1002_face_0.jpg";
  struct Case {
    const char* typed;
    std::string error;
  };
  const Case cases[] = {
      {" \t ", "face merge debug: empty filename"},
      {"DSC_100",
       "face merge debug: \"DSC_100\" matches multiple thumbs — be more specific: all/DSC_1001_face_0.jpg, "
       "all/DSC_1002_face_0.jpg"},
      {"nobody", "face merge debug: \"nobody\" not found in " + dbPath() + " (indexed thumbs look like: " + samples + ")"},
      // The typed "%" is a plain character in the fragment search.
      {"IMG%0460", "face merge debug: \"IMG%0460\" not found in " + dbPath() + " (indexed thumbs look like: " +
                       samples + ")"},
      // A face number that is not a number of 0 or more finds nothing by source.
      {"IMG_0460.JPG_face_-1", "face merge debug: \"IMG_0460.JPG_face_-1\" not found in " + dbPath() +
                                   " (indexed thumbs look like: " + samples + ")"},
      {"holiday_crop_7", "face merge debug: thumb \"all/holiday_crop_7.jpg\" has placeholder embedding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(testutil::ErrorText(db_->GetFaceByThumb(c.typed)), c.error);
  }
}

TEST_F(ThumbLookupTest, AtMostTwelveSamples) {
  for (int i = 0; i < 10; ++i) face(*db_, fmt::format("more_{}.jpg", i), {1, 0, 1, 0});
  const std::string err = testutil::ErrorText(db_->GetFaceByThumb("nobody"));
  const std::string list = err.substr(err.find("look like: "));
  EXPECT_EQ(std::count(list.begin(), list.end(), ','), 11) << err;
  EXPECT_NE(list.find("all/more_6.jpg)"), std::string::npos) << err;
}

class EmptyAlbumLookupTest : public diagtest::FaceDiagTest {};

TEST_F(EmptyAlbumLookupTest, SaysToRunTheFaceIndex) {
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(testutil::ErrorText(db->GetFaceByThumb("IMG_0460_face_0")),
            "face merge debug: \"IMG_0460_face_0\" not found in " + dbPath() +
                " (no faces indexed for this model — run Face index first)");
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace tolvo::face
