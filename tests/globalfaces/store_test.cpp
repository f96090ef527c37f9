/*
 * Checks the store around the resolve: folder layout, vector helpers, manual merges and the
 * clusters they form, display names, removal of data and similarity between persons. Most tests
 * create persons through ResolveAlbum, change them through the store and read the outcome back as
 * clusters. The fixture also holds a raw SQLite connection to the same file, used to write states
 * directly into the tables and to see rows that the store's lists do not show. Many expected
 * numbers come from makePersons, where the id, the vector's axis and the face count all follow
 * from the same index.
 */
#include "globalfaces/globalfaces.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"

#include "globalfaces/helpers.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::globalfaces {
namespace {

namespace fs = std::filesystem;
using testing::Count;
using testing::Local;
using testutil::Get;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(dir.path());
    ASSERT_OK(db);
    store = std::move(*db);
    auto sql = sqlite::DB::Open(store->paths().DBPath);
    ASSERT_OK(sql);
    raw = *sql;
  }
  // Runs even when SetUp stopped early, so either handle may still be null.
  void TearDown() override {
    if (store) EXPECT_OK(store->Close());
    if (raw) EXPECT_OK(raw->Close());
  }
  // One person per vector, each made from local person i of album "a" (ids 1, 2, ...).
  void makePersons(int n) {
    std::vector<face::LocalPersonSummary> lps;
    for (int i = 1; i <= n; ++i) {
      // Eight values leave room for n up to 8; a larger n would write past the end of the vector.
      std::vector<float> v(8, 0.0f);
      v[i - 1] = 1.0f;  // orthogonal: every one is a new person
      // The size is i as well, so person 3 has 3 faces and person 7 has 7. The cluster tests count
      // on these sums and on larger ids having more faces.
      lps.push_back(Local(i, v, i));
    }
    auto r = store->ResolveAlbum("a", lps);
    ASSERT_FALSE(r.error) << r.error->message();
    ASSERT_EQ(r.Created, n);
  }
  testutil::TempDir dir;
  std::unique_ptr<DB> store;
  std::shared_ptr<sqlite::DB> raw;
};

TEST(GlobalFacesLayout, PathsAndExists) {
  testutil::TempDir dir;
  // Layout only computes paths. The checks before Open show that neither it nor Exists creates
  // anything on disk; the folders appear with Open.
  Paths p = Layout(dir.path());
  EXPECT_EQ(p.Root, dir / "global_faces");
  EXPECT_EQ(p.DBPath, dir / "global_faces/global_faces.db");
  EXPECT_EQ(p.FacesDir, dir / "global_faces/faces");
  EXPECT_EQ(p.ThumbsDir, dir / "global_faces/thumbnails");
  EXPECT_EQ(p.DebugDir, dir / "global_faces/debug");
  EXPECT_EQ(p.ReportPath, dir / "global_faces/debug/global_face_report.html");
  EXPECT_FALSE(Exists(dir.path()));
  EXPECT_FALSE(fs::exists(p.Root));
  auto db = DB::Open(dir.path());
  ASSERT_OK(db);
  EXPECT_TRUE(Exists(dir.path()));
  for (const auto& d : {p.FacesDir, p.ThumbsDir, p.DebugDir}) EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_OK((*db)->Close());
}

TEST(GlobalFacesLayout, OpenFailsWhenAFolderCannotBeMade) {
  testutil::TempDir dir;
  // A plain file is put where the thumbnails folder belongs, so creating that folder must fail.
  // The braces around the stream close it before Open runs.
  ASSERT_OK(base::MkdirAll(dir / "global_faces"));
  { std::ofstream(dir / "global_faces/thumbnails") << "x"; }
  auto db = DB::Open(dir.path());
  EXPECT_FALSE(db);
  EXPECT_FALSE(fs::exists(dir / "global_faces/debug"));  // the rest is not tried
  // The global_faces folder is there by now, so the folder alone does not count as an existing
  // store.
  EXPECT_FALSE(Exists(dir.path()));
}

