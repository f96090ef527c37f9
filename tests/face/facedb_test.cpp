/*
 * Tests the per-model face database from two sides: FaceDB calls on an open handle, and raw SQL
 * through a second, short-lived SQLite handle that plants rows with chosen ids, clusters and
 * scores or reads columns directly. The fixture's helpers build the state, FaceDB then acts on it,
 * and the tests compare results, table contents and crop files on disk. Planted rows bypass
 * Insert, so a test must itself keep face rows, cluster rows and crop files in step.
 */
#include "face/facedb.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/log.h"
#include "face/facedb_schema.h"
#include "face/internal.h"
#include "face/paths.h"
#include "face/stats.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "sqlite/db.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::face {
namespace {

namespace fs = std::filesystem;
using testutil::Get;

// This id opens an old faces.db where one exists; kBuffaloL gets a database named after itself and
// is the default of the helpers below.
constexpr const char* kMobileFaceNet = "insightface-buffalo-sc-mbf-v1";
constexpr const char* kBuffaloL = "insightface-buffalo-l-v1";

// A small crop as the face indexing writes them: a JPEG of one shade.
std::string cropJPEG(uint8_t shade) {
  imaging::Image img(16, 16);
  // Pixels are four bytes wide. The second channel mirrors the first, so crops of different shades
  // differ in content and a test can tell by bytes which one was copied.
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

// Gives bare names without descending into subfolders. A missing folder reads as an empty set,
// since directory_iterator would throw on it.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class FaceDBTest : public ::testing::Test {
 protected:
  std::unique_ptr<FaceDB> open(const std::string& model = kBuffaloL) {
    auto db = OpenFaceDB(album_.path(), model, "cosine", 0.36, 0.35);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  // Runs sql on the model's database through a handle of its own.
  void exec(const std::string& sql, const std::string& model = kBuffaloL) {
    // ASSERT leaves this helper but not the calling test, which carries on with the failure
    // recorded. The handle is closed before returning, so it does not linger beside the FaceDB's
    // own.
    auto db = sqlite::DB::Open(DBPath(album_.path(), model));
    ASSERT_TRUE(db);
    ASSERT_OK((*db)->Exec(sql));
    ASSERT_OK((*db)->Close());
  }
  // ASSERT cannot be used in a function that returns a value, so a failing query is recorded and
  // gives T{}.
  template <typename T>
  T value(const std::string& sql, const std::string& model = kBuffaloL) {
    auto db = sqlite::DB::Open(DBPath(album_.path(), model));
    EXPECT_TRUE(db);
    auto v = (*db)->QueryValue<T>(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
    (void)(*db)->Close();
    return v ? *v : T{};
  }
  // A face row with its crop file in all/.
  void face(FaceDB& db, int64_t id, const std::string& source, std::optional<int64_t> cluster, double quality) {
    // The row id makes the name unique: id 3 of b.jpg gives b_face_3.jpg, and id 6 with an empty
    // source gives _face_6.jpg. The shade, id * 10, fits a byte up to id 25.
    const std::string crop = fmt::format("{}_face_{}.jpg", fs::path(source).stem().string(), id);
    testutil::WriteAll(db.FacesDir() + "/all/" + crop, cropJPEG(static_cast<uint8_t>(id * 10)));
    // Raw SQL instead of Insert lets the test choose id, cluster and score. The blob is the
    // little-endian float 1.0. Names go in unescaped, so a source must not contain a single quote.
    exec(fmt::format("INSERT INTO face_embeddings (id, source_filename, face_thumb_filename, embedding, cluster_id, "
                     "quality_score) VALUES ({}, '{}', 'all/{}', x'0000803f', {}, {})",
                     id, source, crop, cluster ? std::to_string(*cluster) : "NULL", quality),
         db.modelID());
  }
  // Writes the cluster row alone; membership comes from cluster_id in the face rows. The count is
  // stored as given and may differ from the real number of members.
  void cluster(FaceDB& db, int64_t id, int64_t rep, int64_t count) {
    exec(fmt::format("INSERT INTO face_clusters (id, representative_face_id, appearance_count) VALUES ({}, {}, {})",
                     id, rep, count),
         db.modelID());
  }
  testutil::TempDir album_;
};

// The first box is centred in its picture, 468 + 64 / 2 = 500 of 1000, and scores its side of 64
// in full. A detection score that is missing or 0 gives a quarter, 16, and 3.5 counts as 1. At a
// corner the result halves to 32 and falls no further beyond it. The 16 x 64 box at 0.5 gives 8,
// half its shorter side. Malformed input scores 0.
TEST(QualityFromBboxTest, Cases) {
  struct Case {
    const char* json;
    double want;
  };
  const Case cases[] = {
      {R"({"X":468,"Y":468,"W":64,"H":64,"ImgW":1000,"ImgH":1000,"detScore":1})", 64},
      {R"({"X":468,"Y":468,"W":64,"H":64,"ImgW":1000,"ImgH":1000})", 16},
      {R"({"X":468,"Y":468,"W":64,"H":64,"ImgW":1000,"ImgH":1000,"detScore":0})", 16},
      {R"({"X":468,"Y":468,"W":64,"H":64,"ImgW":1000,"ImgH":1000,"detScore":3.5})", 64},
      {R"({"X":-32,"Y":-32,"W":64,"H":64,"ImgW":1000,"ImgH":1000,"detScore":1})", 32},    // centred on a corner
      {R"({"X":-5000,"Y":-5000,"W":64,"H":64,"ImgW":1000,"ImgH":1000,"detScore":1})", 32},  // beyond it
      {R"({"X":0,"Y":0,"W":16,"H":64,"detScore":0.5})", 8},                                 // no image size
      {R"({"X":0,"Y":0,"W":0,"H":64,"detScore":1})", 0},
      {R"({"X":0,"Y":0,"W":64,"H":-1,"detScore":1})", 0},
      {R"({"X":0,"Y":0,"W":64.5,"H":64,"detScore":1})", 0},  // pixels are whole numbers
      {R"({"X":0,"Y":0,"W":"64","H":64})", 0},
      {R"([64])", 0},
      {"null", 0},
      {"", 0},
      {"{", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(qualityFromBbox(c.json), c.want) << c.json;
}

TEST_F(FaceDBTest, OpenCreatesTheSchemaAndAppliesDefaults) {
  // The threshold of 0 comes back as 0.8, while 0.5 is kept as given. The blank and the slash of
  // the model id both become dashes in file and folder names.
  auto db = OpenFaceDB(album_.path(), "my model/v1", "", 0, 0.5);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->clusterMetric(), "l2");
  EXPECT_EQ((*db)->clusterThreshold(), 0.8);
  EXPECT_EQ((*db)->clusterCentroidThreshold(), 0.5);
  EXPECT_EQ((*db)->FacesDir(), album_ / ".faces-my-model-v1");
  ASSERT_OK((*db)->Close());
  EXPECT_TRUE(fs::exists(album_ / "faces-my-model-v1.db"));
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('face_embeddings', "
                           "'face_indexed_sources', 'face_clusters', 'idx_face_source', 'idx_face_cluster', "
                           "'idx_cluster_rep')",
                           "my model/v1"),
            6);
}

TEST_F(FaceDBTest, LegacyDatabaseOpensForMobileFaceNetOnly) {
  // A library of an older version: faces.db without quality_score, cluster_id or the marks.
  {
    auto legacy = sqlite::DB::Open(album_ / "faces.db");
    ASSERT_TRUE(legacy);
    // The second source is stored with blanks around it. There is no table of marks, so the marks
    // found for both after opening must have been made from these rows. Just the first crop exists
    // on disk, yet both faces are listed.
    ASSERT_OK((*legacy)->Exec(
        "CREATE TABLE face_embeddings (id INTEGER PRIMARY KEY AUTOINCREMENT, source_filename TEXT NOT NULL, "
        "face_thumb_filename TEXT NOT NULL UNIQUE, embedding BLOB NOT NULL, bbox TEXT, face_index INTEGER DEFAULT 0);"
        "CREATE TABLE face_clusters (id INTEGER PRIMARY KEY AUTOINCREMENT, representative_face_id INTEGER NOT NULL);"
        "INSERT INTO face_embeddings (source_filename, face_thumb_filename, embedding) VALUES "
        "('a.jpg', 'all/a_face_0.jpg', x'0000803f'), (' b.jpg ', 'all/b_face_0.jpg', x'0000803f');"));
    ASSERT_OK((*legacy)->Close());
    testutil::WriteAll(album_ / ".faces/all/a_face_0.jpg", cropJPEG(1));
  }
  for (const char* model : {kMobileFaceNet, kBuffaloL}) {
    auto s = ReadStats(album_.path(), model);
    EXPECT_EQ(s.faces, 0) << model;
    EXPECT_EQ(s.visibleClusters, 0) << model;
  }

  auto db = open(kMobileFaceNet);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->FacesDir(), album_ / ".faces");
  EXPECT_EQ(db->modelID(), kMobileFaceNet);
  EXPECT_FALSE(fs::exists(DBPath(album_.path(), kMobileFaceNet)));
  EXPECT_EQ(ResolveThumbPath(db->FacesDir(), "a_face_0.jpg"), album_ / ".faces/all/a_face_0.jpg");
  EXPECT_EQ(Get(db->ClusterStats()).faces, 2);
  EXPECT_TRUE(Get(db->HasIndexedSourceFilename("a.jpg")));
  EXPECT_TRUE(Get(db->HasIndexedSourceFilename("b.jpg")));  // back-filled under its trimmed name
  EXPECT_EQ(Get(db->ListAllFacesForAPI()).size(), 2u);
  ASSERT_OK(db->Close());

  auto other = open(kBuffaloL);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->FacesDir(), FacesDirPath(album_.path(), kBuffaloL));
  EXPECT_EQ(Get(other->ClusterStats()).faces, 0);
  ASSERT_OK(other->Close());
  EXPECT_TRUE(fs::exists(DBPath(album_.path(), kBuffaloL)));
  EXPECT_EQ(ReadStats(album_.path(), kBuffaloL).faces, 0);
}

TEST_F(FaceDBTest, OpeningAnUpToDateDatabaseWritesNothing) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_OK(db->Insert("a.jpg", "all/a_face_0.jpg", {1, 0}, 0, "{}"));
    ASSERT_OK(db->MarkSourceIndexed("a.jpg"));
    ASSERT_OK(db->Close());
  }
  // Read after Close, so the bytes are those of a finished file. A schema step or mark written
  // again by the second open would show here, and a leftover side file would show in the listing.
  const std::string before = testutil::ReadAll(DBPath(album_.path(), kBuffaloL));
  const auto files = listing(album_.path());
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(Get(db->ListAllFacesForAPI()).size(), 1u);
  ASSERT_OK(db->Close());
  EXPECT_EQ(testutil::ReadAll(DBPath(album_.path(), kBuffaloL)), before);
  EXPECT_EQ(listing(album_.path()), files);
}

