/*
 * Runs the face merge analysis on small hand-made albums and checks what it decides and how it
 * reports it. A test opens a database, adds faces with short embeddings, groups their ids into
 * clusters, and then passes two thumb names to AnalyzeFaceMerge. The report that comes back is
 * read as plain fields and, in several tests, also as log text, JSON or an HTML page. Faces must
 * exist before they are clustered, because clustering takes the ids that adding them returns, and
 * the database stays open until the page is rendered because the crop folder is asked from it.
 */
#include "face/mergedebug.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "face/facedb.h"
#include "facediag_fixture.h"

namespace tolvo::face {
namespace {

using diagtest::Vec;

class MergeDebugTest : public diagtest::FaceDiagTest {
 protected:
  // Unwraps the result so that a test can read the report directly. A failed analysis is recorded
  // with its message and gives a default report, so the test runs on to its own checks instead of
  // reading a result that holds no value.
  MergeDebugReport analyze(FaceDB& db, const std::string& a, const std::string& b) {
    auto r = db.AnalyzeFaceMerge(a, b);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : MergeDebugReport{};
  }
};

// With both faces in one cluster there are no cross-cluster pairs to compare. Both gates count as
// passed, yet a direct merge is refused because nothing is left to merge. The members are listed
// under A alone and the best-pair fields keep their defaults.
TEST_F(MergeDebugTest, SameCluster) {
  auto db = open(0.5);
  ASSERT_TRUE(db);
  const int64_t a0 = face(*db, "a0.jpg", {1, 0, 0, 0});
  const int64_t a1 = face(*db, "a1.jpg", {1, 1, 0, 0});
  cluster(1, {a0, a1});
  // Neither name is typed as stored: the first lacks folder and extension, the second lacks the
  // folder and differs in case. Both must still resolve to the stored thumbs.
  const MergeDebugReport r = analyze(*db, "a0", "A1.JPG");
  EXPECT_TRUE(r.SameCluster);
  EXPECT_TRUE(r.PairGatePass);
  EXPECT_TRUE(r.CentroidGatePass);
  EXPECT_FALSE(r.WouldMergeDirect);
  EXPECT_EQ(r.ThumbB, "all/a1.jpg");  // the stored name, not the text typed
  EXPECT_EQ(r.BestCrossPairCosine, 0);
  EXPECT_EQ(r.BestPairThumbA, "");
  EXPECT_TRUE(r.ClusterBMembers.empty());
  ASSERT_EQ(r.ClusterAMembers.size(), 2u);
  // Cluster B is empty here, so both selected faces have to be marked inside cluster A.
  EXPECT_TRUE(r.ClusterAMembers[0].IsSelectedAnchor && r.ClusterAMembers[1].IsSelectedAnchor);
  // The similarities show that the centroid is built from the embeddings as stored, without
  // scaling them to unit length first. (1,0) and (1,1) add up to (2,1), which gives 2/√5 = 0.8944
  // for a0 and 3/√10 = 0.9487 for a1. With unit-length inputs both would be 0.9239. The face ids 1
  // and 2 are fixed in the text, so the order in which the faces are added matters.
  EXPECT_EQ(r.LogText,
            "=== Face merge debug ===\n"
            "model id: test-model\n"
            "cluster metric: cosine\n"
            "thumb A: all/a0.jpg (face id 1, cluster 1)\n"
            "thumb B: all/a1.jpg (face id 2, cluster 1)\n"
            "\n"
            "anchor pair cosine similarity: 0.7071\n"
            "\n"
            "merged centroid similarity (shared cluster):\n"
            "    all/a0.jpg  sim=0.8944  PASS\n"
            "    all/a1.jpg  sim=0.9487  PASS\n"
            "\n"
            "centroid threshold (cosine >=): 0.5000\n"
            "final reason: already merged: both faces share cluster_id 1\n");
  const base::OrderedJson j = ToJSON(r);
  EXPECT_EQ(j["clusterIdA"], 1);
  EXPECT_TRUE(j["clusterBMembers"].is_null());
  EXPECT_EQ(j["clusterAMembers"][1]["centroidGatePass"], true);

  const std::string page = renderMergeDebugHTML(r, db->FacesDir());
  EXPECT_NE(page.find("<h2>Cluster A (cluster 1)</h2>"), std::string::npos);
  // The page keeps a heading for cluster B but replaces its member list with a note, so the reader
  // does not take the empty list for missing data.
  EXPECT_NE(page.find("<h2>Cluster B (same cluster)</h2>\n<p class=\"note\">Both selected faces are already in one "
                      "cluster — see Cluster A.</p>"),
            std::string::npos);
  ASSERT_OK(db->Close());
}

// The two gates on two clusters, one row per outcome.
TEST_F(MergeDebugTest, GateOutcomes) {
  // One row holds the metric and centroid threshold to open with, the embeddings of both clusters,
  // and the expected gate results and reason. The pair threshold is 0.5 in every row.
  struct Case {
    const char* name;
    std::string metric;
    double centroid;
    std::vector<Vec> a, b;
    bool pair, centroidPass;
    std::string reason;
  };
  // The rows sit close to the rules they test. In "pair fails under cosine" the four vectors are
  // at right angles, so each has similarity exactly 0.5 to the centroid and passes a threshold of
  // 0.5: equality is enough. All its cross pairs tie at 0, and the first one, a0 with b0, is
  // reported. In the last row the sum is (0, 0.1), which leaves a0 at similarity 0 and b0 at about
  // 0.0995, both still passing at threshold 0, while the pair cosine is -1/√1.01 = -0.9950.
  const Case cases[] = {
      {"both gates pass", "cosine", 0.5, {{1, 0, 0, 0}}, {{1, 0.2f, 0, 0}}, true, true,
       "both gates pass — direct merge of these clusters is allowed (ReclusterAll should merge them unless another "
       "cluster absorbs one first)"},
      {"centroid fails", "cosine", 0.9, {{1, 0, 0, 0}}, {{1, 1, 0, 0}}, true, false,
       "centroid gate failed: all/a0.jpg centroid sim 0.8944 < threshold 0.9000 (merged centroid check)"},
      {"pair fails under cosine", "cosine", 0.5, {{1, 0, 0, 0}, {0, 0, 1, 0}}, {{0, 1, 0, 0}, {0, 0, 0, 1}}, false, true,
       "pair gate failed: best cross-cluster cosine 0.0000 < threshold 0.5000 (all/a0.jpg ↔ all/b0.jpg)"},
      {"pair fails under L2", "l2", 0.5, {{1, 0, 0, 0}}, {{0, 1, 0, 0}}, false, true,
       "pair gate failed: best cross-cluster L2 1.4142 >= threshold 0.5000 (all/a0.jpg ↔ all/b0.jpg)"},
      {"pair passes under L2", "l2", 0.5, {{1, 0, 0, 0}}, {{1, 0.2f, 0, 0}}, true, true,
       "both gates pass — direct merge of these clusters is allowed (ReclusterAll should merge them unless another "
       "cluster absorbs one first)"},
      {"centroid threshold 0 passes every member", "cosine", 0, {{1, 0, 0, 0}}, {{-1, 0.1f, 0, 0}}, false, true,
       "pair gate failed: best cross-cluster cosine -0.9950 < threshold 0.5000 (all/a0.jpg ↔ all/b0.jpg)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an emptied album folder, because the rows reuse the same thumb names
    // and the cluster ids 1 and 2.
    std::filesystem::remove_all(album_.path());
    std::filesystem::create_directories(album_.path());
    auto db = open(c.centroid, c.metric, 0.5);
    ASSERT_TRUE(db);
    std::vector<int64_t> a, b;
    // Faces are numbered from 0 in row order, so a0.jpg and b0.jpg exist in every row and can
    // serve as the two selected faces.
    for (size_t i = 0; i < c.a.size(); ++i) a.push_back(face(*db, fmt::format("a{}.jpg", i), c.a[i]));
    for (size_t i = 0; i < c.b.size(); ++i) b.push_back(face(*db, fmt::format("b{}.jpg", i), c.b[i]));
    cluster(1, a);
    cluster(2, b);
    const MergeDebugReport r = analyze(*db, "a0", "b0");
    EXPECT_FALSE(r.SameCluster);
    EXPECT_EQ(r.PairGatePass, c.pair);
    EXPECT_EQ(r.CentroidGatePass, c.centroidPass);
    // A direct merge needs both gates, so one failing gate is enough to refuse it.
    EXPECT_EQ(r.WouldMergeDirect, c.pair && c.centroidPass);
    EXPECT_EQ(r.FinalReason, c.reason);
    EXPECT_EQ(r.ClusterAMembers.size(), c.a.size());
    EXPECT_EQ(r.ClusterBMembers.size(), c.b.size());
    // The mark belongs to the selected face alone and must not spread to the other members of its
    // cluster.
    for (const auto& m : r.ClusterAMembers) EXPECT_EQ(m.IsSelectedAnchor, m.ThumbFilename == "all/a0.jpg");
    // The database is closed before the next round deletes the folder under it.
    ASSERT_OK(db->Close());
  }
}

// The selected faces a0 and b0 are at right angles, while the unselected a1 and b1 have cosine
// 1/√2 = 0.7071. The pair gate must therefore look at all cross pairs and not just at the two
// faces that were typed.
TEST_F(MergeDebugTest, BestPairAmongAllCrossPairs) {
  auto db = open(0.5, "l2", 0.5);
  ASSERT_TRUE(db);
  cluster(1, {face(*db, "a0.jpg", {1, 0, 0, 0}), face(*db, "a1.jpg", {0, 0, 1, 0})});
  cluster(2, {face(*db, "b0.jpg", {0, 1, 0, 0}), face(*db, "b1.jpg", {0, 0, 1, 1})});
  const MergeDebugReport r = analyze(*db, "a0", "b0");
  EXPECT_EQ(r.BestPairThumbA, "all/a1.jpg");
  EXPECT_EQ(r.BestPairThumbB, "all/b1.jpg");
  EXPECT_NEAR(r.BestCrossPairCosine, 0.70710678, 1e-7);
  // Like the centroid, the distance uses the stored values: (0,0,1,0) and (0,0,1,1) are exactly 1
  // apart, whereas unit-length vectors would be about 0.7654 apart. As 1.0 is not below 0.5, the
  // gate fails although the cosine alone would have reached 0.5.
  EXPECT_NEAR(r.PairMetricValue, 1.0, 1e-7);  // the L2 distance of the highest-cosine pair
  EXPECT_NE(r.LogText.find("best cross-cluster pair cosine: 0.7071 (all/a1.jpg ↔ all/b1.jpg)\n"
                           "best cross-cluster L2 distance: 1.0000\n"
                           "pair threshold (L2 <): 0.5000\n"
                           "pair gate: FAIL\n"),
            std::string::npos)
      << r.LogText;
  const std::string page = renderMergeDebugHTML(r, db->FacesDir());
  // The page states the same rule as the log text, but its "<" has to appear as an entity.
  EXPECT_NE(page.find("<span class=\"fail\">FAIL</span> · threshold L2 &lt; 0.5000 (best L2 1.0000)"), std::string::npos);
  ASSERT_OK(db->Close());
}

TEST_F(MergeDebugTest, ClusterAgainstOrphanTextForm) {
  auto db = open(0.9);
  ASSERT_TRUE(db);
  cluster(3, {face(*db, "a0.jpg", {1, 0, 0, 0})});
  const int64_t b0 = face(*db, "b0.jpg", {1, 1, 0, 0});
  const MergeDebugReport r = analyze(*db, "a0", "b0");
  EXPECT_EQ(r.LogText,
            fmt::format("=== Face merge debug ===\n"
                        "model id: test-model\n"
                        "cluster metric: cosine\n"
                        "thumb A: all/a0.jpg (face id 1, cluster 3)\n"
                        "thumb B: all/b0.jpg (face id {}, orphan)\n"
                        "\n"
                        "anchor pair cosine similarity: 0.7071\n"
                        "best cross-cluster pair cosine: 0.7071 (all/a0.jpg ↔ all/b0.jpg)\n"
                        "pair threshold (cosine >=): 0.5000\n"
                        "pair gate: PASS\n"
                        "\n"
                        "merged centroid similarity (all members in both clusters):\n"
                        "  [cluster A]\n"
                        "    all/a0.jpg  sim=0.8944  FAIL\n"
                        "  [cluster B]\n"
                        "    all/b0.jpg  sim=0.9487  PASS\n"
                        "\n"
                        "centroid threshold (cosine >=): 0.9000\n"
                        "centroid gate: FAIL\n"
                        "\n"
                        "would merge (direct): FAIL\n"
                        "final reason: centroid gate failed: all/a0.jpg centroid sim 0.8944 < threshold 0.9000 "
                        "(merged centroid check)\n",
                        b0));
  const base::OrderedJson j = ToJSON(r);
  // The key order of the JSON is part of the expected output, with the model id first.
  EXPECT_EQ(j.begin().key(), "modelId");
  EXPECT_EQ(j["clusterIdA"], 3);
  // An orphan has no cluster id, so the key is left out instead of carrying a number that could be
  // read as a real cluster.
  EXPECT_FALSE(j.contains("clusterIdB"));
  EXPECT_EQ(j["faceIdB"], b0);
  EXPECT_EQ(j["clusterBMembers"][0]["thumbFilename"], "all/b0.jpg");

  base::SetLogCapture(true);
  LogMergeDebugReport(&r);
  // A null report must be accepted without a crash; the text captured below comes from the call
  // before it.
  LogMergeDebugReport(nullptr);
  EXPECT_NE(base::TakeLogCapture().find("would merge (direct): FAIL"), std::string::npos);
  base::SetLogCapture(false);
  ASSERT_OK(db->Close());
}

// Neither face has a cluster, yet both gates still run on one member per side. The pair cosine is
// 1/√1.04 = 0.9806 and both centroid similarities are about 0.995, so the merge is allowed.
TEST_F(MergeDebugTest, TwoOrphansAreTwoOneFaceClusters) {
  auto db = open(0.5);
  ASSERT_TRUE(db);
  face(*db, "x.jpg", {1, 0, 0, 0});
  face(*db, "y.jpg", {1, 0.2f, 0, 0});
  const MergeDebugReport r = analyze(*db, "x", "y");
  EXPECT_NE(r.LogText.find("thumb A: all/x.jpg (face id 1, orphan)\nthumb B: all/y.jpg (face id 2, orphan)\n"),
            std::string::npos);
  EXPECT_TRUE(r.WouldMergeDirect);
  ASSERT_EQ(r.ClusterAMembers.size(), 1u);
  ASSERT_EQ(r.ClusterBMembers.size(), 1u);
  const base::OrderedJson j = ToJSON(r);
  EXPECT_FALSE(j.contains("clusterIdA"));
  EXPECT_FALSE(j.contains("clusterIdB"));
  const std::string page = renderMergeDebugHTML(r, db->FacesDir());
  EXPECT_NE(page.find("<h2>Cluster A (orphan)</h2>"), std::string::npos);
  EXPECT_NE(page.find("<h2>Cluster B (orphan)</h2>"), std::string::npos);
  ASSERT_OK(db->Close());
}

// An empty first embedding and one of another length stay out of the merged centroid: both
// fail at cosine -1, the first of them is the worst, the other members are judged against the
// centroid of the 4-value embeddings.
TEST_F(MergeDebugTest, EmbeddingsOfAnotherLengthStayOutOfTheCentroid) {
  auto db = open(0.5);
  ASSERT_TRUE(db);
  // This face is added first so that the empty embedding heads its cluster. A centroid that took
  // its length from the first member would end up with no values at all.
  const int64_t empty = face(*db, "empty.jpg", {0, 0, 0, 1});
  const int64_t a0 = face(*db, "a0.jpg", {1, 0, 0, 0});
  const int64_t shorter = face(*db, "short.jpg", {1, 0, 0});
  // The face is added with four values and its row is then emptied directly in the table, before
  // the analysis reads it.
  exec(fmt::format("UPDATE face_embeddings SET embedding = x'' WHERE id = {}", empty));
  cluster(1, {empty, a0, shorter});
  cluster(2, {face(*db, "b0.jpg", {1, 1, 0, 0})});
  const MergeDebugReport r = analyze(*db, "a0", "b0");
  ASSERT_EQ(r.ClusterAMembers.size(), 3u);
  EXPECT_EQ(r.ClusterAMembers[0].CentroidSimilarity, -1);
  EXPECT_EQ(r.ClusterAMembers[2].CentroidSimilarity, -1);
  EXPECT_FALSE(r.ClusterAMembers[2].CentroidGatePass);
  // These are the values for (1,0) and (1,1) alone, 2/√5 and 3/√10, which shows that the two odd
  // embeddings added nothing to the sum.
  EXPECT_NEAR(r.ClusterAMembers[1].CentroidSimilarity, 0.89442719, 1e-6);
  EXPECT_NEAR(r.ClusterBMembers.at(0).CentroidSimilarity, 0.9486833, 1e-6);
  // The pair gate needs just one good pair, and a0 with b0 at 0.7071 supplies it despite the
  // damaged members.
  EXPECT_TRUE(r.PairGatePass);
  EXPECT_EQ(r.FinalReason,
            "centroid gate failed: all/empty.jpg centroid sim -1.0000 < threshold 0.5000 (merged centroid check)");
  ASSERT_OK(db->Close());
}

TEST_F(MergeDebugTest, Failures) {
  auto db = open();
  ASSERT_TRUE(db);
  face(*db, "a0.jpg", {1, 0, 0, 0});
  // A name made up of blanks counts as missing, the same as an empty one.
  EXPECT_EQ(testutil::ErrorText(db->AnalyzeFaceMerge(" ", "a0")), "face merge debug: both thumb filenames required");
  EXPECT_EQ(testutil::ErrorText(db->AnalyzeFaceMerge("a0", "")), "face merge debug: both thumb filenames required");
  // The message names the database that was searched and gives a stored thumb as a pattern, so the
  // user can see what form a name should have.
  EXPECT_EQ(testutil::ErrorText(db->AnalyzeFaceMerge("a0", "zz")),
            "face merge debug: \"zz\" not found in " + dbPath() + " (indexed thumbs look like: all/a0.jpg)");
  EXPECT_EQ(WriteMergeDebugHTML(album_.path() + "/m.html", nullptr, "").error().message(), "face merge debug: nil report");
  ASSERT_OK(db->Close());
}

// File names, folder and device carry characters that have a meaning in HTML, and each must reach
// the page as an entity.
TEST_F(MergeDebugTest, PageInlinesCropsEscapesAndMarksMissing) {
  auto db = open(0.5);
  ASSERT_TRUE(db);
  cluster(1, {face(*db, "a<0>.jpg", {1, 0, 0, 0}, "src&1.jpg"), face(*db, "a1.jpg", {1, 0.1f, 0, 0})});
  cluster(2, {face(*db, "b0.jpg", {1, 0.2f, 0, 0})});
  const std::string jpeg = writeCrop(*db, "all/a<0>.jpg");
  writeCrop(*db, "all/a1.jpg", 200);  // b0's crop is missing
  MergeDebugReport r = analyze(*db, "all/a<0>.jpg", "b0");
  // Folder and device are filled in by the caller after the analysis, so they are set here by hand
  // before rendering.
  r.Folder = "<Trip & 'x'>";
  r.DeviceID = "dev\"1";
  const std::string page = renderMergeDebugHTML(r, db->FacesDir());
  EXPECT_NE(page.find("<title>Face merge debug</title>"), std::string::npos);
  EXPECT_NE(page.find("test-model · folder <code>&lt;Trip &amp; &#39;x&#39;&gt;</code> · device <code>dev&#34;1</code>"),
            std::string::npos);
  // The crop is embedded as base64 data, so the page can be read without the crop files beside it.
  EXPECT_NE(page.find("data:image/jpeg;base64," + base::Base64(jpeg)), std::string::npos);
  EXPECT_NE(page.find("<div class=\"missing\"><span>all/b0.jpg</span><span>missing</span></div>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"member anchor\">"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"thumb\">all/a&lt;0&gt;.jpg</div><div class=\"src\">src&amp;1.jpg</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<dt>Pair gate</dt><dd><span class=\"pass\">PASS</span> · threshold cosine &ge; 0.5000</dd>"),
            std::string::npos);
  EXPECT_NE(page.find("<dt>Would merge (direct)</dt><dd><span class=\"pass\">PASS</span></dd>"), std::string::npos);
  EXPECT_NE(page.find("<h2>Cluster B (cluster 2)</h2>"), std::string::npos);
  // The two searches for raw text cover the whole page, including places that the checks above do
  // not name.
  EXPECT_EQ(page.find("<Trip"), std::string::npos);
  EXPECT_EQ(page.find("a<0>"), std::string::npos);

  // The folder does not exist and is not created, so the write fails and the report must not claim
  // a page path.
  EXPECT_FALSE(WriteMergeDebugHTML(album_.path() + "/no/such/dir/m.html", &r, db->FacesDir()));
  EXPECT_EQ(r.HTMLPath, "");
  const std::string path = album_.path() + "/m.html";
  // A file already at the path must be replaced completely, with none of its old text left.
  testutil::WriteAll(path, "old page");
  ASSERT_OK(WriteMergeDebugHTML(path, &r, db->FacesDir()));
  EXPECT_EQ(r.HTMLPath, path);
  // The file has to match the page rendered earlier from the same report byte for byte.
  EXPECT_EQ(testutil::Get(base::ReadFile(path)), page);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace tolvo::face