TEST(GlobalFacesVectors, Helpers) {
  // Ten bytes hold two 4-byte floats; the two bytes left over are dropped.
  EXPECT_EQ(decodeCentroid(std::string(10, '\0')).size(), 2u);
  EXPECT_TRUE(decodeCentroid("").empty());
  std::vector<float> v{1.5f, -2.0f, 0.25f};
  EXPECT_EQ(decodeCentroid(encodeCentroid(v)), v);
  // -1 is the answer for pairs that have no cosine: empty vectors, different lengths, or a vector
  // of zeros. As the lowest possible value it can't pass a link threshold.
  EXPECT_EQ(cosine(std::vector<float>{}, std::vector<float>{}), -1);
  EXPECT_EQ(cosine(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), -1);
  EXPECT_EQ(cosine(std::vector<float>{0, 0}, std::vector<float>{1, 0}), -1);
  EXPECT_DOUBLE_EQ(cosine(std::vector<float>{1, 0, 0, 0}, std::vector<float>{18, 16, 6, 3}), 0.72);
  // The per-vector norms give exactly the per-pair value, also for the -1 cases.
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0, 1);
  for (size_t len : {0u, 1u, 3u, 128u, 512u}) {
    std::vector<float> a(len), b(len);
    for (auto& f : a) f = n(rng);
    for (auto& f : b) f = n(rng);
    // Compared exactly, not with a tolerance: norms computed once per vector must not change a
    // link decision that sits right at the threshold.
    EXPECT_EQ(cosineWithNorms(a, squaredNorm(a), b, squaredNorm(b)), cosine(a, b)) << len;
  }
  std::vector<float> zero(4, 0.0f), one{1, 0, 0, 0}, three{1, 0, 0};
  EXPECT_EQ(cosineWithNorms(zero, 0, one, 1), -1);
  EXPECT_EQ(cosineWithNorms(three, 1, one, 1), -1);
  // Averaging: an empty stored centroid takes the new one as it is; another length keeps the old.
  std::vector<float> raw{3, 4};
  // (3,4) has length 5 and comes back unchanged, so this path does not normalize.
  EXPECT_EQ(averageCentroids({}, raw), raw);
  EXPECT_EQ(averageCentroids(raw, {1, 2, 3}), raw);
  // The mean (0.5, 0.5) is scaled back to unit length, which gives 0.7071 for both values.
  auto avg = averageCentroids({1, 0}, {0, 1});
  EXPECT_FLOAT_EQ(avg[0], avg[1]);
  EXPECT_NEAR(avg[0], 0.70710677f, 1e-7);
}

TEST_F(StoreTest, MergeChainMakesOneGroupUnderTheSmallestID) {
  makePersons(7);
  // The two pairs share only person 7, so 3 and 5 are joined through it. The second pair is given
  // larger id first, which must make no difference.
  ASSERT_OK(store->AddManualMerge(3, 7));
  ASSERT_OK(store->AddManualMerge(7, 5));
  auto clusters = Get(store->ListGlobalClusters());
  ASSERT_EQ(clusters.size(), 5u);  // 1, 2, 3 (with 5 and 7), 4, 6
  auto it = std::find_if(clusters.begin(), clusters.end(), [](const auto& c) { return c.GlobalPersonID == 3; });
  ASSERT_NE(it, clusters.end());
  EXPECT_EQ(it->GlobalPersonIDs, (std::vector<int64_t>{3, 5, 7}));
  EXPECT_EQ(it->Count, 3 + 5 + 7);
  EXPECT_EQ(it->LocalPersonCount, 3);
  EXPECT_EQ(it->AlbumCount, 1);
  // Largest local person first: the best thumb is person 7's, the media the root's.
  EXPECT_EQ(it->BestFaceThumbPath, "a/unique/person_0007.jpg");
  EXPECT_EQ(it->RepresentativeThumbPaths,
            (std::vector<std::string>{"a/unique/person_0007.jpg", "a/unique/person_0005.jpg",
                                      "a/unique/person_0003.jpg"}));
  EXPECT_EQ(it->OriginalMediaID, "IMG_0003.jpg");
  // 15 faces in the group against 6 for the largest single person.
  EXPECT_EQ(clusters.front().GlobalPersonID, 3);  // by faces, descending
  // Asking for one member gives the links of the whole group, and an id that does not exist gives
  // an empty list, not an error.
  auto links = Get(store->LinksForPerson(5));
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].LocalPersonID, 3);
  EXPECT_EQ(links[2].LocalPersonID, 7);
  EXPECT_TRUE(Get(store->LinksForPerson(99)).empty());
}