TEST_F(FaceDBTest, InsertStoresLittleEndianFloatsAndTheQuality) {
  auto db = open();
  ASSERT_TRUE(db);
  const std::string box = R"({"X":468,"Y":468,"W":64,"H":64,"ImgW":1000,"ImgH":1000,"detScore":1})";
  const int64_t id = Get(db->Insert("a.jpg", "all/a_face_0.jpg", {1.0f, -2.0f}, 3, box));
  EXPECT_GT(id, 0);
  // 1.0f is 0x3F800000 and -2.0f is 0xC0000000; with the low byte first they read 0000803F and
  // 000000C0, joined without a header.
  EXPECT_EQ(value<std::string>("SELECT hex(embedding) FROM face_embeddings"), "0000803F000000C0");
  EXPECT_EQ(value<double>("SELECT quality_score FROM face_embeddings"), 64);
  EXPECT_EQ(value<int64_t>("SELECT face_index FROM face_embeddings"), 3);
  EXPECT_EQ(value<std::string>("SELECT bbox FROM face_embeddings"), box);
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM face_embeddings WHERE cluster_id IS NULL"), 1);

  // A zero embedding stores nothing; a crop name already stored is refused.
  EXPECT_EQ(Get(db->Insert("z.jpg", "all/z_face_0.jpg", {0.0f, 0.0f}, 0, box)), 0);
  // An empty embedding is treated like a zero one: the call succeeds with id 0, so callers tell a
  // stored face by an id above 0.
  EXPECT_EQ(Get(db->Insert("z.jpg", "all/z_face_1.jpg", {}, 0, box)), 0);
  // The name clashes although the source differs, because uniqueness is on the crop name alone.
  auto dup = db->Insert("b.jpg", "all/a_face_0.jpg", {1.0f}, 0, box);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
  EXPECT_EQ(Get(db->ClusterStats()).faces, 1);
}

