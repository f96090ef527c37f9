/*
 * Tests the grouping of face embeddings into clusters, from the vector arithmetic up to whole
 * passes over a database. The vector tests pin down scores, thresholds, centroids and the
 * sign-and-dimension tokens by which a face finds candidate clusters. The pass tests write faces
 * straight into the database file through short-lived handles, run ReclusterAll on a FaceDB and
 * read the tables back. The database must therefore be opened through FaceDB first, which sets up
 * the tables. Later tests cover progress reports, cancellation, agreement with a plain reference
 * walk, and a reader working beside a writer.
 */
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "face/cluster.h"
#include "face/facedb.h"
#include "face/internal.h"
#include "face/paths.h"
#include "sqlite/db.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::face {
namespace {

using testutil::Get;
using Vec = std::vector<float>;

// Scores are "higher is better" for both metrics, so L2 yields the negated distance: (0, 0) to (3,
// 4) gives -5. Unusable input gets a poor score instead of an error, -1 for cosine and -1e9 for L2
// with unequal lengths. A metric name that isn't "cosine" is handled as L2.
TEST(VectorsTest, CosineAndDistanceOfOddVectors) {
  EXPECT_EQ(cosineSimilarity(Vec{1, 0}, Vec{1, 0, 0}), -1);
  EXPECT_EQ(cosineSimilarity(Vec{}, Vec{}), -1);
  EXPECT_EQ(cosineSimilarity(Vec{0, 0}, Vec{1, 0}), -1);
  EXPECT_DOUBLE_EQ(cosineSimilarity(Vec{1, 0}, Vec{-2, 0}), -1);
  EXPECT_DOUBLE_EQ(cosineSimilarity(Vec{3, 4}, Vec{3, 4}), 1);
  EXPECT_EQ(clusterAssignScore("cosine", Vec{1, 0}, Vec{1}), -1);
  EXPECT_EQ(clusterAssignScore("l2", Vec{1, 0}, Vec{1}), -1e9);
  EXPECT_DOUBLE_EQ(clusterAssignScore("l2", Vec{0, 0}, Vec{3, 4}), -5);
  EXPECT_DOUBLE_EQ(clusterAssignScore("anything", Vec{0, 0}, Vec{3, 4}), -5);
  EXPECT_FALSE(clustersMatch("l2", Vec{1, 0}, Vec{1}, 1e9));  // unequal lengths are 1e9 apart
  EXPECT_TRUE(clustersMatch("l2", Vec{1, 0}, Vec{1}, 1.5e9));
  EXPECT_FALSE(clustersMatch("cosine", Vec{1, 0}, Vec{1}, -0.5));
}

// nextafter gives the neighbouring double, so these checks separate "at least" from "more than"
// without a tolerance. Cosine accepts a score equal to its threshold; L2 rejects a distance equal
// to its own.
TEST(VectorsTest, GatesAtTheirBoundaries) {
  const Vec a{0.3f, 0.9f, -0.2f};
  const Vec b{0.8f, 0.1f, 0.4f};
  const double cos = cosineSimilarity(a, b);
  EXPECT_TRUE(clustersMatch("cosine", a, b, cos));  // at least the threshold
  EXPECT_FALSE(clustersMatch("cosine", a, b, std::nextafter(cos, 2.0)));
  const double dist = -clusterAssignScore("l2", a, b);
  EXPECT_FALSE(clustersMatch("l2", a, b, dist));  // strictly below the threshold
  EXPECT_TRUE(clustersMatch("l2", a, b, std::nextafter(dist, 2.0)));
}

TEST(VectorsTest, Centroids) {
  EXPECT_TRUE(computeCentroid({}).empty());
  // The first vector's length; the mean is normalised.
  Vec c = computeCentroid({{2, 0}, {0, 2, 7}});
  // The 7 is dropped because the first vector has two dimensions, but the rest of that second
  // vector still counts: the sum is (2, 2), the mean (1, 1), and normalising gives about 0.7071
  // twice.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_FLOAT_EQ(c[0], static_cast<float>(1 / std::sqrt(2.0)));
  EXPECT_FLOAT_EQ(c[1], c[0]);
  // A zero mean stays zero: nothing to normalise below 1e-20.
  EXPECT_EQ(computeCentroid({{1e-12f, 0}, {-1e-12f, 0}}), (Vec{0, 0}));

  // Two thirds of the way: (2 x (1, 0) + (0, 1)) / 3, normalised.
  Vec u = updatedCentroid(Vec{1, 0}, 2, Vec{0, 1});
  EXPECT_NEAR(u[0], 2 / std::sqrt(5.0), 1e-7);
  EXPECT_NEAR(u[1], 1 / std::sqrt(5.0), 1e-7);
  EXPECT_EQ(updatedCentroid(Vec{1, 0}, 2, Vec{0, 3, 4}), (Vec{0, 0.6f, 0.8f}));  // unequal: the face alone
  // A cluster size of 0 gives the old centroid no weight, so the result is just the new face,
  // normalised.
  EXPECT_EQ(updatedCentroid(Vec{1, 0}, 0, Vec{0, 2}), (Vec{0, 1}));

  // Members without a usable embedding are skipped rather than averaged in, so (4, 0) alone
  // decides the result and normalises to (1, 0). When no member is usable the result is empty, not
  // a zero vector.
  std::vector<FaceRecord> members(3);
  members[0].Embedding = {0, 0};  // unusable
  members[1].Embedding = {4, 0};
  members[2].Embedding = {};
  EXPECT_EQ(centroidEmbedding(members), (Vec{1, 0}));
  members[1].Embedding = {1e-6f, 0};  // squared norm below 1e-10
  EXPECT_TRUE(centroidEmbedding(members).empty());
}

// A token is a sign, p or n, and a dimension number. At most twelve dimensions are kept, by
// magnitude, and they come out strongest first with ties in dimension order. Negative zero counts
// as positive.
TEST(VectorsTest, EmbeddingTokens) {
  EXPECT_EQ(embeddingTokens(Vec(20, 0.5f)),
            (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10", "p11"}));
  EXPECT_EQ(embeddingTokens(Vec{-0.0f}), std::vector<std::string>{"p0"});
  EXPECT_EQ(embeddingTokens(Vec{0.1f, -0.3f, 0.2f}), (std::vector<std::string>{"n1", "p2", "p0"}));
  // Later dimensions replace the first of the smallest kept ones, and only when larger.
  Vec v(14, 1.0f);
  v[3] = 0.25f;
  v[7] = 0.25f;
  v[12] = -0.5f;  // replaces dimension 3
  v[13] = 0.25f;  // not larger than dimension 7
  EXPECT_EQ(embeddingTokens(v),
            (std::vector<std::string>{"p0", "p1", "p2", "p4", "p5", "p6", "p8", "p9", "p10", "p11", "n12", "p7"}));
}

// A cluster may appear more than once under a token: filing 1, 1, 2, 1 leaves 1, 2, 1, because
// just the last entry is compared. Code that gathers candidates has to remove the remaining
// duplicates itself.
TEST(VectorsTest, TokenIndexSuppressesOnlyImmediateRepeats) {
  TokenIndex index;
  const Token p0{0, false};
  const Token n0{0, true};
  index.file(p0, 1);
  index.file(p0, 1);
  index.file(p0, 2);
  index.file(p0, 1);
  index.file(n0, 3);
  EXPECT_EQ(index.clustersOf(p0), (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(index.clustersOf(n0), (std::vector<int32_t>{3}));
  EXPECT_TRUE(index.clustersOf(Token{40, false}).empty());
}

// A face database in a scratch album with faces written straight into it.
class ReclusterTest : public ::testing::Test {
 protected:
  // Failure is recorded without ending the test and returns null, so callers must check the
  // pointer before using it.
  std::unique_ptr<FaceDB> open(const std::string& metric, double pair, double centroid) {
    auto db = OpenFaceDB(album_.path(), "test-model", metric, pair, centroid);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  // An ASSERT here leaves this helper but not the calling test. It also needs a void return type,
  // which is why the helpers that return a map use EXPECT instead.
  void exec(const std::string& sql) {
    auto db = sqlite::DB::Open(DBPath(album_.path(), "test-model"));
    ASSERT_TRUE(db);
    ASSERT_OK((*db)->Exec(sql));
    ASSERT_OK((*db)->Close());
  }
  // Leaves cluster_id unset, so the face counts as unclustered until a pass has run; assignment()
  // reports such a face as 0.
  void face(int64_t id, const Vec& emb, double quality) {
    const std::string blob = encodeEmbedding(emb);
    auto db = sqlite::DB::Open(DBPath(album_.path(), "test-model"));
    ASSERT_TRUE(db);
    ASSERT_OK((*db)->Exec("INSERT INTO face_embeddings (id, source_filename, face_thumb_filename, embedding, "
                          "quality_score) VALUES (?, ?, ?, ?, ?)",
                          id, fmt::format("s{}.jpg", id), fmt::format("all/s{}_face_0.jpg", id), sqlite::Blob(blob),
                          quality));
    ASSERT_OK((*db)->Close());
  }
  // face id -> cluster id (0 when unclustered).
  std::map<int64_t, int64_t> assignment() {
    std::map<int64_t, int64_t> out;
    auto db = sqlite::DB::Open(DBPath(album_.path(), "test-model"));
    EXPECT_TRUE(db);
    EXPECT_OK((*db)->Query("SELECT id, COALESCE(cluster_id, 0) FROM face_embeddings ORDER BY id",
                           [&](const sqlite::Row& r) { out[r.Int64(0)] = r.Int64(1); }));
    (void)(*db)->Close();
    return out;
  }
  // cluster id -> (representative, appearance count).
  std::map<int64_t, std::pair<int64_t, int64_t>> clusterRows() {
    std::map<int64_t, std::pair<int64_t, int64_t>> out;
    auto db = sqlite::DB::Open(DBPath(album_.path(), "test-model"));
    EXPECT_TRUE(db);
    EXPECT_OK((*db)->Query("SELECT id, representative_face_id, appearance_count FROM face_clusters", [&](const sqlite::Row& r) {
      out[r.Int64(0)] = {r.Int64(1), r.Int64(2)};
    }));
    (void)(*db)->Close();
    return out;
  }
  // The grouping without ids: the sets of face ids that share a cluster, and who is alone.
  std::set<std::set<int64_t>> grouping() {
    // An unclustered face is keyed by its negated id, which keeps such faces apart from one
    // another and from the positive cluster ids. The result can't tell an unclustered face from a
    // cluster of one, so tests that care look at assignment() too.
    std::map<int64_t, std::set<int64_t>> by;
    for (auto [f, c] : assignment()) by[c == 0 ? -f : c].insert(f);
    std::set<std::set<int64_t>> out;
    for (auto& [c, fs] : by) out.insert(fs);
    return out;
  }
  testutil::TempDir album_;
};

TEST_F(ReclusterTest, EmptyTableEmptiesTheClustersWithoutProgress) {
  auto db = open("cosine", 0.36, 0.35);
  ASSERT_TRUE(db);
  // A leftover cluster with no faces behind it. The pass has to delete it even though there is
  // nothing to group.
  exec("INSERT INTO face_clusters (representative_face_id) VALUES (1)");
  int reports = 0;
  ASSERT_OK(db->ReclusterAllWithProgress([&](const ReclusterProgress&) { ++reports; }, nullptr));
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(clusterRows().empty());
}

TEST_F(ReclusterTest, StrongestFirstEqualQualitiesInIdOrder) {
  auto db = open("cosine", 0.36, 0.35);
  ASSERT_TRUE(db);
  face(1, {1, 0.1f}, 10);
  face(2, {1, 0.2f}, 10);
  face(3, {1, 0}, 40);      // strongest: founds the cluster and represents it
  face(4, {0, 0}, 99);      // no usable embedding: left out
  face(5, {-1, 0.05f}, 10);  // fails the gate: a cluster of its own
  face(6, {1, 0.15f}, 10);
  ASSERT_OK(db->ReclusterAll());
  auto a = assignment();
  EXPECT_EQ(a[1], a[3]);
  EXPECT_EQ(a[2], a[3]);
  EXPECT_EQ(a[6], a[3]);
  EXPECT_EQ(a[4], 0);
  EXPECT_NE(a[5], a[3]);
  auto rows = clusterRows();
  ASSERT_EQ(rows.size(), 2u);
  // Face 3 represents the cluster and the count is 4: faces 3, 1, 2 and 6. Face 4 has the highest
  // quality but a zero vector, so it neither founds nor joins.
  EXPECT_EQ(rows[a[3]], (std::pair<int64_t, int64_t>{3, 4}));
  EXPECT_EQ(rows[a[5]], (std::pair<int64_t, int64_t>{5, 1}));
  EXPECT_LT(a[3], a[5]);  // clusters are written in founding order

  // Equal qualities: the lowest id founds and represents.
  exec("UPDATE face_embeddings SET quality_score = 10");
  // Face 3 no longer goes first, but its cosine to face 1 is about 0.995, so the two still share a
  // cluster and looking it up through a[3] finds the right row.
  ASSERT_OK(db->ReclusterAll());
  a = assignment();
  rows = clusterRows();
  EXPECT_EQ(rows[a[3]].first, 1);
}

TEST_F(ReclusterTest, CosineGateAtItsThresholds) {
  // The second face's cosine to the first is about 0.355 or 0.33.
  struct Case {
    double cosine;
    double pair;
    double centroid;
    bool joins;
  };
  const Case cases[] = {
      {0.355, 0.36, 0.35, false},  // below the pair threshold
      {0.33, 0.30, 0.35, false},   // below the centroid threshold
      {0.355, 0.30, 0.35, true},
      {0.355, 0.30, 0, true},      // no centroid threshold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("cos {} pair {} centroid {}", c.cosine, c.pair, c.centroid));
    // Each case starts from a new file, so neither faces nor clusters of the previous one remain.
    // The previous handle has already gone, as db is local to the loop body.
    std::filesystem::remove(DBPath(album_.path(), "test-model"));
    auto db = open("cosine", c.pair, c.centroid);
    ASSERT_TRUE(db);
    face(1, {1, 0}, 20);
    // (c, sqrt(1 - c²)) has length 1, so its cosine to (1, 0) is c itself. The cluster holds one
    // face at that moment, so both thresholds are held against this same number.
    face(2, {static_cast<float>(c.cosine), static_cast<float>(std::sqrt(1 - c.cosine * c.cosine))}, 10);
    ASSERT_OK(db->ReclusterAll());
    auto a = assignment();
    EXPECT_EQ(a[1] == a[2], c.joins);
  }
}

TEST_F(ReclusterTest, ExactBoundariesOfBothMetrics) {
  const Vec first{0.6f, 0.8f, 0.1f};
  const Vec second{0.5f, 0.7f, 0.4f};
  // The thresholds come from the scoring functions themselves, and a difference in the last bit
  // would flip a case. The pass must therefore produce the identical double, and must compare with
  // the founder's embedding as stored: normalising it first would change the L2 distance, since
  // its length is about 1.005.
  const double cos = cosineSimilarity(second, first);
  const double dist = -clusterAssignScore("l2", second, first);
  struct Case {
    std::string metric;
    double pair;
    double centroid;
    bool joins;
  };
  const Case cases[] = {
      {"cosine", cos, 0, true},                      // at the pair threshold
      {"cosine", std::nextafter(cos, 2.0), 0, false},
      {"cosine", 0.1, cos, true},                    // at the centroid threshold
      {"cosine", 0.1, std::nextafter(cos, 2.0), false},
      {"l2", dist, 0, false},                        // a distance equal to the threshold fails
      {"l2", std::nextafter(dist, 2.0), 0, true},
      {"l2", std::nextafter(dist, 2.0), 5, true},    // the centroid threshold plays no part
      {"", std::nextafter(dist, 2.0), 0, true},      // no metric is L2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.metric, c.pair, c.centroid));
    std::filesystem::remove(DBPath(album_.path(), "test-model"));
    auto db = open(c.metric, c.pair, c.centroid);
    ASSERT_TRUE(db);
    face(1, first, 20);
    face(2, second, 10);
    ASSERT_OK(db->ReclusterAll());
    auto a = assignment();
    EXPECT_EQ(a[1] == a[2], c.joins);
  }
}

TEST_F(ReclusterTest, L2AtEightTenths) {
  // Distance of the float 0.8 from the first face against thresholds around it.
  const float d = 0.8f;
  struct Case {
    float y;
    double threshold;
    bool joins;
  };
  // The float 0.8 is slightly more than the double 0.8, about 0.800000012, so the first case
  // widens the float to make threshold and distance equal. The other two lie 0.0001 to either side
  // of the double.
  const Case cases[] = {{d, static_cast<double>(d), false}, {0.7999f, 0.8, true}, {0.8001f, 0.8, false}};
  for (const Case& c : cases) {
    std::filesystem::remove(DBPath(album_.path(), "test-model"));
    auto db = open("l2", c.threshold, 0.45);
    ASSERT_TRUE(db);
    face(1, {0.5f, 0}, 20);
    face(2, {0.5f, c.y}, 10);
    ASSERT_OK(db->ReclusterAll());
    auto a = assignment();
    EXPECT_EQ(a[1] == a[2], c.joins) << c.y;
  }
}

TEST_F(ReclusterTest, UnequalLengthsNeverJoin) {
  for (const char* metric : {"cosine", "l2"}) {
    std::filesystem::remove(DBPath(album_.path(), "test-model"));
    // Under L2 a threshold of 100 would let these short vectors join if their lengths agreed, so
    // it is the 1e9 given to unequal lengths that keeps them apart.
    auto db = open(metric, 100, 0);
    ASSERT_TRUE(db);
    face(1, {1, 0}, 20);
    face(2, {1, 0, 0}, 10);
    ASSERT_OK(db->ReclusterAll());
    auto a = assignment();
    EXPECT_NE(a[1], a[2]) << metric;
    // The odd-length face still gets a cluster of its own; it isn't left out like a face with no
    // usable embedding.
    EXPECT_NE(a[2], 0) << metric;
  }
}

TEST_F(ReclusterTest, ATieGoesToTheCandidateCollectedFirst) {
  auto db = open("cosine", 0.36, 0.35);
  ASSERT_TRUE(db);
  face(1, {1, 0, 0}, 30);  // founds A
  face(2, {0, 1, 0}, 20);  // founds B (cosine 0 to A)
  // Its cosine is about 0.7071 to both founders. Cluster A was filed first under the shared
  // tokens, and a later candidate needs a strictly higher score to take over.
  face(3, {1, 1, 0}, 10);  // exactly the same score against both
  ASSERT_OK(db->ReclusterAll());
  auto a = assignment();
  EXPECT_NE(a[1], a[2]);
  EXPECT_EQ(a[3], a[1]);
}

TEST_F(ReclusterTest, AFaceSharingNoTokenFoundsAClusterUnscored) {
  // The cosine of the two faces is 0.8, but their twelve strongest dimensions differ.
  Vec first(24, 0.5f);
  Vec second(24, 1.0f);
  for (int i = 0; i < 12; ++i) {
    first[i] = 1.0f;
    second[i] = 0.5f;
  }
  // Twelve ones and twelve halves give a squared length of 15, and the dot product is 24 x 0.5 =
  // 12, so the cosine is 12 / 15. That clears both thresholds, which leaves the missing common
  // token as the reason for two clusters.
  EXPECT_NEAR(cosineSimilarity(first, second), 0.8, 1e-9);
  auto db = open("cosine", 0.36, 0.35);
  ASSERT_TRUE(db);
  face(1, first, 20);
  face(2, second, 10);
  ASSERT_OK(db->ReclusterAll());
  auto a = assignment();
  EXPECT_NE(a[1], a[2]);
}

// Three tight groups of four faces each along the axes, with a progress and stop log.
class ReclusterRunTest : public ReclusterTest {
 protected:
  void SetUp() override {
    db_ = open("cosine", 0.36, 0.35);
    ASSERT_TRUE(db_);
    int64_t id = 1;
    for (int g = 0; g < 3; ++g) {
      for (int k = 0; k < 4; ++k) {
        Vec v(3, 0.02f * static_cast<float>(k));
        v[g] = 1;
        // Qualities run from 11 to 22, so the faces are visited from id 12 down to 1. Faces of
        // different groups have a cosine of at most about 0.12, well below both thresholds.
        face(id, v, 10 + id);
        ++id;
      }
    }
  }
  std::unique_ptr<FaceDB> db_;
};

TEST_F(ReclusterRunTest, ASecondPassKeepsTheGroupingWithNewIds) {
  ASSERT_OK(db_->ReclusterAll());
  const auto groups = grouping();
  EXPECT_EQ(groups.size(), 3u);
  const auto rows = clusterRows();
  ASSERT_OK(db_->ReclusterAll());
  EXPECT_EQ(grouping(), groups);
  // A pass writes new rows instead of reusing old ones, so a cluster id held from before a pass
  // must not be expected to resolve afterwards.
  for (const auto& [id, row] : clusterRows()) EXPECT_FALSE(rows.count(id)) << id;
}

TEST_F(ReclusterRunTest, ProgressOfAPass) {
  std::vector<ReclusterProgress> got;
  ASSERT_OK(db_->ReclusterAllWithProgress([&](const ReclusterProgress& p) { got.push_back(p); }, nullptr));
  // Twelve faces and three clusters are too few for the periodic reports, so what remains is the
  // start of the grouping, the start of the writing and the end. Once writing starts, progress is
  // counted in clusters rather than faces.
  ASSERT_EQ(got.size(), 3u);
  auto same = [](const ReclusterProgress& a, const ReclusterProgress& b) {
    return a.totalFaces == b.totalFaces && a.clusters == b.clusters && a.done == b.done && a.total == b.total &&
           a.processed == b.processed && a.writing == b.writing;
  };
  EXPECT_TRUE(same(got[0], {12, 0, 0, 12, 0, false}));
  EXPECT_TRUE(same(got[1], {12, 3, 0, 3, 12, true}));
  EXPECT_TRUE(same(got[2], {12, 3, 3, 3, 12, true}));
}

TEST_F(ReclusterRunTest, AStoppedPassKeepsThePreviousClusters) {
  ASSERT_OK(db_->ReclusterAll());
  const auto before = assignment();
  const auto rowsBefore = clusterRows();
  // A completed pass would give this face a cluster, so its staying at 0 shows that nothing of a
  // stopped pass was kept.
  face(13, {1, 1, 1}, 5);  // new since the last pass
  struct Case {
    const char* name;
    bool duringWriting;
    int afterCalls;
  };
  // afterCalls is how many polls answer "go on" before one answers "stop". With 13 faces in the
  // table, a value of 13 gets past one poll per face and stops at the next.
  const Case cases[] = {{"before the first face", false, 0}, {"mid-pass", false, 5}, {"after the last face", false, 13},
                        {"at the first cluster", true, 0}, {"at the second cluster", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool writing = false;
    int calls = 0;
    auto st = db_->ReclusterAllWithProgress([&](const ReclusterProgress& p) { writing = writing || p.writing; },
                                            [&] {
                                              // Polls made before the first writing report aren't
                                              // counted, so afterCalls starts from the writing
                                              // phase. The progress callback sets the flag, and it
                                              // stays set for the rest of the case.
                                              if (c.duringWriting && !writing) return false;
                                              return calls++ >= c.afterCalls;
                                            });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrFaceClusteringCanceled));
    EXPECT_EQ(st.error().message(), "face clustering canceled");
    auto after = assignment();
    EXPECT_EQ(after[13], 0);
    after.erase(13);
    // The cases share one database and one snapshot, so each also relies on the stopped passes
    // before it having changed nothing. Stopping at the second cluster checks that writing already
    // begun is undone.
    EXPECT_EQ(after, before);
    EXPECT_EQ(clusterRows(), rowsBefore);
  }
}

TEST_F(ReclusterTest, ProgressEveryHundredFacesAndFiftyClusters) {
  auto db = open("cosine", 0.36, 0.35);
  ASSERT_TRUE(db);
  // 260 faces, each on a dimension of its own: 260 clusters.
  {
    auto raw = sqlite::DB::Open(DBPath(album_.path(), "test-model"));
    ASSERT_TRUE(raw);
    // One transaction for all 260 rows avoids opening a handle and committing for each face, as
    // face() would.
    ASSERT_OK((*raw)->InTx([&](sqlite::Conn& c) -> base::Status {
      for (int i = 0; i < 260; ++i) {
        Vec v(260, 0);
        v[i] = 1;
        const std::string blob = encodeEmbedding(v);
        auto r = c.Exec("INSERT INTO face_embeddings (source_filename, face_thumb_filename, embedding, quality_score) "
                        "VALUES ('a.jpg', ?, ?, 1)",
                        fmt::format("all/a_face_{}.jpg", i), sqlite::Blob(blob));
        if (!r) return base::Fail(r.error());
      }
      return {};
    }));
    ASSERT_OK((*raw)->Close());
  }
  std::vector<std::pair<int64_t, bool>> seen;  // (done, writing)
  ASSERT_OK(db->ReclusterAllWithProgress([&](const ReclusterProgress& p) { seen.emplace_back(p.done, p.writing); },
                                         nullptr));
  // The grouping phase reports 0, 100 and 200 but not its end at 260, since the first writing
  // report follows directly. The writing phase does report its end, even though 260 is no multiple
  // of 50.
  const std::vector<std::pair<int64_t, bool>> want = {
      {0, false},  {100, false}, {200, false}, {0, true},   {50, true},
      {100, true}, {150, true},  {200, true},  {250, true}, {260, true}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(clusterRows().size(), 260u);
}

// The pass scores many candidates side by side; its grouping must be exactly that of the
// plain greedy walk, candidate by candidate, on random faces of both metrics.
TEST_F(ReclusterTest, MatchesTheCandidateByCandidateWalk) {
  ASSERT_TRUE(open("cosine", 0.36, 0.35));  // the schema
  // The seed makes runs repeatable, but the standard leaves the output of the distributions to the
  // library. The expected groups are therefore computed below and not written out as constants.
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(0, 1);
  std::uniform_int_distribution<int> quality(1, 6);
  std::vector<Vec> ids(40, Vec(24));
  for (auto& id : ids) {
    for (float& x : id) x = gauss(rng);
    normalizeInPlace(id);
  }
  struct Face {
    int64_t id;
    Vec emb;
    double quality;
  };
  std::vector<Face> faces;
  for (int i = 0; i < 400; ++i) {
    Vec v = ids[i % ids.size()];
    // The identities have length 1, and noise of 0.12 in 24 dimensions adds a vector of length
    // about 0.12 x sqrt(24) = 0.59, enough to make some decisions close.
    for (float& x : v) x += 0.12f * gauss(rng);
    faces.push_back({i + 1, v, static_cast<double>(quality(rng))});
    face(i + 1, v, faces.back().quality);
  }
  // Six possible qualities for 400 faces mean many ties. The faces are already in id order and a
  // stable sort keeps that order among equals, as the pass does.
  std::stable_sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.quality > b.quality; });

  for (const char* metric : {"cosine", "l2"}) {
    SCOPED_TRACE(metric);
    const double pair = std::string(metric) == "cosine" ? 0.36 : 0.8;
    // The walk as written: candidates by token and filing order, at most 512, scored one by one.
    std::vector<Vec> centroids;
    std::vector<int64_t> sizes;
    std::map<int64_t, int64_t> want;  // face id -> cluster position
    TokenIndex index;
    for (const Face& f : faces) {
      std::vector<int32_t> cands;
      // Drops repeats across tokens and within one token's list while keeping first-seen order,
      // which decides ties below.
      std::set<int32_t> seen;
      for (const Token& t : embeddingTokenKeys(f.emb)) {
        for (int32_t c : index.clustersOf(t)) {
          if (cands.size() < kMaxClusterCandidates && seen.insert(c).second) cands.push_back(c);
        }
      }
      int32_t winner = -1;
      double best = 0;
      for (int32_t c : cands) {
        const double s = clusterAssignScore(metric, f.emb, centroids[c]);
        // One score is held against both cosine thresholds. For L2 the score is the negated
        // distance, so it is turned back before the strict comparison.
        const bool ok = std::string(metric) == "cosine" ? s >= pair && s >= 0.35 : -s < pair;
        // The winner < 0 test lets the first passing candidate in whatever its score. L2 scores
        // are never above 0, so comparing with the initial best alone would reject them all. After
        // that, the strict > leaves ties with the earlier candidate.
        if (ok && (winner < 0 || s > best)) {
          winner = c;
          best = s;
        }
      }
      if (winner < 0) {
        winner = static_cast<int32_t>(centroids.size());
        centroids.push_back(f.emb);
        sizes.push_back(1);
      } else {
        // The size passed in must not include the new face yet: with two members the old centroid
        // weighs 2 and the face 1. Hence the increment comes afterwards.
        centroids[winner] = updatedCentroid(centroids[winner], sizes[winner], f.emb);
        ++sizes[winner];
      }
      // Filed again after each change because a moved centroid can have new strongest dimensions.
      // The earlier entries stay, so the cluster can still be found through them, and the order of
      // filing affects later candidates.
      addClusterTokens(index, winner, centroids[winner]);
      want[f.id] = winner;
    }
    std::map<int64_t, std::set<int64_t>> byCluster;
    for (auto [f, c] : want) byCluster[c].insert(f);
    std::set<std::set<int64_t>> wantGroups;
    for (auto& [c, fs] : byCluster) wantGroups.insert(fs);
    // Guards against an empty comparison: if nearly everything merged or nearly everyone stayed
    // alone, a faulty pass could match by chance.
    ASSERT_GT(wantGroups.size(), 5u);
    ASSERT_LT(wantGroups.size(), 300u);

    auto db = open(metric, pair, 0.35);
    ASSERT_TRUE(db);
    ASSERT_OK(db->ReclusterAll());
    // Walk positions and database ids are numbered differently, so the two results are compared as
    // sets of face ids.
    EXPECT_EQ(grouping(), wantGroups);
  }
}

// A phone lists persons on its own handle while a re-cluster commits on another: both
// succeed, as each waits for the other's lock instead of failing.
TEST_F(ReclusterTest, AListingOnASecondHandleAndARecommitBothSucceed) {
  auto writer = open("cosine", 0.36, 0.35);
  ASSERT_TRUE(writer);
  {
    auto raw = sqlite::DB::Open(DBPath(album_.path(), "test-model"));
    ASSERT_TRUE(raw);
    ASSERT_OK((*raw)->InTx([&](sqlite::Conn& c) -> base::Status {
      for (int i = 0; i < 3000; ++i) {
        Vec v(16, 0.01f);
        v[i % 16] = 1;
        // Added after the assignment above, so where both indices agree the value is 1.3: i = 17
        // gives dimension 1 twice.
        v[(i / 16) % 16] += 0.3f;
        const std::string blob = encodeEmbedding(v);
        auto r = c.Exec("INSERT INTO face_embeddings (source_filename, face_thumb_filename, embedding, quality_score) "
                        "VALUES (?, ?, ?, ?)",
                        fmt::format("s{}.jpg", i), fmt::format("all/s{}_face_0.jpg", i), sqlite::Blob(blob), 5 + i % 20);
        if (!r) return base::Fail(r.error());
      }
      return {};
    }));
    ASSERT_OK((*raw)->Close());
  }
  // Clusters must exist before the reader starts, because the reader counts an empty listing as a
  // failure.
  ASSERT_OK(writer->ReclusterAll());

  std::atomic<bool> done{false};
  std::atomic<int> listings{0};
  std::atomic<int> failures{0};
  // Not atomic: the reader thread alone writes it, and the main thread reads it after join().
  std::string firstFailure;
  std::thread reader([&] {
    while (!done.load()) {
      // A new handle each round, so opening the database is also exercised while the writer
      // commits.
      auto db = OpenFaceDB(album_.path(), "test-model", "cosine", 0.36, 0.35);
      if (!db) {
        if (failures++ == 0) firstFailure = db.error().message();
        continue;
      }
      auto list = (*db)->ListClustersForAPI();
      if (!list || list->empty()) {
        if (failures++ == 0) firstFailure = list ? "empty listing" : list.error().message();
      } else {
        ++listings;
      }
      (void)(*db)->Close();
    }
  });
  // EXPECT rather than ASSERT, because returning early would destroy a thread that hasn't been
  // joined, and that terminates the process.
  for (int i = 0; i < 5; ++i) EXPECT_OK(writer->ReclusterAll());
  // Let the reader meet at least one commit's aftermath as well.
  while (listings.load() < 3 && failures.load() == 0) std::this_thread::yield();
  // The wait above also ends on a failure; otherwise a reader that kept failing would never reach
  // three listings and the test would hang.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  EXPECT_GT(listings.load(), 0);
}

}  // namespace
}  // namespace tolvo::face