TEST_F(StoreTest, MergeWithInactiveOrMissingPersonIsIgnored) {
  makePersons(3);
  ASSERT_OK(store->AddManualMerge(1, 2));
  // A merge is stored without checking that both persons exist; the cluster list is what skips
  // pairs it can't use. Person 2 is switched off after its merge was stored, so that pair has to
  // be skipped as well, leaving 1 and 3 on their own.
  ASSERT_OK(store->AddManualMerge(3, 40));
  ASSERT_OK(raw->Exec("UPDATE global_persons SET is_active = 0 WHERE id = 2"));
  auto clusters = Get(store->ListGlobalClusters());
  ASSERT_EQ(clusters.size(), 2u);
  for (const auto& c : clusters) EXPECT_EQ(c.GlobalPersonIDs.size(), 1u);
}

TEST_F(StoreTest, MergeGuardsOrderAndRefresh) {
  struct Case {
    int64_t a, b;
  };
  // A person with itself, a zero id and a negative id are accepted quietly and leave no row, for
  // adding and removing alike.
  for (Case c : {Case{5, 5}, Case{0, 4}, Case{-1, 3}}) {
    EXPECT_OK(store->AddManualMerge(c.a, c.b));
    EXPECT_OK(store->RemoveManualMerge(c.a, c.b));
  }
  EXPECT_EQ(Count(*raw, "manual_global_merges"), 0);
  // No person exists in this test, so only the pair table is at work. The pair is stored with the
  // smaller id as A, so (9, 4) becomes 4 and 9.
  ASSERT_OK(store->AddManualMerge(9, 4));
  ASSERT_OK(store->AddManualMerge(1, 2));
  auto merges = Get(store->ListManualMerges());
  ASSERT_EQ(merges.size(), 2u);
  EXPECT_EQ(merges[0].GlobalPersonIDA, 1);  // same second: larger id first
  EXPECT_EQ(merges[1].GlobalPersonIDA, 4);
  EXPECT_EQ(merges[1].GlobalPersonIDB, 9);
  // Merging again refreshes updated_at only and moves the pair to the top.
  ASSERT_OK(raw->Exec("UPDATE manual_global_merges SET created_at = '2020-01-01T00:00:00Z', updated_at = "
                      "'2020-01-01T00:00:00Z'"));
  // Both rows were set back to the same old time because timestamps have whole seconds and a
  // refresh within the same second would not show. On equal times the later row (1, 2) would lead,
  // so the pair on top proves that its time was updated.
  ASSERT_OK(store->AddManualMerge(9, 4));
  merges = Get(store->ListManualMerges());
  ASSERT_EQ(merges.size(), 2u);
  EXPECT_EQ(merges[0].GlobalPersonIDA, 4);
  EXPECT_EQ(merges[0].CreatedAt, "2020-01-01T00:00:00Z");
  EXPECT_NE(merges[0].UpdatedAt, "2020-01-01T00:00:00Z");
  ASSERT_OK(store->RemoveManualMerge(9, 4));
  EXPECT_EQ(Get(store->ListManualMerges()).size(), 1u);
}