TEST_F(FaceDBTest, IndexedSourcesKeepOneRowWithTheLatestTime) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_OK(db->MarkSourceIndexed("  a.jpg "));
  // Setting the time back to 1 lets the next mark prove that it refreshes the time, without
  // waiting for the clock to move.
  exec("UPDATE face_indexed_sources SET updated_at = 1");
  ASSERT_OK(db->MarkSourceIndexed("a.jpg"));
  ASSERT_OK(db->MarkSourceIndexed("   "));
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM face_indexed_sources"), 1);
  EXPECT_GT(value<int64_t>("SELECT updated_at FROM face_indexed_sources WHERE source_filename = 'a.jpg'"), 1);
  EXPECT_TRUE(Get(db->HasIndexedSourceFilename(" a.jpg")));
  EXPECT_FALSE(Get(db->HasIndexedSourceFilename("b.jpg")));
  EXPECT_FALSE(Get(db->HasIndexedSourceFilename("")));
}

TEST_F(FaceDBTest, DeleteSourceFilenamesRemovesRowsMarksAndThenCrops) {
  auto db = open();
  ASSERT_TRUE(db);
  face(*db, 1, "a.jpg", 1, 50);
  face(*db, 2, "a.jpg", 1, 50);
  face(*db, 3, "b.jpg", 1, 50);
  cluster(*db, 1, 1, 3);
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) ASSERT_OK(db->MarkSourceIndexed(n));

  // The result counts face rows, not sources: two for a.jpg, none for c.jpg, and the empty name is
  // ignored.
  EXPECT_EQ(Get(db->DeleteSourceFilenames({" a.jpg ", "", "c.jpg"})), 2);
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM face_embeddings"), 1);
  EXPECT_FALSE(Get(db->HasIndexedSourceFilename("a.jpg")));
  EXPECT_FALSE(Get(db->HasIndexedSourceFilename("c.jpg")));  // no faces, mark gone, counts 0
  EXPECT_TRUE(Get(db->HasIndexedSourceFilename("b.jpg")));
  EXPECT_EQ(listing(db->FacesDir() + "/all"), std::set<std::string>{"b_face_3.jpg"});
  EXPECT_EQ(Get(db->ClusterStats()).clusters, 1);  // clusters wait for the re-cluster
}

