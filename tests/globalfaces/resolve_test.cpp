/*
 * Checks how the store links the local persons of an album to global persons, and the HTML report
 * built from the result. Tests feed centroids with a known cosine between them through
 * ResolveAlbum, then read links, persons and clusters back through the store, or count rows over a
 * second SQLite connection to the same file. Each test starts from a fresh folder and new persons
 * are expected to take the next id, so the order of resolves inside a test decides the ids it
 * asserts. The larger seeded tests work out the expected outcome in the test itself and compare it
 * with what was stored.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"

#include "globalfaces/globalfaces.h"
#include "globalfaces/helpers.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::globalfaces {
namespace {

using testing::Count;
using testing::Local;
using testutil::Get;

class ResolveTest : public ::testing::Test {
 protected:
  // A failed ASSERT_OK here leaves store or raw null; gtest then skips the test body but still
  // runs TearDown, which is why TearDown checks both pointers. The store is opened first because
  // its paths() gives the database file that raw opens.
  void SetUp() override {
    auto db = DB::Open(dir.path());
    ASSERT_OK(db);
    store = std::move(*db);
    auto sql = sqlite::DB::Open(store->paths().DBPath);
    ASSERT_OK(sql);
    raw = *sql;
  }
  void TearDown() override {
    if (store) EXPECT_OK(store->Close());
    if (raw) EXPECT_OK(raw->Close());
  }
  // For resolves that must succeed. The checks are non-fatal, so the result comes back even after
  // a failure; tests that expect an error call store->ResolveAlbum directly. The message after <<
  // is evaluated only when the check fails, so an empty error is not dereferenced.
  ResolveResult resolve(const std::string& album, const std::vector<face::LocalPersonSummary>& lps) {
    auto r = store->ResolveAlbum(album, lps);
    EXPECT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.AlbumID, album);
    return r;
  }
  // Tests index into this list, relying on its order: links are grouped by global person, lowest
  // id first, so a later album's link to person 1 comes before the first link of person 2.
  std::vector<Link> links() { return Get(store->listAllLinks()); }
  std::string page() { return testutil::ReadAll(store->paths().ReportPath); }

  // Declared first so that it is destroyed last, after both database handles into the folder are
  // gone.
  testutil::TempDir dir;
  std::unique_ptr<DB> store;
  std::shared_ptr<sqlite::DB> raw;
};

// Local person 2 has no centroid, so it gets neither a link nor a person: three go in, two are
// linked and created. A person made from a local person starts with that centroid and its link has
// confidence 1.0, since there was nothing to compare with.
TEST_F(ResolveTest, EmptyStoreCreatesOnePersonPerLocalPerson) {
  auto r = resolve("a", {Local(1, {1, 0, 0}, 4), Local(2, {}), Local(3, {0, 1, 0}, 2)});
  EXPECT_EQ(r.Linked, 2);
  EXPECT_EQ(r.Created, 2);
  auto ls = links();
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0].LocalPersonID, 1);
  EXPECT_EQ(ls[0].LocalPersonSize, 4);
  EXPECT_EQ(ls[0].Confidence, 1.0);
  EXPECT_EQ(ls[0].LinkSource, "auto");
  EXPECT_EQ(ls[0].RepresentativeThumb, "unique/person_0001.jpg");
  EXPECT_EQ(ls[1].LocalPersonID, 3);
  auto persons = Get(store->listPersons());
  ASSERT_EQ(persons.size(), 2u);
  const Person& p = persons[0];
  EXPECT_EQ(p.Source, "auto");
  EXPECT_EQ(p.RepresentativeFileID, "IMG_0001.jpg");
  EXPECT_EQ(p.RepresentativeFaceID, 101);
  EXPECT_EQ(p.RepresentativeAlbumID, "a");
  EXPECT_EQ(p.RepresentativeLocalPersonID, 1);
  EXPECT_FALSE(p.DisplayName);
  EXPECT_TRUE(p.IsActive);
  EXPECT_EQ(p.CreatedAt, p.UpdatedAt);
  EXPECT_EQ(p.LastSeenAt, p.CreatedAt);
  // The UTC form 2026-01-01T00:00:00Z: 10 characters of date, the T, 8 of time and the Z make 20.
  EXPECT_EQ(p.CreatedAt.size(), 20u);
  EXPECT_EQ(p.CreatedAt.back(), 'Z');
  EXPECT_EQ(p.Centroid, (std::vector<float>{1, 0, 0}));
}

// The second resolve replaces the album's links instead of adding to them, and each local person
// finds the person it created the first time. Averaging a centroid with itself leaves its
// direction alone, but the confidence is now a computed cosine, so it is compared with a
// tolerance.
TEST_F(ResolveTest, ReResolveCreatesNothing) {
  std::vector<face::LocalPersonSummary> album{Local(1, {0.6f, 0.8f, 0}), Local(2, {0, 0, 1})};
  resolve("a", album);
  auto again = resolve("a", album);
  EXPECT_EQ(again.Created, 0);
  EXPECT_EQ(again.Linked, 2);
  auto ls = links();
  ASSERT_EQ(ls.size(), 2u);
  for (const auto& l : ls) EXPECT_NEAR(*l.Confidence, 1, 1e-6);
  EXPECT_EQ(ls[0].GlobalPersonID, 1);
  EXPECT_EQ(ls[1].GlobalPersonID, 2);
  EXPECT_EQ(Count(*raw, "global_persons"), 2);
}

TEST_F(ResolveTest, LinkThresholdBoundary) {
  resolve("a", {Local(1, {1, 0, 0, 0})});
  // Exactly 0.72 links and moves the centroid halfway.
  auto r = resolve("b", {Local(1, {18, 16, 6, 3})});
  EXPECT_EQ(r.Created, 0);
  auto ls = links();
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[1].AlbumID, "b");
  EXPECT_EQ(ls[1].GlobalPersonID, 1);
  EXPECT_DOUBLE_EQ(*ls[1].Confidence, 0.72);
  std::vector<float> moved = averageCentroids({1, 0, 0, 0}, {18, 16, 6, 3});
  EXPECT_EQ(Get(store->listPersons())[0].Centroid, moved);

  // Just under: a new person, listed in the report as a possible merge.
  testutil::TempDir other("gf-under");
  // A second store is needed because person 1 of the first one has already moved away from the
  // first axis.
  auto db2 = DB::Open(other.path());
  ASSERT_OK(db2);
  auto& s2 = **db2;
  ASSERT_FALSE(s2.ResolveAlbum("a", {Local(1, {1, 0, 0, 0})}).error);
  // Fills the vector up to unit length, so its cosine with (1,0,0,0) is simply the first
  // component, 0.7199.
  float y = static_cast<float>(std::sqrt(1 - 0.7199 * 0.7199));
  auto r2 = s2.ResolveAlbum("b", {Local(1, {0.7199f, y, 0, 0})});
  ASSERT_FALSE(r2.error);
  EXPECT_EQ(r2.Created, 1);
  auto rep = s2.BuildReport();
  ASSERT_OK(rep);
  EXPECT_EQ(rep->Persons, 2);
  EXPECT_EQ(rep->Links, 2);
  std::string html = testutil::ReadAll(rep->HTMLPath);
  EXPECT_NE(html.find("<tr><td>1</td><td>2</td><td>0.7199</td><td>0.7199</td><td>n/a</td><td>n/a</td>"
                      "<td>below conservative auto-link threshold</td><td class=\"actions\"><span>approve</span>"
                      "<span>reject</span><span>skip</span></td></tr>"),
            std::string::npos)
      << html;
  EXPECT_OK(s2.Close());
}

// The two persons are at cosine 0.4 / 1.04, about 0.38, so they stay apart. The vector (1,1,0)
// lies midway, at about 0.83 from both: over the threshold and tied, so only the tie rule decides.
TEST_F(ResolveTest, EqualBestCosineGoesToTheLowerID) {
  auto first = resolve("a", {Local(1, {1, 0.2f, 0}), Local(2, {0.2f, 1, 0})});
  ASSERT_EQ(first.Created, 2);
  resolve("b", {Local(5, {1, 1, 0})});
  auto ls = links();
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[1].AlbumID, "b");  // listed by person: person 1 holds it
  EXPECT_EQ(ls[1].GlobalPersonID, 1);
}

// Vectors of different length have cosine -1, so the 512 value ones cannot match the stored 128
// value ones although both point along the first axis. The two persons of album a are themselves
// far apart, at about 0.09, and take ids 1 and 2, which makes the new one person 3.
TEST_F(ResolveTest, OtherEmbeddingSizeNeverLinks) {
  std::vector<float> small(128, 0.0f), large(512, 0.0f);
  small[0] = 1;
  large[0] = 1;
  resolve("a", {Local(1, small), Local(2, std::vector<float>(128, 0.1f))});
  auto r = resolve("b", {Local(1, large), Local(2, large)});
  EXPECT_EQ(r.Created, 1);  // the second 512 one links to the first 512 one
  EXPECT_EQ(r.Linked, 2);
  for (const auto& l : links()) {
    if (l.AlbumID == "b") {
      EXPECT_EQ(l.GlobalPersonID, 3);
    }
  }
}

// Resolving an album again drops its old links but keeps the person rows. Person 2 then has no
// link, so the cluster list leaves it out, yet its centroid still takes part in matching and album
// b gets id 2 back instead of a new person.
TEST_F(ResolveTest, PersonReResolvedAwayIsUnlistedButStillMatched) {
  resolve("a", {Local(1, {1, 0, 0}), Local(2, {0, 1, 0})});
  resolve("a", {Local(1, {1, 0, 0})});  // cluster 2 is gone
  auto clusters = Get(store->ListGlobalClusters());
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].GlobalPersonID, 1);
  auto r = resolve("b", {Local(9, {0, 1, 0})});
  EXPECT_EQ(r.Created, 0);
  EXPECT_EQ(links().back().GlobalPersonID, 2);
}

TEST_F(ResolveTest, FailedResolveKeepsNothing) {
  resolve("a", {Local(1, {1, 0, 0})});
  auto before = links();
  // Both vectors are orthogonal to person 1 and to each other, so each makes a new person. The
  // second link then breaks the uniqueness of the local id within the album: two persons created,
  // one link written.
  auto r = store->ResolveAlbum("a", {Local(4, {0, 1, 0}), Local(4, {0, 0, 1})});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message().find("UNIQUE"), std::string::npos) << r.error->message();
  EXPECT_EQ(r.Linked, 1);  // reached before the failure
  EXPECT_EQ(r.Created, 2);
  auto after = links();
  ASSERT_EQ(after.size(), 1u);
  // The same row id shows that the old link was restored by the rollback, not written again.
  EXPECT_EQ(after[0].ID, before[0].ID);
  EXPECT_EQ(Count(*raw, "global_persons"), 1);
}

// Unit vectors of 512 values, seeded; near gives one at cosine about c from base.
std::vector<float> seededUnit(std::mt19937& rng) {
  // Normalized Gaussian values give a random direction. With 512 values two such vectors are
  // nearly orthogonal, with a cosine typically around 0.04 in size, so independent ones are far
  // below the link threshold and become separate persons.
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(512);
  for (float& x : v) x = n(rng);
  normalize(v);
  return v;
}
// Base must have unit length. The part of the noise along base is taken out and the rest
// normalized, which leaves a unit vector at right angles to base; c parts of base and sqrt(1 - c *
// c) parts of that vector then have cosine c. For c = 0.9 the second factor is about 0.44. The
// last normalize only removes rounding error.
std::vector<float> seededNear(const std::vector<float>& base, double c, std::mt19937& rng) {
  std::vector<float> noise = seededUnit(rng);
  double d = 0;
  for (size_t i = 0; i < base.size(); ++i) d += double(noise[i]) * base[i];
  for (size_t i = 0; i < base.size(); ++i) noise[i] = static_cast<float>(noise[i] - d * base[i]);
  normalize(noise);
  std::vector<float> out(base.size());
  for (size_t i = 0; i < base.size(); ++i) out[i] = static_cast<float>(c * base[i] + std::sqrt(1 - c * c) * noise[i]);
  normalize(out);
  return out;
}

// A resolve of several blocks, persons linking to stored persons, to exact duplicates and to
// persons the same resolve created moments before: every link, confidence and centroid is
// the one the scan over every person, one local person at a time, gives, bit for bit.
TEST_F(ResolveTest, SeededResolveDecidesAsTheScanOverEveryPerson) {
  std::mt19937 rng(5);
  std::vector<face::LocalPersonSummary> stored;
  for (int i = 1; i <= 160; ++i) stored.push_back(Local(i, seededUnit(rng)));
  ASSERT_EQ(resolve("s", stored).Created, 160);
  // Person 161 an exact tie with person 4.
  const std::string tie = encodeCentroid(stored[3].Centroid);
  // Written by SQL because a resolve would link an equal vector to person 4 instead of creating a
  // second person.
  ASSERT_OK(
      raw->Exec("INSERT INTO global_persons (created_at, updated_at, source, centroid) "
                "VALUES ('2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'auto', ?)",
                sqlite::Blob(std::string_view(tie))));

  std::vector<face::LocalPersonSummary> album;
  for (int i = 0; i < 420; ++i) {
    std::vector<float> v;
    // Seven kinds of local person, 60 of each. Case 2 straddles the threshold: i = 2 aims at
    // 0.71998 and i = 9 at 0.72002. Cases 3 and 4 use the entry just before, which exists because
    // i is at least 3 there. The default takes two of the seven, giving 120 random vectors that
    // need new persons.
    switch (i % 7) {
      case 0:
        v = seededNear(stored[static_cast<size_t>(i % 160)].Centroid, 0.85, rng);
        break;
      case 1:
        v = stored[3].Centroid;
        break;  // equal to persons 4 and 161
      case 2:
        v = seededNear(stored[static_cast<size_t>(i % 160)].Centroid, 0.72 + (i % 2 ? 2e-5 : -2e-5), rng);
        break;
      case 3:
        v = seededNear(album.back().Centroid, 0.9, rng);
        break;  // near the one just before
      case 4:
        v = album.back().Centroid;
        break;
      default:
        v = seededUnit(rng);
        break;
    }
    album.push_back(Local(1000 + i, std::move(v)));
  }

  // The scan, as the resolve did it before it scored in blocks.
  struct row {
    int64_t id;
    std::vector<float> c;
  };
  std::vector<row> rows;
  for (const auto& p : Get(store->listPersons(true))) rows.push_back({p.ID, p.Centroid});
  // Takes the last row as the one with the highest id, so the list has to come in ascending id
  // order.
  int64_t next = rows.back().id + 1;
  std::map<int64_t, std::pair<int64_t, double>> want;  // local id -> person, confidence
  for (const auto& lp : album) {
    double best = -1;
    size_t at = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
      double c = cosine(lp.Centroid, rows[k].c);
      // The strict comparison keeps the earliest row on a tie, and so the lowest id. Starting at
      // -1 also means that a pair with no usable cosine is never picked.
      if (c > best) best = c, at = k;
    }
    if (best >= kLinkThreshold) {
      // The centroid moves at once, so the next local person is scored against the moved one. New
      // rows are appended below for the same reason: later entries can link to them.
      rows[at].c = averageCentroids(rows[at].c, lp.Centroid);
      want[lp.LocalPersonID] = {rows[at].id, best};
    } else {
      rows.push_back({next, lp.Centroid});
      want[lp.LocalPersonID] = {next++, 1.0};
    }
  }

  auto r = resolve("a", album);
  EXPECT_EQ(r.Linked, 420);
  // next - 1 is the highest id handed out and 161 persons existed before, so the difference is the
  // number created.
  EXPECT_EQ(r.Created, static_cast<int>(next - 1 - 161));
  int linked = 0, created = 0;
  for (const auto& l : links()) {
    if (l.AlbumID != "a") continue;
    ++linked;
    SCOPED_TRACE(l.LocalPersonID);
    ASSERT_EQ(want.count(l.LocalPersonID), 1u);
    EXPECT_EQ(l.GlobalPersonID, want[l.LocalPersonID].first);
    ASSERT_TRUE(l.Confidence.has_value());
    EXPECT_EQ(std::memcmp(&*l.Confidence, &want[l.LocalPersonID].second, sizeof(double)), 0);
    // An exact duplicate whose cosine comes out as 1.0 is counted here too, so this is no exact
    // count. The wide bounds below only make sure that the seeded album has a real mix of linking
    // and creating.
    if (want[l.LocalPersonID].second == 1.0 && l.GlobalPersonID > 161) ++created;
  }
  EXPECT_EQ(linked, 420);
  EXPECT_GT(created, 50);
  EXPECT_LT(created, 300);
  auto after = Get(store->listPersons(true));
  ASSERT_EQ(after.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(after[k].ID, rows[k].id);
    EXPECT_EQ(after[k].Centroid, rows[k].c) << "person " << rows[k].id;
  }
}

// The writes of a resolve go in multi-row statements of up to 64 rows: whatever the count,
// each new person gets the id it would get one at a time (the order of decision), with its
// own local person, and its link points at it.
TEST_F(ResolveTest, NewPersonsGetTheirIdsInDecisionOrderAtEveryBatchSize) {
  std::mt19937 rng(11);
  int64_t nextID = 1;
  int album = 0;
  // Sizes on both sides of the 64 row limit, and 200, which takes three full statements and a rest
  // of 8.
  for (int n : {1, 3, 4, 63, 64, 65, 200}) {
    SCOPED_TRACE(n);
    const std::string id = "album" + std::to_string(album++);
    std::vector<face::LocalPersonSummary> lps;
    for (int i = 0; i < n; ++i) lps.push_back(Local(500 + i, seededUnit(rng)));
    auto r = resolve(id, lps);
    EXPECT_EQ(r.Created, n);
    EXPECT_EQ(r.Linked, n);
    std::map<int64_t, Person> byID;
    for (auto& p : Get(store->listPersons(true))) byID[p.ID] = p;
    int seen = 0;
    for (const auto& l : links()) {
      if (l.AlbumID != id) continue;
      // Local ids start at 500 in list order, so the offset is the place in the album. For the
      // second album, with three entries, nextID is 2 and local person 502 must be person 4.
      EXPECT_EQ(l.GlobalPersonID, nextID + (l.LocalPersonID - 500));
      ASSERT_EQ(byID.count(l.GlobalPersonID), 1u);
      const Person& p = byID[l.GlobalPersonID];
      EXPECT_EQ(p.RepresentativeLocalPersonID, l.LocalPersonID);
      EXPECT_EQ(p.RepresentativeAlbumID, id);
      EXPECT_EQ(p.Centroid, lps[static_cast<size_t>(l.LocalPersonID - 500)].Centroid);
      ++seen;
    }
    EXPECT_EQ(seen, n);
    nextID += n;
  }
}

// A failure deep inside a long resolve (a local id given twice, 100 persons apart) keeps
// nothing, and the counts are those reached one write at a time before the failing link.
TEST_F(ResolveTest, FailureInsideALongResolveCountsAsOneWriteAtATime) {
  std::mt19937 rng(12);
  resolve("a", {Local(1, seededUnit(rng))});
  auto before = links();
  std::vector<face::LocalPersonSummary> lps;
  // Entry 100 repeats local id 4, past the first 64 rows. Its person is created before its link
  // fails, hence 101 created (entries 0 to 100) but 100 linked (entries 0 to 99).
  for (int i = 0; i < 150; ++i) lps.push_back(Local(i == 100 ? 4 : i, seededUnit(rng)));
  auto r = store->ResolveAlbum("a", lps);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message().find("UNIQUE"), std::string::npos) << r.error->message();
  EXPECT_EQ(r.Created, 101);
  EXPECT_EQ(r.Linked, 100);
  auto after = links();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ID, before[0].ID);
  EXPECT_EQ(Count(*raw, "global_persons"), 1);
}

TEST_F(ResolveTest, TwoResolvesOfOnePhoneAtOnceBothSucceed) {
  std::vector<face::LocalPersonSummary> many;
  for (int i = 1; i <= 200; ++i) {
    // Entries i and i + 64 get the same vector, so a single album both creates persons and links
    // to them.
    std::vector<float> v(64, 0.0f);
    v[i % 64] = 1;
    v[(i * 7) % 64] += 0.5f;
    many.push_back(Local(i, v));
  }
  std::optional<base::Error> errs[2];
  std::thread t[2];
  for (int k = 0; k < 2; ++k) {
    // Each thread opens its own connection and writes only its own slot of errs, which is read
    // after the join. k is captured by value because the loop changes it while the thread may be
    // running.
    t[k] = std::thread([&, k] {
      auto db = DB::Open(dir.path());
      if (!db) {
        errs[k] = db.error();
        return;
      }
      errs[k] = (*db)->ResolveAlbum(k == 0 ? "x" : "y", many).error;
      (void)(*db)->Close();
    });
  }
  for (auto& th : t) th.join();
  EXPECT_FALSE(errs[0]) << errs[0]->message();
  EXPECT_FALSE(errs[1]) << errs[1]->message();
  // Each of the 200 local persons gets one link per album, whichever thread writes first.
  EXPECT_EQ(Count(*raw, "global_person_album_links"), 400);
}

TEST_F(ResolveTest, ReportOfAnEmptyStore) {
  auto rep = store->BuildReport();
  ASSERT_OK(rep);
  EXPECT_EQ(rep->Persons, 0);
  EXPECT_EQ(rep->Links, 0);
  std::string html = page();
  std::string tail = fmt::format(
      "<h1>Global face report</h1>\n<p class=\"meta\">Global storage: <code>{}</code></p>\n"
      "<div class=\"section\"><h2>Global persons</h2>\n</div>\n"
      "<div class=\"section\"><h2>Possible global merges</h2>\n"
      "<p class=\"meta\">No close global person pairs below auto-link threshold.</p>\n</div></body></html>\n",
      base::EscapeHTML(store->paths().Root));
  // Without this stop, a page shorter than the tail would make the subtraction below wrap around
  // and substr throw.
  ASSERT_GE(html.size(), tail.size());
  EXPECT_EQ(html.substr(html.size() - tail.size()), tail);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the style
  // rules after it are left unchecked.
  EXPECT_EQ(html.rfind("<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>Tolvo Global Face Report</title>\n<style>\n",
                       0),
            0u);
  EXPECT_EQ(std::filesystem::status(rep->HTMLPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(ResolveTest, ReportOfASmallStore) {
  // Person 1 in two albums, person 2 at 0.65 from it, person 3 without links.
  float y = static_cast<float>(std::sqrt(1 - 0.65 * 0.65));
  // At 0.65 person 2 is under the link threshold, so one resolve makes three separate persons.
  resolve("a", {Local(1, {1, 0, 0}, 3), Local(2, {0.65f, y, 0}, 2), Local(3, {0, 0, 1})});
  resolve("b", {Local(7, {1, 0, 0}, 5)});
  resolve("a", {Local(1, {1, 0, 0}, 3), Local(2, {0.65f, y, 0}, 2)});  // person 3 loses its link
  // Holds all five characters that HTML escaping has to replace.
  ASSERT_OK(store->SetDisplayName(2, "Tom <&> 'Q\""));
  auto rep = Get(store->BuildReport());
  EXPECT_EQ(rep.Persons, 3);
  EXPECT_EQ(rep.Links, 3);
  std::string html = page();
  auto has = [&](const std::string& s) { EXPECT_NE(html.find(s), std::string::npos) << s << "\n" << html; };
  has("<div class=\"person\"><h3>GlobalPerson 1 <span class=\"pill\">2 albums</span> <span class=\"pill\">2 local "
      "persons</span></h3><div class=\"meta\">source: auto \u00b7 representative album: a \u00b7 representative "
      "local person: 1</div><table><thead><tr><th>album_id</th><th>local_person_id</th><th>local person "
      "size</th><th>confidence</th><th>source</th><th>representative thumb</th></tr></thead><tbody>"
      "<tr><td>a</td><td>1</td><td>3</td><td>1.0000</td><td>auto</td><td>unique/person_0001.jpg</td></tr>"
      "<tr><td>b</td><td>7</td><td>5</td><td>1.0000</td><td>auto</td><td>unique/person_0007.jpg</td></tr>"
      "</tbody></table></div>\n");
  has("<div class=\"meta\">name: Tom &lt;&amp;&gt; &#39;Q&#34;</div>");
  has("<h3>GlobalPerson 3 <span class=\"pill\">0 albums</span> <span class=\"pill\">0 local persons</span></h3>");
  // An empty table followed by the end of the section: the person without links is still in the
  // report, and comes last.
  has("<tbody></tbody></table></div>\n</div>\n");
  // Person 1's centroid moved twice by the same vector: still (1,0,0), so the pair is 0.65.
  has("<tr><td>1</td><td>2</td><td>0.6500</td><td>0.6500</td>");
  EXPECT_EQ(html.find("No close global person pairs"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::globalfaces
