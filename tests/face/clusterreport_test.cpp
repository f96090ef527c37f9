/*
 * Checks the cluster report from stored faces to finished page. One fixture inserts faces through
 * FaceDB, lays out clusters by writing to the SQLite file directly, then builds the report and
 * inspects its rows, candidates, text, JSON and HTML. The other fixture needs no database: it
 * makes clusters in memory and runs attachRejectedSimilarClusters with the plain and the screened
 * scan, expecting results equal down to the bits of their doubles. Key vectors have whole-number
 * lengths, which puts cosines exactly on the thresholds. In the database tests faces must be
 * inserted before they are clustered, and the report is built after both.
 */
#include "face/clusterreport.h"

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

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
// Using 1.01 in place of 1 raises the squared length from 100 to about 100.02, so 7 divided by the
// length lands a little under 0.70.
const Vec kBelow070{7, 7, 1, 1.01f};

// A face database in a scratch album whose clusters the test lays out itself.
class ClusterReportTest : public ::testing::Test {
 protected:
  // Opening again on the same album keeps its faces and clusters and changes only the settings,
  // which the centroid gate test relies on. A failure is recorded here and gives null, so callers
  // still have to ASSERT the pointer before they use it.
  std::unique_ptr<FaceDB> open(double centroid, const std::string& metric = "cosine", double pair = 0.5) {
    db_.reset();
    auto db = NewFaceDB(album_.path(), "test-model", metric, pair, centroid);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  // Stores a face with the crop name "all/<name>.jpg" and gives its id.
  int64_t face(FaceDB& db, const std::string& name, const Vec& emb) {
    // The "all/" folder is part of the stored crop name, and the report hands that name back: face
    // "a0" is later expected as "all/a0.jpg". A failed insert marks the test failed and gives 0.
    auto id = db.Insert(name + ".src.jpg", "all/" + name + ".jpg", emb, 0, "");
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // Runs one statement over a second connection to the database file and closes it, so the change
  // is in the file before the next report is built. The ASSERT macros return from this helper
  // only; after a failure the calling test goes on, although it is marked failed.
  void exec(const std::string& sql) {
    auto db = sqlite::DB::Open(DBPath(album_.path(), "test-model"));
    ASSERT_TRUE(db);
    ASSERT_OK((*db)->Exec(sql));
    ASSERT_OK((*db)->Close());
  }
  // Makes a cluster of the faces, the first as representative; its id.
  int64_t cluster(int64_t id, const std::vector<int64_t>& faces) {
    // The list must not be empty, because front() names the representative. appearance_count is
    // set to the number of faces, so the row agrees with the members that the updates below attach
    // to it.
    exec(fmt::format("INSERT INTO face_clusters (id, representative_face_id, appearance_count) VALUES ({}, {}, {})", id,
                     faces.front(), faces.size()));
    for (int64_t f : faces) exec(fmt::format("UPDATE face_embeddings SET cluster_id = {} WHERE id = {}", id, f));
    return id;
  }
  // Cluster 1: three faces at kE1; cluster 2: the given faces.
  void twoClusters(FaceDB& db, int aFaces, const std::vector<Vec>& b) {
    // aFaces sets how many copies of kE1 go into cluster 1 and so, with b, the number of cross
    // pairs: 3 copies against one face give 3 pairs, 2 copies give 2. Neither list may end up
    // empty, since cluster() takes its first face as representative.
    std::vector<int64_t> a, bs;
    for (int i = 0; i < aFaces; ++i) a.push_back(face(db, fmt::format("a{}", i), kE1));
    for (size_t i = 0; i < b.size(); ++i) bs.push_back(face(db, fmt::format("b{}", i), b[i]));
    cluster(1, a);
    cluster(2, bs);
  }
  // After an error the test is marked failed and gets an empty report, whose Rows has no element
  // to index.
  ClusterReport build(FaceDB& db) {
    auto r = db.BuildClusterReport();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ClusterReport{};
  }
  // The pointer refers into r.Rows, so the report has to stay alive and unchanged while it is
  // used. An id without a row gives null.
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
  // Each case after the first takes one condition just past its limit: 2 x 1 faces give two pairs
  // where three are needed, and kBelow070 keeps the three pairs but leaves the best cosine short
  // of 0.70.
  const Case cases[] = {
      {"best exactly 0.70 and three pairs", 3, {kAt070}, true},
      {"only two pairs", 2, {kAt070}, false},
      {"best just below 0.70", 3, {kBelow070}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the album is emptied between them; otherwise the faces and
    // the cluster ids 1 and 2 of the previous case would still be there.
    std::filesystem::remove_all(album_.path());
    std::filesystem::create_directories(album_.path());
    // Faces this unlike do not reach a centroid cosine of 0.999, so the centroid gate rejects the
    // pair in each case and only the best cosine and the pair count decide whether it is listed.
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
  // Exact equality is intended: the dot product is 7 and the lengths are 1 and 10, and 7.0 / 10.0
  // is the same double as the literal 0.7.
  EXPECT_EQ(a.BestCrossCosine, 0.7);
  // Three faces against one give three pairs, all at 0.70, so both counters reach 3.
  EXPECT_EQ(a.PairsAbove055, 3);
  EXPECT_EQ(a.PairsAbove060, 3);
  EXPECT_EQ(a.SmallClusterCoverage, 1);  // the candidate is the smaller cluster
  EXPECT_EQ(a.SmallClusterSize, 1);
  EXPECT_EQ(a.BestSourceThumb, "all/a0.jpg");
  EXPECT_EQ(a.BestCandidateThumb, "all/b0.jpg");
  EXPECT_EQ(a.FinalReason, "centroid failed");
  // The three pairs have the same cosine; the expected order a0, a1, a2 shows that ties keep the
  // order of the members.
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
  // Confirms that the gate at 0.999 is what rejected the pair, so that moving the threshold to
  // this value really changes the outcome.
  ASSERT_LT(worst, 0.999);
  ASSERT_OK(db->Close());
  // The same album is opened again with another threshold. Faces and clusters stay as laid out, so
  // the centroid cosine comes out as before and meets the threshold exactly.
  db = open(worst);
  EXPECT_TRUE(build(*db).Rows[0].PossibleMissedMerges.empty());
  ASSERT_OK(db->Close());
  // nextafter gives the next larger double, the smallest step that puts the threshold above the
  // cosine.
  db = open(std::nextafter(worst, 2.0));
  EXPECT_EQ(build(*db).Rows[0].PossibleMissedMerges.size(), 1u);
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, EmbeddingOfAnotherLengthStaysOutOfTheMergedCentroid) {
  auto db = open(0.999);
  ASSERT_TRUE(db);
  std::vector<int64_t> a;
  for (int i = 0; i < 3; ++i) a.push_back(face(*db, fmt::format("a{}", i), kE1));
  // Three values where the other faces have four, so no cosine can be taken between them.
  a.push_back(face(*db, "short", {1, 0, 0}));
  cluster(1, a);
  cluster(2, {face(*db, "b0", kAt070)});
  const ClusterReport r = build(*db);
  const ClusterReportRow* one = row(r, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Members.size(), 4u);
  EXPECT_EQ(one->Members.back().ThumbFilename, "all/short.jpg");
  // A member that cannot be compared with the representative carries -1 and 1e9 in place of real
  // figures, which also ranks it behind the comparable ones.
  EXPECT_EQ(one->Members.back().CosineSimilarity, -1);
  EXPECT_EQ(one->Members.back().L2Distance, 1e9);
  ASSERT_EQ(one->PossibleMissedMerges.size(), 1u);
  // The three kE1 faces still supply the three pairs that make cluster 2 a candidate. The short
  // face counts in the size of 4 and shows up as the worst centroid cosine, -1, which fails any
  // threshold used here.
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
  // These five and cluster 20 make six candidates for the five places in the row of cluster 1, so
  // one has to drop out.
  for (int i = 0; i < 5; ++i) cluster(10 + i, {face(*db, fmt::format("c{}", i), kAt070)});
  // The last cluster has two faces: six pairs at 0.55, listed first despite its id.
  cluster(20, {face(*db, "d0", kAt070), face(*db, "d1", kAt070)});
  const ClusterReport r = build(*db);
  const ClusterReportRow* one = row(r, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->PossibleMissedMerges.size(), 5u);
  EXPECT_EQ(one->PossibleMissedMerges[0].CandidateClusterID, 20);
  // Three faces times two give six pairs, against three for each single-face cluster.
  EXPECT_EQ(one->PossibleMissedMerges[0].PairsAbove055, 6);
  // Equal evidence falls back to ascending ids: places 1 to 4 hold clusters 10 to 13, and cluster
  // 14 is the one cut off.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(one->PossibleMissedMerges[i].CandidateClusterID, 9 + i);
  // The single-face clusters among themselves have one pair each: only cluster 1 is listed.
  ASSERT_EQ(row(r, 14)->PossibleMissedMerges.size(), 1u);
  // The limit of five applies to each row separately: cluster 14 was cut from the row of cluster
  // 1, yet its own row still lists cluster 1. Against cluster 20 it has only 1 x 2 = 2 pairs, one
  // too few.
  EXPECT_EQ(row(r, 14)->PossibleMissedMerges[0].CandidateClusterID, 1);
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, OrphanPlaceholderRepresentativeAndTextForm) {
  auto db = open(0.5);
  ASSERT_TRUE(db);
  const int64_t r1 = face(*db, "r1", {0, 1, 0, 0});
  // Its length is not 1, which tells the two measures apart: the cosine to r1 is 1 / sqrt(2) =
  // 0.7071, while the L2 distance of the vectors as given is 1. Scaled to unit length first, the
  // distance would be about 0.77.
  const int64_t r2 = face(*db, "r2", {0, 1, 1, 0});
  const int64_t ph = face(*db, "ph", {0, 0, 0, 1});
  const int64_t orphan = face(*db, "lone", {0, 0, 1, 0});
  cluster(1, {r1, r2});
  cluster(2, {ph});
  // Sixteen zero bytes are four float32 zeros, so the embedding keeps its length and only its
  // content marks it as a placeholder. The face is inserted with a normal vector first and
  // overwritten afterwards.
  exec(fmt::format("UPDATE face_embeddings SET embedding = zeroblob(16) WHERE id = {}", ph));
  ClusterReport r = build(*db);
  // The placeholder face is still included in the number of faces.
  EXPECT_EQ(r.FaceCount, 4);
  EXPECT_EQ(r.ClusterCount, 2);  // the placeholder's cluster is counted but has no row
  ASSERT_EQ(r.Rows.size(), 2u);
  const ClusterReportRow& lone = r.Rows[1];
  // A face without a cluster gets its own row under its negated face id, which cannot collide with
  // the positive cluster ids.
  EXPECT_EQ(lone.ClusterID, -orphan);
  EXPECT_EQ(lone.UniqueThumbRel, fmt::format("unique/singleton_{}.jpg", orphan));
  ASSERT_EQ(lone.Members.size(), 1u);
  EXPECT_NEAR(lone.Members[0].CosineSimilarity, 1, 1e-6);
  EXPECT_EQ(lone.Members[0].L2Distance, 0);
  // The source name was stored as "lone.src.jpg", but the row of an orphan leaves it empty;
  // members of real clusters carry theirs, as r2 shows below.
  EXPECT_EQ(lone.Members[0].SourceFilename, "");
  EXPECT_EQ(r.Rows[0].UniqueThumbRel, "unique/person_0001.jpg");
  EXPECT_EQ(r.Rows[0].Members[1].SourceFilename, "r2.src.jpg");

  // Folder and device are filled in by the caller after the build. The expected text has a line
  // for the folder and none for the device.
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
  // Capture is on only around these calls, so the text taken below comes from them. The call with
  // null has no expectation of its own; it just has to return.
  base::SetLogCapture(true);
  LogClusterReport(&r);
  LogClusterReport(nullptr);
  EXPECT_NE(base::TakeLogCapture().find("--- orphan face"), std::string::npos);
  base::SetLogCapture(false);

  const base::OrderedJson j = ToJSON(r);
  EXPECT_EQ(j["rows"][0]["members"][0]["isRepresentative"], true);
  EXPECT_EQ(j["rows"][1]["clusterId"], -orphan);
  // A row without candidates gives JSON null here, not an empty array, so a reader of the JSON has
  // to accept both forms.
  EXPECT_TRUE(j["rows"][0]["possibleMissedMerges"].is_null());
  // The ordered JSON type keeps keys in the order they were added, which makes the first key
  // something a test can rely on.
  EXPECT_EQ(j.begin().key(), "modelId");
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, CandidateLinesInTheTextForm) {
  auto db = open(0.999);
  ASSERT_TRUE(db);
  twoClusters(*db, 3, {kAt070});
  ClusterReport r = build(*db);
  const std::string text = r.formatText();
  // The centroid figure is taken from the report, because only the layout is under test; the other
  // numbers follow from three faces at 0.70 to one.
  EXPECT_NE(text.find(fmt::format("  Possible missed merges:\n    cluster 2 size=1 best=0.7000 centroid={:.4f}<thr 0.9990 "
                                  "pairs055=3 pairs060=3 smallCoverage=1/1 reason=centroid failed\n",
                                  r.Rows[0].PossibleMissedMerges[0].CentroidCosine)),
            std::string::npos)
      << text;
  ASSERT_OK(db->Close());
}

TEST_F(ClusterReportTest, RealReclusterGivesOneRowPerClusterMembersRanked) {
  // The clusters come from ReclusterAll here, not from SQL. The p faces differ by small angles,
  // with p1 and p3 still at a cosine of about 0.99, far above the pair threshold of 0.8, while q1
  // is at right angles to them. That gives two groups.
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
    // Positive ids throughout mean that even the lone q1 was given a cluster and is not reported
    // as an orphan.
    EXPECT_GT(row.ClusterID, 0);
    EXPECT_EQ(row.MemberCount, static_cast<int>(row.Members.size()));
    members += row.Members.size();
    EXPECT_TRUE(row.Members.front().IsRepresentative);
    for (size_t i = 1; i < row.Members.size(); ++i)
      EXPECT_GE(row.Members[i - 1].CosineSimilarity, row.Members[i].CosineSimilarity);
  }
  // Together with the two rows this shows that no face was lost or listed twice.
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
  // The content need not be a real JPEG: the page carries the bytes of the file in base64 and does
  // not decode the image.
  std::ofstream(facesDir + "/all/a0.jpg", std::ios::binary) << "JPEGDATA";
  const std::string page = renderClusterReportHTML(r, facesDir);
  EXPECT_NE(page.find("<title>Face cluster report — &lt;Trip &amp; &#39;x&#39;&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("device <code>dev&#34;1</code>"), std::string::npos);
  EXPECT_NE(page.find("data:image/jpeg;base64,SlBFR0RBVEE="), std::string::npos);  // unique falls back to the rep
  EXPECT_NE(page.find("no unique thumb"), std::string::npos);
  EXPECT_NE(page.find(">missing<"), std::string::npos);
  // Both gates are printed with two decimals, so the threshold of 0.999 appears as 1.00.
  EXPECT_NE(page.find("Cluster pair gate: cosine ≥ 0.50; centroid gate: ≥ 1.00."), std::string::npos);
  EXPECT_NE(page.find("Cluster 1 → 2"), std::string::npos);
  // The folder name appears in escaped form above; this makes sure that the raw form is nowhere
  // else in the page.
  EXPECT_EQ(page.find("<Trip"), std::string::npos);

  EXPECT_EQ(WriteClusterReportHTML(album_.path() + "/r.html", nullptr, facesDir).error().message(),
            "face cluster report: nil report");
  // Missing parent folders are not created, so the write fails, and HTMLPath must stay empty
  // because it is set only after a successful write.
  EXPECT_FALSE(WriteClusterReportHTML(album_.path() + "/no/such/dir/r.html", &r, facesDir));
  EXPECT_EQ(r.HTMLPath, "");
  const std::string path = album_.path() + "/r.html";
  ASSERT_OK(WriteClusterReportHTML(path, &r, facesDir));
  EXPECT_EQ(r.HTMLPath, path);
  // The mask leaves the nine read, write and execute bits; the page must be writable by its owner
  // and readable by everyone.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  ASSERT_OK(db->Close());
}

// The look-alike pairs of in-memory clusters, found by the float32 screen and by the plain
// double scan, must agree bit for bit.
class ClusterPairScanTest : public ::testing::Test {
 protected:
  // A cluster of the given embeddings; crop names "c<id>/<k>.jpg".
  void add(int64_t id, const std::vector<Vec>& embs) {
    clusterReportCluster c{id, {}};
    for (size_t k = 0; k < embs.size(); ++k) {
      FaceRecord f;
      // The counter runs on across clusters and is not reset when a test clears them, so no two
      // faces share an id.
      f.ID = ++faceID_;
      f.FaceThumbFilename = fmt::format("c{}/{}.jpg", id, k);
      f.Embedding = embs[k];
      c.members.push_back(std::move(f));
    }
    clusters_.push_back(std::move(c));
  }
  // Vec of dim values with the given ones first, zeros after.
  static Vec padded(size_t dim, std::vector<float> head) {
    // Added zeros change neither dot products nor lengths, so a figure worked out for a few values
    // holds at any dim. The dim must not be smaller than the head, or resize would cut it.
    head.resize(dim, 0);
    return head;
  }
  // Seeded people in dim values: each face is its person's direction plus noise, and every
  // second person is a near copy of the one before, so cross pairs fall around 0.55 to 0.70.
  void seeded(uint64_t seed, size_t dim, int people, int maxFaces) {
    // The engine gives the same sequence everywhere, but the standard leaves the algorithms of the
    // distributions open. Exact values may differ between standard libraries, so tests should not
    // rely on particular figures from here.
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> gauss(0, 1);
    std::uniform_int_distribution<int> faces(1, maxFaces);
    std::uniform_real_distribution<float> noise(0.3f, 0.9f);
    Vec person(dim);
    for (int p = 0; p < people; ++p) {
      if (p % 2 == 0) {
        for (float& x : person) x = gauss(rng);
      } else {
        // The vector is changed in place, so person must outlive the loop pass. At a noise of 0.6
        // for both people, the expected cosine between them is about 1 / sqrt(1.36 x 1.56) = 0.69.
        for (float& x : person) x += 0.45f * gauss(rng);
      }
      // Dividing by sqrt(dim) here and below makes a person's vector roughly of length 1 and the
      // noise roughly of length 0.3 to 0.9, whatever the dim, so the cosines spread alike for each
      // size.
      const float sigma = noise(rng) / std::sqrt(static_cast<float>(dim));
      std::vector<Vec> embs;
      for (int k = faces(rng); k > 0; --k) {
        Vec v(dim);
        for (size_t d = 0; d < dim; ++d) v[d] = person[d] / std::sqrt(static_cast<float>(dim)) + sigma * gauss(rng);
        embs.push_back(v);
        // With ten faces drawn, k is 10 and 5 once each, so the cluster gets twelve embeddings,
        // two of them repeats.
        if (k % 5 == 0) embs.push_back(v);  // a face twice: tied cosines
      }
      // Ids from 1000 up stay clear of the 1 to 10 that exactCases uses in the same test.
      add(1000 + p, embs);
    }
  }
  // The rows are made afresh for each call, so that the two scans never write into the same ones.
  std::vector<ClusterReportRow> rows(double centroidThreshold, clusterPairScan scan) const {
    std::vector<ClusterReportRow> out;
    for (const auto& c : clusters_) {
      ClusterReportRow r;
      r.ClusterID = c.id;
      out.push_back(std::move(r));
    }
    // This row has no cluster behind it, as with orphan faces in a real report; both scans have to
    // cope with that.
    ClusterReportRow orphan;
    orphan.ClusterID = -7;
    out.push_back(std::move(orphan));
    attachRejectedSimilarClusters(out, clusters_, centroidThreshold, scan);
    return out;
  }
  // Stricter than ==: zeros of different sign count as different, and a NaN equals another with
  // the same bits.
  static bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
  // Both scans at the threshold; listed gets how many candidates they list.
  void expectSame(double centroidThreshold, size_t* listed = nullptr) const {
    const auto plain = rows(centroidThreshold, clusterPairScan::plain);
    const auto fast = rows(centroidThreshold, clusterPairScan::screened);
    size_t count = 0;
    // The count is kept up to date row by row, before the next ASSERT can return early, so the
    // caller never reads an unset value.
    if (listed) *listed = 0;
    ASSERT_EQ(plain.size(), fast.size());
    for (size_t i = 0; i < plain.size() && i < fast.size(); ++i) {
      const auto& p = plain[i].PossibleMissedMerges;
      const auto& f = fast[i].PossibleMissedMerges;
      count += p.size();
      if (listed) *listed = count;
      ASSERT_EQ(p.size(), f.size()) << "row " << plain[i].ClusterID;
      for (size_t k = 0; k < p.size(); ++k) {
        SCOPED_TRACE(fmt::format("row {} candidate {}", plain[i].ClusterID, k));
        EXPECT_EQ(p[k].SourceClusterID, f[k].SourceClusterID);
        EXPECT_EQ(p[k].CandidateClusterID, f[k].CandidateClusterID);
        EXPECT_EQ(p[k].SourceClusterSize, f[k].SourceClusterSize);
        EXPECT_EQ(p[k].CandidateClusterSize, f[k].CandidateClusterSize);
        EXPECT_TRUE(same(p[k].BestCrossCosine, f[k].BestCrossCosine));
        EXPECT_TRUE(same(p[k].CentroidCosine, f[k].CentroidCosine));
        EXPECT_TRUE(same(p[k].CentroidThreshold, f[k].CentroidThreshold));
        EXPECT_EQ(p[k].PairsAbove055, f[k].PairsAbove055);
        EXPECT_EQ(p[k].PairsAbove060, f[k].PairsAbove060);
        EXPECT_EQ(p[k].SmallClusterCoverage, f[k].SmallClusterCoverage);
        EXPECT_EQ(p[k].SmallClusterSize, f[k].SmallClusterSize);
        EXPECT_EQ(p[k].BestSourceThumb, f[k].BestSourceThumb);
        EXPECT_EQ(p[k].BestCandidateThumb, f[k].BestCandidateThumb);
        EXPECT_EQ(p[k].FinalReason, f[k].FinalReason);
        // Has to be an ASSERT, because the loop below indexes both lists with the same t.
        ASSERT_EQ(p[k].TopPairs.size(), f[k].TopPairs.size());
        for (size_t t = 0; t < p[k].TopPairs.size(); ++t) {
          EXPECT_EQ(p[k].TopPairs[t].SourceThumb, f[k].TopPairs[t].SourceThumb);
          EXPECT_EQ(p[k].TopPairs[t].CandidateThumb, f[k].TopPairs[t].CandidateThumb);
          EXPECT_TRUE(same(p[k].TopPairs[t].Cosine, f[k].TopPairs[t].Cosine));
        }
      }
    }
  }
  // The pointer refers into rs. Keep the rows in a variable if the candidate is to be read; a
  // temporary is good only for a comparison with null in the same statement.
  const ClusterReportRejectedCandidate* find(const std::vector<ClusterReportRow>& rs, int64_t source,
                                             int64_t candidate) const {
    for (const auto& r : rs)
      for (const auto& c : r.PossibleMissedMerges)
        if (c.SourceClusterID == source && c.CandidateClusterID == candidate) return &c;
    return nullptr;
  }
  // Exact figures in dim values: cluster 1 three faces at e1; 2 one face at cosine exactly
  // 0.70 to them; 3 one at 0.70, one at exactly 0.60 and two at exactly 0.55; 4 a copy of 2 (tied with
  // it); 5 two faces just under 0.70 and 0.55; 6 a face with an infinite value (its cosines
  // NaN) beside one at 0.70; 7 a face of another length beside three at 0.70; 8 a face with a
  // NaN value (not usable) and one at 0.70; 9 no member; 10 only a zero vector.
  void exactCases(size_t dim) {
    const Vec e1 = padded(dim, {1});
    const Vec at070 = padded(dim, {7, 7, 1, 1});
    const Vec at060 = padded(dim, {3, 4});
    // The squares add up to 121 + 256 + 16 + 4 + 3 = 400, so the length is 20 and the cosine to e1
    // is 11 / 20. In the same way {3, 4} has length 5 and gives 3 / 5.
    const Vec at055 = padded(dim, {11, 16, 4, 2, 1, 1, 1});
    add(1, {e1, e1, e1});
    add(2, {at070});
    add(3, {at070, at060, at055, at055});
    add(4, {at070});
    // 1.0000001f is the next float above 1. It lowers the cosine by less than one part in a
    // hundred million, finer than float32 can tell near 0.70, so the screen alone cannot settle
    // this case.
    add(5, {padded(dim, {7, 7, 1, 1.0000001f}), padded(dim, {11, 16, 4, 2, 1, 1, 1.0000001f})});
    Vec inf = at070;
    // e1 is 0 at this place, and zero times infinity is NaN, which then spoils the whole dot
    // product.
    inf[3] = std::numeric_limits<float>::infinity();
    add(6, {inf, at070});
    add(7, {{1, 0, 0}, at070, at070, at070});
    Vec nan = e1;
    nan[1] = std::numeric_limits<float>::quiet_NaN();
    add(8, {nan, at070});
    add(9, {});
    add(10, {Vec(dim, 0)});
  }

  std::vector<clusterReportCluster> clusters_;
  int64_t faceID_ = 0;
};

TEST_F(ClusterPairScanTest, ExactBoundariesTiesAndNaNAgree) {
  for (size_t dim : {8u, 40u, 512u}) {
    SCOPED_TRACE(dim);
    clusters_.clear();
    exactCases(dim);
    const auto plain = rows(0.999, clusterPairScan::plain);
    const auto* p12 = find(plain, 1, 2);
    ASSERT_TRUE(p12);
    EXPECT_EQ(p12->BestCrossCosine, 0.7);
    // The two faces are identical, so the best cosine is as high as it can be, and still one pair
    // is not enough.
    EXPECT_EQ(find(plain, 2, 4), nullptr);  // one pair only
    ASSERT_TRUE(find(plain, 1, 3));
    // Three faces times four give 12 pairs at 0.55 or more, the exact 0.55 included. Only the
    // faces at 0.70 and 0.60 reach the higher mark, which leaves 3 x 2 = 6.
    EXPECT_EQ(find(plain, 1, 3)->PairsAbove055, 12);
    EXPECT_EQ(find(plain, 1, 3)->PairsAbove060, 6);
    EXPECT_EQ(find(plain, 1, 5), nullptr);  // just under both
    size_t listed = 0;
    expectSame(0.999, &listed);
    EXPECT_GT(listed, 0u);
    // The worst centroid cosine as the threshold passes the gate; just above it does not.
    const double worst = p12->CentroidCosine;
    EXPECT_EQ(find(rows(worst, clusterPairScan::screened), 1, 2), nullptr);
    EXPECT_NE(find(rows(std::nextafter(worst, 2.0), clusterPairScan::screened), 1, 2), nullptr);
    // With the threshold on the cosine and one double to either side, a difference in the last bit
    // between the scans would list the candidate in one and not in the other.
    for (double t : {worst, std::nextafter(worst, 2.0), std::nextafter(worst, -2.0), 0.7, 0.55}) expectSame(t);
  }
}

TEST_F(ClusterPairScanTest, SeededAlbumsAgree) {
  struct Case {
    uint64_t seed;
    size_t dim;
    int people;
    int faces;
  };
  // The last is large enough to be shared out over threads.
  const Case cases[] = {{1, 16, 30, 6}, {2, 40, 40, 8}, {3, 512, 24, 10}, {4, 64, 90, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    clusters_.clear();
    seeded(c.seed, c.dim, c.people, c.faces);
    // The boundary cases are mixed in with the random clusters, so they also run at these dims and
    // in the larger scans.
    exactCases(c.dim);
    size_t listed = 0;
    expectSame(0.999, &listed);
    // Guards against an empty success: two scans that list nothing would agree as well.
    EXPECT_GT(listed, 20u);
    expectSame(0.8);
  }
}

TEST(FaceThumbDataURLTest, FoundUnderAllEmptyOrMissing) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/all");
  std::ofstream(dir.path() + "/all/x.jpg", std::ios::binary) << "abc";
  // Opening and closing the stream without writing leaves a file of zero bytes, which must give
  // the same empty result as a missing one.
  std::ofstream(dir.path() + "/all/empty.jpg", std::ios::binary);
  EXPECT_EQ(faceThumbDataURL(dir.path(), "all/x.jpg"), "data:image/jpeg;base64,YWJj");
  // A bare name is looked up in the "all" folder, so both spellings give the same data.
  EXPECT_EQ(faceThumbDataURL(dir.path(), "x.jpg"), "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(faceThumbDataURL(dir.path(), "all/empty.jpg"), "");
  EXPECT_EQ(faceThumbDataURL(dir.path(), "all/none.jpg"), "");
}

}  // namespace
}  // namespace tolvo::face
