#include "face/clusterreport.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "face/facedb.h"
#include "face/internal.h"
#include "face/paths.h"
#include "sqlite/db.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::face {
namespace {

using Vec = std::vector<float>;

const Vec kE1{1, 0, 0, 0};
const Vec kAt070{7, 7, 1, 1};      // cosine to kE1 is exactly 7 / 10
const Vec kBelow070{7, 7, 1, 1.01f};

// A face database in a scratch album whose clusters the test lays out itself.
class ClusterReportTest : public ::testing::Test {
 protected:
  std::unique_ptr<FaceDB> open(double centroid, const std::string& metric = "cosine", double pair = 0.5) {
    db_.reset();
    auto db = NewFaceDB(album_.path(), "test-model", metric, pair, centroid);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  // Stores a face with the crop name "all/<name>.jpg" and gives its id.
  int64_t face(FaceDB& db, const std::string& name, const Vec& emb) {
    auto id = db.Insert(name + ".src.jpg", "all/" + name + ".jpg", emb, 0, "");
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  void exec(const std::string& sql) {
    auto db = sqlite::DB::Open(DBPath(album_.path(), "test-model"));
    ASSERT_TRUE(db);
    ASSERT_OK((*db)->Exec(sql));
    ASSERT_OK((*db)->Close());
  }
  // Makes a cluster of the faces, the first as representative; its id.
  int64_t cluster(int64_t id, const std::vector<int64_t>& faces) {
    exec(fmt::format("INSERT INTO face_clusters (id, representative_face_id, appearance_count) VALUES ({}, {}, {})", id,
                     faces.front(), faces.size()));
    for (int64_t f : faces) exec(fmt::format("UPDATE face_embeddings SET cluster_id = {} WHERE id = {}", id, f));
    return id;
  }
  // Cluster 1: three faces at kE1; cluster 2: the given faces.
  void twoClusters(FaceDB& db, int aFaces, const std::vector<Vec>& b) {
    std::vector<int64_t> a, bs;
    for (int i = 0; i < aFaces; ++i) a.push_back(face(db, fmt::format("a{}", i), kE1));
    for (size_t i = 0; i < b.size(); ++i) bs.push_back(face(db, fmt::format("b{}", i), b[i]));
    cluster(1, a);
    cluster(2, bs);
  }
  ClusterReport build(FaceDB& db) {
    auto r = db.BuildClusterReport();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ClusterReport{};
  }
  const ClusterReportRow* row(const ClusterReport& r, int64_t id) {
    for (const auto& row : r.Rows)
      if (row.ClusterID == id) return &row;
    return nullptr;
  }

  testutil::TempDir album_;
  std::unique_ptr<FaceDB> db_;
};

TEST_F(ClusterReportTest, QualificationBoundaries) {
  struct Case {
    const char* name;
    int aFaces;
    std::vector<Vec> b;
    bool listed;
  };
  const Case cases[] = {
      {"best exactly 0.70 and three pairs", 3, {kAt070}, true},
      {"only two pairs", 2, {kAt070}, false},
      {"best just below 0.70", 3, {kBelow070}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(album_.path());
    std::filesystem::create_directories(album_.path());
    auto db = open(0.999);
    ASSERT_TRUE(db);
    twoClusters(*db, c.aFaces, c.b);
    const ClusterReport r = build(*db);
    ASSERT_EQ(r.Rows.size(), 2u);
    EXPECT_EQ(r.Rows[0].PossibleMissedMerges.size(), c.listed ? 1u : 0u);
    EXPECT_EQ(r.Rows[1].PossibleMissedMerges.size(), c.listed ? 1u : 0u);
    ASSERT_OK(db->Close());
  }
}

TEST_F(ClusterReportTest, CandidateSeenFromBothRowsAndTheCentroidGateBoundary) {
  auto db = open(0.999);
  ASSERT_TRUE(db);
  twoClusters(*db, 3, {kAt070});
  ClusterReport r = build(*db);
  ASSERT_EQ(r.Rows.size(), 2u);
  ASSERT_EQ(r.Rows[0].PossibleMissedMerges.size(), 1u);
  const ClusterReportRejectedCandidate a = r.Rows[0].PossibleMissedMerges[0];
  const ClusterReportRejectedCandidate b = r.Rows[1].PossibleMissedMerges.at(0);
  EXPECT_EQ(a.SourceClusterID, 1);
  EXPECT_EQ(a.CandidateClusterID, 2);
  EXPECT_EQ(a.SourceClusterSize, 3);
  EXPECT_EQ(a.CandidateClusterSize, 1);
  EXPECT_EQ(a.BestCrossCosine, 0.7);
  EXPECT_EQ(a.PairsAbove055, 3);
  EXPECT_EQ(a.PairsAbove060, 3);
  EXPECT_EQ(a.SmallClusterCoverage, 1);  // the candidate is the smaller cluster
  EXPECT_EQ(a.SmallClusterSize, 1);
  EXPECT_EQ(a.BestSourceThumb, "all/a0.jpg");
  EXPECT_EQ(a.BestCandidateThumb, "all/b0.jpg");
  EXPECT_EQ(a.FinalReason, "centroid failed");
  ASSERT_EQ(a.TopPairs.size(), 3u);
  EXPECT_EQ(a.TopPairs[0].SourceThumb, "all/a0.jpg");
  EXPECT_EQ(a.TopPairs[2].SourceThumb, "all/a2.jpg");
  // Seen from the other row: ids, sizes and crops swapped, figures the same.
  EXPECT_EQ(b.SourceClusterID, 2);
  EXPECT_EQ(b.CandidateClusterID, 1);
  EXPECT_EQ(b.SourceClusterSize, 1);
  EXPECT_EQ(b.CandidateClusterSize, 3);
  EXPECT_EQ(b.BestSourceThumb, "all/b0.jpg");
  EXPECT_EQ(b.SmallClusterCoverage, 1);
  EXPECT_EQ(b.SmallClusterSize, 1);
  EXPECT_EQ(b.CentroidCosine, a.CentroidCosine);
  EXPECT_EQ(b.TopPairs.at(2).SourceThumb, "all/b0.jpg");
  EXPECT_EQ(b.TopPairs.at(2).CandidateThumb, "all/a2.jpg");

  // The worst centroid cosine equal to the threshold passes the gate: not listed. Just below
  // it: listed.
  const double worst = a.CentroidCosine;
  ASSERT_LT(worst, 0.999);
  ASSERT_OK(db->Close());
  db = open(worst);
  EXPECT_TRUE(build(*db).Rows[0].PossibleMissedMerges.empty());
  ASSERT_OK(db->Close());
  db = open(std::nextafter(worst, 2.0));
  EXPECT_EQ(build(*db).Rows[0].PossibleMissedMerges.size(), 1u);
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, EmbeddingOfAnotherLengthStaysOutOfTheMergedCentroid) {
  auto db = open(0.999);
  ASSERT_TRUE(db);
  std::vector<int64_t> a;
  for (int i = 0; i < 3; ++i) a.push_back(face(*db, fmt::format("a{}", i), kE1));
  a.push_back(face(*db, "short", {1, 0, 0}));
  cluster(1, a);
  cluster(2, {face(*db, "b0", kAt070)});
  const ClusterReport r = build(*db);
  const ClusterReportRow* one = row(r, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Members.size(), 4u);
  EXPECT_EQ(one->Members.back().ThumbFilename, "all/short.jpg");
  EXPECT_EQ(one->Members.back().CosineSimilarity, -1);
  EXPECT_EQ(one->Members.back().L2Distance, 1e9);
  ASSERT_EQ(one->PossibleMissedMerges.size(), 1u);
  EXPECT_EQ(one->PossibleMissedMerges[0].CentroidCosine, -1);
  EXPECT_EQ(one->PossibleMissedMerges[0].SourceClusterSize, 4);
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, AtMostFiveCandidatesMostEvidenceFirst) {
  auto db = open(0.999);
  ASSERT_TRUE(db);
  std::vector<int64_t> a;
  for (int i = 0; i < 3; ++i) a.push_back(face(*db, fmt::format("a{}", i), kE1));
  cluster(1, a);
  for (int i = 0; i < 5; ++i) cluster(10 + i, {face(*db, fmt::format("c{}", i), kAt070)});
  // The last cluster has two faces: six pairs at 0.55, listed first despite its id.
  cluster(20, {face(*db, "d0", kAt070), face(*db, "d1", kAt070)});
  const ClusterReport r = build(*db);
  const ClusterReportRow* one = row(r, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->PossibleMissedMerges.size(), 5u);
  EXPECT_EQ(one->PossibleMissedMerges[0].CandidateClusterID, 20);
  EXPECT_EQ(one->PossibleMissedMerges[0].PairsAbove055, 6);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(one->PossibleMissedMerges[i].CandidateClusterID, 9 + i);
  // The single-face clusters among themselves have one pair each: only cluster 1 is listed.
  ASSERT_EQ(row(r, 14)->PossibleMissedMerges.size(), 1u);
  EXPECT_EQ(row(r, 14)->PossibleMissedMerges[0].CandidateClusterID, 1);
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, OrphanPlaceholderRepresentativeAndTextForm) {
  auto db = open(0.5);
  ASSERT_TRUE(db);
  const int64_t r1 = face(*db, "r1", {0, 1, 0, 0});
  const int64_t r2 = face(*db, "r2", {0, 1, 1, 0});
  const int64_t ph = face(*db, "ph", {0, 0, 0, 1});
  const int64_t orphan = face(*db, "lone", {0, 0, 1, 0});
  cluster(1, {r1, r2});
  cluster(2, {ph});
  exec(fmt::format("UPDATE face_embeddings SET embedding = zeroblob(16) WHERE id = {}", ph));
  ClusterReport r = build(*db);
  EXPECT_EQ(r.FaceCount, 4);
  EXPECT_EQ(r.ClusterCount, 2);  // the placeholder's cluster is counted but has no row
  ASSERT_EQ(r.Rows.size(), 2u);
  const ClusterReportRow& lone = r.Rows[1];
  EXPECT_EQ(lone.ClusterID, -orphan);
  EXPECT_EQ(lone.UniqueThumbRel, fmt::format("unique/singleton_{}.jpg", orphan));
  ASSERT_EQ(lone.Members.size(), 1u);
  EXPECT_NEAR(lone.Members[0].CosineSimilarity, 1, 1e-6);
  EXPECT_EQ(lone.Members[0].L2Distance, 0);
  EXPECT_EQ(lone.Members[0].SourceFilename, "");
  EXPECT_EQ(r.Rows[0].UniqueThumbRel, "unique/person_0001.jpg");
  EXPECT_EQ(r.Rows[0].Members[1].SourceFilename, "r2.src.jpg");

  r.Folder = "Trip 2024";
  r.DeviceID = "phone-1";
  EXPECT_EQ(r.formatText(),
            fmt::format("=== Face cluster report ===\n"
                        "model id: test-model\n"
                        "cluster metric: cosine\n"
                        "folder: Trip 2024\n"
                        "faces indexed: 4\n"
                        "clusters in DB: 2\n"
                        "unique rows in report: 2\n"
                        "\n"
                        "--- cluster 1 (2 members) rep=all/r1.jpg ---\n"
                        "   1. cos=1.0000 L2=0.0000 all/r1.jpg [rep]\n"
                        "   2. cos=0.7071 L2=1.0000 all/r2.jpg\n"
                        "\n"
                        "--- orphan face {} (1 members) rep=all/lone.jpg ---\n"
                        "   1. cos=1.0000 L2=0.0000 all/lone.jpg [rep]\n",
                        orphan));
  r.LogText = r.formatText();
  base::SetLogCapture(true);
  LogClusterReport(&r);
  LogClusterReport(nullptr);
  EXPECT_NE(base::TakeLogCapture().find("--- orphan face"), std::string::npos);
  base::SetLogCapture(false);

  const base::OrderedJson j = ToJSON(r);
  EXPECT_EQ(j["rows"][0]["members"][0]["isRepresentative"], true);
  EXPECT_EQ(j["rows"][1]["clusterId"], -orphan);
  EXPECT_TRUE(j["rows"][0]["possibleMissedMerges"].is_null());
  EXPECT_EQ(j.begin().key(), "modelId");
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, CandidateLinesInTheTextForm) {
  auto db = open(0.999);
  ASSERT_TRUE(db);
  twoClusters(*db, 3, {kAt070});
  ClusterReport r = build(*db);
  const std::string text = r.formatText();
  EXPECT_NE(text.find(fmt::format("  Possible missed merges:\n    cluster 2 size=1 best=0.7000 centroid={:.4f}<thr 0.9990 "
                                  "pairs055=3 pairs060=3 smallCoverage=1/1 reason=centroid failed\n",
                                  r.Rows[0].PossibleMissedMerges[0].CentroidCosine)),
            std::string::npos)
      << text;
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, RealReclusterGivesOneRowPerClusterMembersRanked) {
  auto db = open(0.3, "cosine", 0.8);
  ASSERT_TRUE(db);
  face(*db, "p1", {1, 0.05f, 0, 0});
  face(*db, "p2", {1, 0.1f, 0, 0});
  face(*db, "p3", {1, 0.2f, 0, 0});
  face(*db, "q1", {0, 0, 1, 0.1f});
  ASSERT_OK(db->ReclusterAll());
  const ClusterReport r = build(*db);
  ASSERT_EQ(r.Rows.size(), 2u);
  size_t members = 0;
  for (const auto& row : r.Rows) {
    EXPECT_GT(row.ClusterID, 0);
    EXPECT_EQ(row.MemberCount, static_cast<int>(row.Members.size()));
    members += row.Members.size();
    EXPECT_TRUE(row.Members.front().IsRepresentative);
    for (size_t i = 1; i < row.Members.size(); ++i)
      EXPECT_GE(row.Members[i - 1].CosineSimilarity, row.Members[i].CosineSimilarity);
  }
  EXPECT_EQ(members, 4u);
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, PageInlinesCropsEscapesAndMarksMissing) {
  auto db = open(0.999);
  ASSERT_TRUE(db);
  twoClusters(*db, 3, {kAt070});
  ClusterReport r = build(*db);
  r.Folder = "<Trip & 'x'>";
  r.DeviceID = "dev\"1";
  // One crop on disk: a0 (the representative of cluster 1); cluster 2 has no crop at all.
  const std::string facesDir = db->FacesDir();
  std::filesystem::create_directories(facesDir + "/all");
  std::ofstream(facesDir + "/all/a0.jpg", std::ios::binary) << "JPEGDATA";
  const std::string page = renderClusterReportHTML(r, facesDir);
  EXPECT_NE(page.find("<title>Face cluster report — &lt;Trip &amp; &#39;x&#39;&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("device <code>dev&#34;1</code>"), std::string::npos);
  EXPECT_NE(page.find("data:image/jpeg;base64,SlBFR0RBVEE="), std::string::npos);  // unique falls back to the rep
  EXPECT_NE(page.find("no unique thumb"), std::string::npos);
  EXPECT_NE(page.find(">missing<"), std::string::npos);
  EXPECT_NE(page.find("Cluster pair gate: cosine ≥ 0.50; centroid gate: ≥ 1.00."), std::string::npos);
  EXPECT_NE(page.find("Cluster 1 → 2"), std::string::npos);
  EXPECT_EQ(page.find("<Trip"), std::string::npos);

  EXPECT_EQ(WriteClusterReportHTML(album_.path() + "/r.html", nullptr, facesDir).error().message(),
            "face cluster report: nil report");
  EXPECT_FALSE(WriteClusterReportHTML(album_.path() + "/no/such/dir/r.html", &r, facesDir));
  EXPECT_EQ(r.HTMLPath, "");
  const std::string path = album_.path() + "/r.html";
  ASSERT_OK(WriteClusterReportHTML(path, &r, facesDir));
  EXPECT_EQ(r.HTMLPath, path);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  ASSERT_OK(db->Close());
}

TEST(FaceThumbDataURLTest, FoundUnderAllEmptyOrMissing) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/all");
  std::ofstream(dir.path() + "/all/x.jpg", std::ios::binary) << "abc";
  std::ofstream(dir.path() + "/all/empty.jpg", std::ios::binary);
  EXPECT_EQ(faceThumbDataURL(dir.path(), "all/x.jpg"), "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(faceThumbDataURL(dir.path(), "x.jpg"), "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(faceThumbDataURL(dir.path(), "all/empty.jpg"), "");
  EXPECT_EQ(faceThumbDataURL(dir.path(), "all/none.jpg"), "");
}

}  // namespace
}  // namespace tolvo::face