TEST_F(FaceDBTest, DeleteSourceFilenamesIsAllOrNothing) {
  auto db = open();
  ASSERT_TRUE(db);
  face(*db, 1, "a.jpg", std::nullopt, 50);
  face(*db, 2, "b.jpg", std::nullopt, 50);
  ASSERT_OK(db->MarkSourceIndexed("a.jpg"));
  // The trigger is part of the schema, so it also fires for the FaceDB's own handle. ABORT undoes
  // just the failing statement; that a.jpg keeps its row and mark even if it went first depends on
  // the call being one transaction. The crops must survive too, as deleted files cannot be rolled
  // back.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON face_embeddings WHEN old.source_filename = 'b.jpg' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto n = db->DeleteSourceFilenames({"a.jpg", "b.jpg"});
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("refused"), std::string::npos);
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM face_embeddings"), 2);
  EXPECT_TRUE(Get(db->HasIndexedSourceFilename("a.jpg")));
  EXPECT_EQ(listing(db->FacesDir() + "/all"), (std::set<std::string>{"a_face_1.jpg", "b_face_2.jpg"}));
}

// Clusters of every kind for the listings and the unique copies:
//   1: faces 1 (9.0) and 2 (30.0, a.jpg and b.jpg)        -> visible, best face 2
//   2: faces 3 (7.9) and 4 (NULL)                          -> hidden
//   3: faces 5 and 6, both 20.0 (c.jpg, empty source)      -> visible, best face 5
//   4: face 7 (8.0), appearance_count 0                    -> visible, exactly on the floor
//   face 8 (8.0) and face 9 (7.99) unclustered             -> a singleton copy for 8 only
class ClusterListingTest : public FaceDBTest {
 protected:
  void SetUp() override {
    db_ = open();
    ASSERT_TRUE(db_);
    face(*db_, 1, "a.jpg", 1, 9.0);
    face(*db_, 2, "b.jpg", 1, 30.0);
    face(*db_, 3, "c.jpg", 2, 7.9);
    // face() takes the score as a plain double, so a NULL score needs its own statement. This row
    // gets no crop file.
    exec("INSERT INTO face_embeddings (id, source_filename, face_thumb_filename, embedding, cluster_id, "
         "quality_score) VALUES (4, 'c.jpg', 'all/c_face_4.jpg', x'0000803f', 2, NULL)");
    face(*db_, 5, "c.jpg", 3, 20.0);
    face(*db_, 6, "", 3, 20.0);
    face(*db_, 7, "d.jpg", 4, 8.0);
    face(*db_, 8, "e.jpg", std::nullopt, 8.0);
    face(*db_, 9, "f.jpg", std::nullopt, 7.99);
    cluster(*db_, 1, 2, 2);
    cluster(*db_, 2, 3, 2);
    cluster(*db_, 3, 5, 2);
    // The stored count of 0 disagrees with the one member, face 7; the listings must then report
    // 1.
    cluster(*db_, 4, 7, 0);
  }
  // Stays open while exec() writes through its own handle. As a member of the derived class it is
  // destroyed before album_, the folder it works in.
  std::unique_ptr<FaceDB> db_;
};