TEST_F(StoreTest, RemovingOnePairKeepsAGroupHeldByOthers) {
  makePersons(3);
  ASSERT_OK(store->AddManualMerge(1, 2));
  ASSERT_OK(store->AddManualMerge(2, 3));
  ASSERT_OK(store->AddManualMerge(1, 3));
  // Removes the pair stored as 1 and 3. The pairs 1-2 and 2-3 still connect all three, since a
  // group is whatever the remaining pairs reach.
  ASSERT_OK(store->RemoveManualMerge(3, 1));
  auto clusters = Get(store->ListGlobalClusters());
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].GlobalPersonIDs, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(StoreTest, VisibleClustersAndNames) {
  // 1: 1 face, named; 2 and 3 merged: 2 + 3 faces... use sizes 1, 2, 3 of makePersons.
  makePersons(4);
  ASSERT_OK(store->SetDisplayName(1, "  Ann  "));
  ASSERT_OK(store->AddManualMerge(3, 4));  // 3 + 4 = 7 faces
  // Cuts the merged group from 7 faces to 2, below the minimum of 3 used next, so that it can be
  // visible only for being merged.
  ASSERT_OK(raw->Exec("UPDATE global_person_album_links SET local_person_size = 1 WHERE global_person_id IN (3, 4)"));
  // Now: 1 named with 1 face, 2 unnamed with 2 faces, 3+4 merged with 2 faces.
  EXPECT_EQ(Get(store->ListVisibleGlobalClusters(0)).size(), 3u);
  EXPECT_EQ(Get(store->ListVisibleGlobalClusters(1)).size(), 3u);
  // With a minimum of 3 no cluster has enough faces: the group stays because it is merged, person
  // 1 because it has a name, and person 2 is hidden. The group comes first with 2 faces against 1.
  auto visible = Get(store->ListVisibleGlobalClusters(3));
  std::vector<int64_t> ids;
  for (const auto& c : visible) ids.push_back(c.GlobalPersonID);
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(visible[1].DisplayName, "Ann");
  // Reads the column itself to show that the blanks are cut off before the name is stored, not
  // just when it is shown.
  auto name = raw->QueryValue<std::string>("SELECT display_name FROM global_persons WHERE id = 1");
  EXPECT_EQ(Get(name), "Ann");

  // The group shows its lowest-id named member; a blank name clears the row's name.
  ASSERT_OK(store->SetDisplayName(4, "Bo"));
  ASSERT_OK(store->SetDisplayName(3, "Cy"));
  // Lists the clusters anew on each call, so it sees the latest names. The fallback text keeps an
  // absent group from looking like one without a name.
  auto group = [&] {
    for (const auto& c : Get(store->ListGlobalClusters()))
      if (c.GlobalPersonID == 3) return c.DisplayName;
    return std::string("missing");
  };
  EXPECT_EQ(group(), "Cy");
  // Only whitespace is left after trimming, so the name becomes NULL and not an empty string, and
  // the group falls back to the name of person 4.
  ASSERT_OK(store->SetDisplayName(3, " \t "));
  EXPECT_EQ(group(), "Bo");
  auto isNull = raw->QueryValue<int64_t>("SELECT display_name IS NULL FROM global_persons WHERE id = 3");
  EXPECT_EQ(Get(isNull), 1);
  EXPECT_OK(store->SetDisplayName(99, "nobody"));
}

TEST_F(StoreTest, ResetAllEmptiesAndIdsKeepGrowing) {
  makePersons(3);
  ASSERT_OK(store->AddManualMerge(1, 2));
  ASSERT_OK(raw->Exec("INSERT INTO global_person_blocked_links (global_person_id_a, global_person_id_b, created_at) "
                      "VALUES (1, 3, 'x')"));
  ASSERT_OK(store->ResetAll());
  for (const char* t : {"global_persons", "global_person_album_links", "manual_global_merges",
                        "global_person_blocked_links"}) {
    EXPECT_EQ(Count(*raw, t), 0) << t;
  }
  auto r = store->ResolveAlbum("b", {Local(1, {1, 0})});
  ASSERT_FALSE(r.error);
  // Persons 1 to 3 were deleted, yet the next one is 4. A plain SQLite rowid table would start
  // again at 1 once emptied, and an old id kept elsewhere could then mean a different person.
  EXPECT_EQ(Get(raw->QueryValue<int64_t>("SELECT id FROM global_persons")), 4);
}

