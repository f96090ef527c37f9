/*
 * Checks that the face database handed out by the installed face-indexing seam is the same one the
 * face package writes. The fixture installs a real FaceIndexing over scratch folders. A test then
 * fills an album through the face package directly, closes it, and goes on through the seam. The
 * last test covers an open that must fail.
 */
#include "app/faces/facedb.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/faces/faces.h"
#include "config/config.h"
#include "face/paths.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::app::faces {
namespace {

using testutil::Get;
constexpr const char* kModel = "insightface-buffalo-l-v1";

TEST(FaceSeamTest, TheStopErrorIsTheFacePackagesOwn) {
  // Compares addresses, not texts: both names must refer to one object, so code that knows just
  // the seam can recognize a stop raised by the face package.
  EXPECT_EQ(&seams::kErrFaceClusteringCanceled, &face::kErrFaceClusteringCanceled);
  base::Error stopped(face::kErrFaceClusteringCanceled);
  EXPECT_TRUE(stopped.Is(seams::kErrFaceClusteringCanceled));
}

class FaceDBSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    impl_ = std::make_shared<FaceIndexing>(settings_, FaceIndexingOptions{.runtime = {.configDir = cfg_.path()}});
    seams::Install(impl_);
  }
  void TearDown() override { seams::Install(nullptr); }

  testutil::TempDir cfg_;
  testutil::TempDir album_;
  // Reads cfg_ in its initializer, so cfg_ has to stay declared above it.
  config::Settings settings_{cfg_.path()};
  std::shared_ptr<FaceIndexing> impl_;
};

// What the re-sync does when files are gone: delete their faces, re-cluster, rebuild the
// person copies, all on the album's real face database.
TEST_F(FaceDBSeamTest, TheResyncCleanUpWorksOnTheRealDatabase) {
  {
    auto fdb = face::NewFaceDB(album_.path(), kModel, "cosine", 0.36, 0.35);
    ASSERT_TRUE(fdb);
    const std::string box = R"({"X":40,"Y":40,"W":64,"H":64,"ImgW":144,"ImgH":144,"detScore":0.9})";
    for (const char* src : {"a", "b", "c"}) {
      const std::string crop = std::string(src) + "_face_0.jpg";
      testutil::WriteAll((*fdb)->FacesDir() + "/all/" + crop, std::string("jpeg of ") + src);
      // The three faces share one embedding, which is why they form a single cluster below.
      ASSERT_OK((*fdb)->Insert(std::string(src) + ".jpg", "all/" + crop, {1, 0.1f, 0}, 0, box));
      ASSERT_OK((*fdb)->MarkSourceIndexed(std::string(src) + ".jpg"));
    }
    ASSERT_OK((*fdb)->ReclusterAll());
    // Closed before the seam opens the same album, so the counts below come from what was stored.
    ASSERT_OK((*fdb)->Close());
  }

  auto db = seams::faces()->OpenFaceDB(album_.path(), kModel, "cosine", 0.36, 0.35);
  ASSERT_TRUE(db) << db.error().message();
  auto counts = Get((*db)->ClusterStats());
  EXPECT_EQ(counts.faces, 3);
  EXPECT_EQ(counts.clusters, 1);
  EXPECT_EQ(Get((*db)->UserVisibleClusterCount()), 1);
  EXPECT_EQ(Get((*db)->DeleteSourceFilenames({"a.jpg"})), 1);
  ASSERT_OK((*db)->ReclusterAll());
  EXPECT_EQ(Get((*db)->SyncUniqueThumbnails()), 1);
  counts = Get((*db)->ClusterStats());
  EXPECT_EQ(counts.faces, 2);
  EXPECT_EQ(counts.clusters, 1);
  ASSERT_OK((*db)->Close());

  const std::string crops = face::FacesDirPath(album_.path(), kModel);
  EXPECT_FALSE(std::filesystem::exists(crops + "/all/a_face_0.jpg"));
  // Each crop's text names its source, so this shows the person copy was taken from b once a was
  // gone.
  EXPECT_EQ(testutil::ReadAll(crops + "/unique/person_0002.jpg"), "jpeg of b");
}

TEST_F(FaceDBSeamTest, AnUnopenableDatabaseIsAnError) {
  std::filesystem::create_directories(face::DBPath(album_.path(), kModel));  // a folder in the way
  auto db = seams::faces()->OpenFaceDB(album_.path(), kModel, "cosine", 0.36, 0.35);
  EXPECT_FALSE(db);
}

}  // namespace
}  // namespace tolvo::app::faces