TEST_F(ClusterListingTest, ListingsUseTheQualityFloor) {
  auto list = Get(db_->ListClustersForAPI());
  ASSERT_EQ(list.size(), 3u);
  // Equal sizes in cluster id order; the best face is the strongest presentable one, the
  // lowest id among equals.
  EXPECT_EQ(list[0].ClusterID, 1);
  EXPECT_EQ(list[0].OriginalMediaId, "b.jpg");
  EXPECT_EQ(list[0].Count, 2);
  // The name follows from the cluster id, padded to four digits. No sync has run in this test, so
  // the file itself need not exist.
  EXPECT_EQ(list[0].BestFaceThumbFilename, "unique/person_0001.jpg");
  EXPECT_EQ(list[0].SourceFilenames, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(list[1].ClusterID, 3);
  EXPECT_EQ(list[1].OriginalMediaId, "c.jpg");
  EXPECT_EQ(list[1].SourceFilenames, std::vector<std::string>{"c.jpg"});
  EXPECT_EQ(list[2].ClusterID, 4);
  EXPECT_EQ(list[2].Count, 1);

  EXPECT_EQ(Get(db_->UserVisibleClusterCount()), 3);
  auto stats = Get(db_->ClusterStats());
  EXPECT_EQ(stats.faces, 9);
  EXPECT_EQ(stats.clusters, 4);
  EXPECT_EQ(Get(db_->SourceFilenamesForCluster(2)), std::vector<std::string>{"c.jpg"});
  EXPECT_EQ(Get(db_->SourceFilenamesForCluster(99)), std::vector<std::string>{});

  // Here one entry stands for one face and ClusterID carries the face id. Entry 3 is face 4, so it
  // reads 4 although that face belongs to cluster 2, and its NULL score does not hide it.
  auto all = Get(db_->ListAllFacesForAPI());
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[3].ClusterID, 4);
  EXPECT_EQ(all[3].BestFaceThumbFilename, "all/c_face_4.jpg");
  EXPECT_EQ(all[3].OriginalMediaId, "c.jpg");
  EXPECT_EQ(all[3].Count, 1);
}

TEST_F(ClusterListingTest, BiggerClustersListFirst) {
  // The cluster row still says 2, so the 3 expected below comes from counting the face rows.
  face(*db_, 10, "g.jpg", 3, 1.0);
  auto list = Get(db_->ListClustersForAPI());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ClusterID, 3);
  EXPECT_EQ(list[0].Count, 3);  // every member counts, whatever its quality
  EXPECT_EQ(list[0].SourceFilenames, (std::vector<std::string>{"c.jpg", "g.jpg"}));
}