TEST_F(StoreTest, RemoveAlbumLinksCleansOrphans) {
  // Persons 1, 2 in album a; 3 in album b; 1 also linked from b.
  ASSERT_FALSE(store->ResolveAlbum("a", {Local(1, {1, 0, 0}), Local(2, {0, 1, 0})}).error);
  ASSERT_FALSE(store->ResolveAlbum("b", {Local(1, {1, 0, 0}), Local(2, {0, 0, 1})}).error);
  ASSERT_OK(store->AddManualMerge(2, 3));
  ASSERT_OK(raw->Exec("INSERT INTO global_person_blocked_links (global_person_id_a, global_person_id_b, created_at) "
                      "VALUES (2, 1, 'x')"));
  // Blank album ids are skipped and the call still succeeds, with all four links in place.
  EXPECT_OK(store->RemoveAlbumLinksForAlbums({"", "  "}));
  EXPECT_EQ(Count(*raw, "global_person_album_links"), 4);

  // The id is trimmed before use, so this removes album a. Person 1 survives through its link from
  // b, while person 2 is deleted together with the merge and the blocked pair that name it.
  ASSERT_OK(store->RemoveAlbumLinksForAlbums({" a "}));
  auto ids = [&] {
    std::vector<int64_t> out;
    EXPECT_OK(raw->Query("SELECT id FROM global_persons ORDER BY id", [&](const sqlite::Row& r) { out.push_back(r.Int64(0)); }));
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 3}));  // 2 lost its only link
  EXPECT_EQ(Count(*raw, "manual_global_merges"), 0);
  EXPECT_EQ(Count(*raw, "global_person_blocked_links"), 0);

  // Removes the last links, so persons 1 and 3 go too and every table ends up empty.
  ASSERT_OK(store->RemoveAlbumLinks("b"));
  for (const char* t : {"global_persons", "global_person_album_links", "manual_global_merges",
                        "global_person_blocked_links"}) {
    EXPECT_EQ(Count(*raw, t), 0) << t;
  }
}

TEST_F(StoreTest, Similarity) {
  // 1 and 2 at 0.72 apart can't be made by one resolve (they'd link), so write the rows.
  ASSERT_FALSE(store->ResolveAlbum("a", {Local(1, {1, 0, 0}), Local(2, {0, 1, 0}), Local(3, {-1, 0, 0})}).error);
  // Person 4 has no centroid, a state that a resolve does not produce because it skips local
  // persons without one.
  ASSERT_OK(raw->Exec("INSERT INTO global_persons (created_at, updated_at, source) VALUES ('t', 't', 'auto')"));
  ASSERT_OK(store->AddManualMerge(1, 2));
  // Both ids lead to the same merged group, so its centroid is compared with itself.
  auto s = Get(store->SimilarityForPersons(1, 2));  // one group
  EXPECT_TRUE(s.ok);
  EXPECT_NEAR(s.cosine, 1, 1e-6);
  // The true cosine is about -0.71; a negative one is reported as not ok with 0.
  s = Get(store->SimilarityForPersons(3, 1));  // (-1,0,0) against the group's (0.707,0.707,0)
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.cosine, 0);
  EXPECT_FALSE(Get(store->SimilarityForPersons(4, 1)).ok);  // no centroid
  EXPECT_FALSE(Get(store->SimilarityForPersons(1, 1)).ok);
  EXPECT_FALSE(Get(store->SimilarityForPersons(0, 1)).ok);
  ASSERT_OK(store->RemoveManualMerge(1, 2));
  // With the merge gone each person is compared by its own centroid. Orthogonal vectors give 0
  // with ok set, so callers need ok to tell this from a pair without a result.
  s = Get(store->SimilarityForPersons(1, 2));
  EXPECT_TRUE(s.ok);
  EXPECT_NEAR(s.cosine, 0, 1e-9);
}

}  // namespace
}  // namespace tolvo::globalfaces