TEST_F(ClusterListingTest, LocalPersonsForGlobal) {
  exec("UPDATE face_embeddings SET embedding = x'00000000' WHERE cluster_id = 4");  // no usable centroid
  // Face 1 becomes (1, 0) and face 2 becomes (0, 1), so the expected centroid depends on both
  // members.
  exec("UPDATE face_embeddings SET embedding = x'0000803f00000000' WHERE id = 1");
  exec("UPDATE face_embeddings SET embedding = x'000000000000803f' WHERE id = 2");
  auto got = db_->ListLocalPersonsForGlobal();
  ASSERT_FALSE(got.error.has_value());
  // Cluster 2 drops out by the quality floor and cluster 4 for lack of a centroid, which leaves 1
  // and 3.
  ASSERT_EQ(got.persons.size(), 2u);
  const LocalPersonSummary& p = got.persons[0];
  EXPECT_EQ(p.LocalPersonID, 1);
  EXPECT_EQ(p.RepresentativeFaceID, 2);
  EXPECT_EQ(p.RepresentativeFilename, "b.jpg");
  EXPECT_EQ(p.RepresentativeThumb, "unique/person_0001.jpg");
  EXPECT_EQ(p.Size, 2);
  EXPECT_EQ(p.SourceFilenames, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  ASSERT_EQ(p.Members.size(), 2u);
  EXPECT_EQ(p.Members[0].ID, 1);
  EXPECT_EQ(p.Members[1].ID, 2);
  EXPECT_EQ(p.Members[1].ClusterID, 1);
  EXPECT_EQ(p.Members[1].QualityScore, 30.0);
  EXPECT_EQ(p.Centroid, computeCentroid({{1, 0}, {0, 1}}));
  EXPECT_EQ(got.persons[1].LocalPersonID, 3);
  // Cluster 4 (appearance count 0, no usable embedding) is left out; an appearance count of
  // 0 reads as the member count.
  exec("UPDATE face_embeddings SET embedding = x'0000803f' WHERE cluster_id = 4");
  got = db_->ListLocalPersonsForGlobal();
  ASSERT_EQ(got.persons.size(), 3u);
  EXPECT_EQ(got.persons[2].Size, 1);
}

TEST_F(ClusterListingTest, SyncUniqueThumbnailsRebuildsTheFolderWhole) {
  testutil::WriteAll(db_->FacesDir() + "/unique/person_0099.jpg", "stale");
  base::SetLogCapture(true);
  const int64_t copied = Get(db_->SyncUniqueThumbnails());
  const std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);
  EXPECT_EQ(copied, 4);
  EXPECT_EQ(listing(db_->FacesDir() + "/unique"),
            (std::set<std::string>{"person_0001.jpg", "person_0003.jpg", "person_0004.jpg", "singleton_8.jpg"}));
  const std::string dir = db_->FacesDir();
  // Faces 2, 5 and 8 have the shades 20, 50 and 80, so equal bytes show that the right face was
  // copied.
  EXPECT_EQ(testutil::ReadAll(dir + "/unique/person_0001.jpg"), testutil::ReadAll(dir + "/all/b_face_2.jpg"));
  EXPECT_EQ(testutil::ReadAll(dir + "/unique/person_0003.jpg"), testutil::ReadAll(dir + "/all/c_face_5.jpg"));
  EXPECT_EQ(testutil::ReadAll(dir + "/unique/singleton_8.jpg"), testutil::ReadAll(dir + "/all/e_face_8.jpg"));
  EXPECT_NE(log.find("face unique sync: hid 1 low-quality representatives below 8.0"), std::string::npos) << log;

  // A crop that is gone is logged and skipped.
  fs::remove(dir + "/all/d_face_7.jpg");
  base::SetLogCapture(true);
  // A missing crop costs one copy and not the whole sync: the call still succeeds, with 3 instead
  // of 4.
  EXPECT_EQ(Get(db_->SyncUniqueThumbnails()), 3);
  const std::string log2 = base::TakeLogCapture();
  base::SetLogCapture(false);
  EXPECT_NE(log2.find("face unique sync: cluster 4 copy \"" + dir + "/all/d_face_7.jpg\" -> \"" + dir +
                      "/unique/person_0004.jpg\": open " + dir + "/all/d_face_7.jpg: no such file or directory"),
            std::string::npos)
      << log2;
}

}  // namespace
}  // namespace tolvo::face
