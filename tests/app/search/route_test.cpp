// "/search" through the real route table on 127.0.0.1, with AI search installed over the
// real ONNX Runtime and the build's tiny CLIP model. Stores hold vectors chosen around the
// query's own vector, so every score is known.
#include "app/search/route.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "aisearch/engine.h"
#include "search_server.h"
#include "albumsdb/albumsdb.h"
#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/search/search.h"
#include "app/server/bootstrap/route_table.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/test_server.h"
#include "base/json.h"
#include "base/log.h"
#include "clipmodel/carried.h"
#include "clipmodel/clip_assets.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/siglip2_pack.h"
#include "testutil/tempdir.h"
#include "vectordb/paths.h"
#include "vectordb/store.h"

// LeakSanitizer looks this function up by name and ignores leaks whose stack passes through the
// named library, so leaks in the app's own code still fail the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace tolvo::app::search {
namespace {

using namespace testing;

// Passes the choice of model on to the server fixture: true carries the tiny CLIP model, false
// starts without one.
class SearchRouteTest : public SearchServerTest {
 protected:
  explicit SearchRouteTest(bool withCLIP = true) : SearchServerTest(withCLIP) {}
};

// Calls the parser directly, with no server and no model. Only the settings folder is real,
// because the stored minimum score takes part in the result.
TEST(ParseSearchParams, Table) {
  testutil::TempDir dir;
  config::Settings settings(dir.path());
  struct Case {
    std::string query;  // k=v pairs joined by &
    std::string family;
    // Matters only when the request has no usable min_score. Under siglip2 a stored 0.23, CLIP's
    // own default, counts as unset and gives 0.08, while 0.25 is taken as a real choice.
    double setting;  // 0: unset
    std::string q, folder;
    bool global;
    int64_t limit;
    float minScore;
  };
  // A limit outside 1 to 1000, or one that does not start with a number, gives 200; leading digits
  // are enough, so "12abc" gives 12. min_score is stricter: it must be a whole number text from 0
  // to 1, both ends allowed, so "0.5x" falls back to the family's default of 0.23 for clip or 0.08
  // for siglip2.
  const Case cases[] = {
      {"q=+sea+&limit=0", "clip", 0, "sea", "default", false, 200, 0.23f},
      {"q=sea&limit=1001", "clip", 0, "sea", "default", false, 200, 0.23f},
      {"q=sea&limit=-5", "clip", 0, "sea", "default", false, 200, 0.23f},
      {"q=sea&limit=abc", "clip", 0, "sea", "default", false, 200, 0.23f},
      {"q=sea&limit=1000", "clip", 0, "sea", "default", false, 1000, 0.23f},
      {"q=sea&limit=12abc", "clip", 0, "sea", "default", false, 12, 0.23f},
      {"q=sea&limit=+7", "clip", 0, "sea", "default", false, 7, 0.23f},
      {"q=sea&min_score=1.5", "clip", 0, "sea", "default", false, 200, 0.23f},
      {"q=sea&min_score=-0.1", "clip", 0, "sea", "default", false, 200, 0.23f},
      {"q=sea&min_score=NaN", "clip", 0, "sea", "default", false, 200, 0.23f},
      {"q=sea&min_score=inf", "clip", 0, "sea", "default", false, 200, 0.23f},
      {"q=sea&min_score=0.5x", "clip", 0, "sea", "default", false, 200, 0.23f},
      {"q=sea&min_score=0", "clip", 0, "sea", "default", false, 200, 0.0f},
      {"q=sea&min_score=1", "clip", 0, "sea", "default", false, 200, 1.0f},
      {"q=sea&min_score=0.3", "siglip2", 0, "sea", "default", false, 200, 0.3f},
      {"q=sea", "siglip2", 0, "sea", "default", false, 200, 0.08f},
      {"q=sea", "siglip2", 0.23, "sea", "default", false, 200, 0.08f},
      {"q=sea", "siglip2", 0.25, "sea", "default", false, 200, 0.25f},
      {"q=sea", "clip", 0.25, "sea", "default", false, 200, 0.25f},
      {"q=sea&scope=+GLOBAL+", "clip", 0, "sea", "default", true, 200, 0.23f},
      {"q=sea&scope=album&folder=trip", "clip", 0, "sea", "trip", false, 200, 0.23f},
      {"q=sea&folder=", "clip", 0, "sea", "default", false, 200, 0.23f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.family);
    // Written for every row, zeros included, because the settings object is shared and would
    // otherwise keep the value of the row before.
    ASSERT_TRUE(settings.SetSearchMinScore(c.setting));
    seams::RouteRequest req;
    for (const std::string& kv : base::Split(c.query, "&")) {
      const size_t eq = kv.find('=');
      std::string v = kv.substr(eq + 1);
      // Stands in for the server's decoding of the query, where + means a space. "+sea+" becomes "
      // sea ", which the parser must trim.
      for (char& ch : v) {
        if (ch == '+') ch = ' ';
      }
      req.query.emplace_back(kv.substr(0, eq), v);
    }
    // The loop above turned "+7" into " 7". This row is about a literal plus sign, so it is put
    // back; limit is the last pair of that query, hence back().
    if (c.query.find("limit=+7") != std::string::npos) req.query.back().second = "+7";
    SearchParams p = parseSearchParams(req, settings, c.family);
    EXPECT_EQ(p.q, c.q);
    EXPECT_EQ(p.folder, c.folder);
    EXPECT_EQ(p.global, c.global);
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.minScore, c.minScore);
  }
}

TEST_F(SearchRouteTest, AlbumWithoutStoreAnswersExactJSON) {
  // With no rows Album makes no vector store, so the album counts as unindexed and the search
  // still answers 200 with an empty list.
  Album(kPhone, "default", {});
  auto r = Search("q=sea");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(r.body,
            "{\"candidates\":0,\"items\":[],\"scope\":\"default\",\"searchedFolders\":0,\"skippedErrorFolders\":0,"
            "\"skippedUnindexedFolders\":1}\n");
}

TEST_F(SearchRouteTest, RanksCutsAtTheMinimumAndTheLimit) {
  // Must come before any call to At, which mixes the two vectors set here.
  QueryBasis("cat");
  // The rows go in out of rank order, so an answer in insertion order would fail.
  Album(kPhone, "default", {{"low.jpg", At(0.1)}, {"top.jpg", At(0.9)}, {"mid.jpg", At(0.5)}, {"edge.jpg", At(0.3)}});
  // The real score of edge.jpg after rounding to float, which may differ slightly from 0.3. The
  // cut at exactly the minimum needs this value.
  const float edge = aisearch::Cosine(q_, At(0.3));

  auto all = base::ParseJSON(Search("q=cat&min_score=0").body);
  ASSERT_TRUE(all);
  EXPECT_EQ(Files(*all), (std::vector<std::string>{"top.jpg@default", "mid.jpg@default", "edge.jpg@default",
                                                   "low.jpg@default"}));
  EXPECT_EQ((*all)["candidates"], 4);
  EXPECT_EQ((*all)["searchedFolders"], 1);
  const auto& hit = (*all)["items"][0];
  // Compares one whole item, key order included. id and received_at are set when the row is
  // inserted, so they are taken from the answer itself; the other values are those that Album
  // writes, such as 77 and 1600000000.
  EXPECT_EQ(base::Marshal(hit), fmt::format("{{\"id\":{},\"media_id\":77,\"filename\":\"top.jpg\",\"original_name\":"
                                            "\"orig-top.jpg\",\"received_at\":{},\"original_date_added\":1600000000,"
                                            "\"duration_ms\":0,\"score\":{},\"folder\":\"default\"}}",
                                            hit["id"].get<int64_t>(), hit["received_at"].get<int64_t>(),
                                            base::Marshal(base::Json(base::Float32(aisearch::Cosine(q_, At(0.9)))))));

  // A score equal to the minimum stays; lower ones and all after them go.
  auto cut = base::ParseJSON(Search(fmt::format("q=cat&min_score={}", base::Marshal(base::Json(base::Float32(edge))))).body);
  EXPECT_EQ(Files(*cut), (std::vector<std::string>{"top.jpg@default", "mid.jpg@default", "edge.jpg@default"}));
  // candidates counts the rows compared, before the minimum cuts any: four here, although three
  // are listed.
  EXPECT_EQ((*cut)["candidates"], 4);

  // "2x" is read as 2, the same leading-digits rule as in the parser's table.
  auto limited = base::ParseJSON(Search("q=cat&min_score=0&limit=2x").body);
  EXPECT_EQ(Files(*limited), (std::vector<std::string>{"top.jpg@default", "mid.jpg@default"}));

  // The default minimum of CLIP, 0.23.
  auto dflt = base::ParseJSON(Search("q=cat").body);
  // Of the scores near 0.9, 0.5, 0.3 and 0.1, only the last is under the minimum.
  EXPECT_EQ(Files(*dflt), (std::vector<std::string>{"top.jpg@default", "mid.jpg@default", "edge.jpg@default"}));
  // The best score is about 0.9, so a minimum of 1 leaves an empty list, not an error.
  auto one = base::ParseJSON(Search("q=cat&min_score=1").body);
  EXPECT_EQ((*one)["items"].size(), 0u);
}

TEST_F(SearchRouteTest, RowThatIsNotANumberIsCountedButNeverListed) {
  QueryBasis("cat");
  // One bad component is enough to spoil the score of the whole vector.
  std::vector<float> nan = At(0.5);
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf = At(0.5);
  inf[1] = std::numeric_limits<float>::infinity();
  Album(kPhone, "default", {{"nan.jpg", nan}, {"good.jpg", At(0.4)}, {"inf.jpg", inf}});
  // Runs with a minimum of 0 and with the default, so the bad rows are shown to be left out even
  // when the lowest minimum would let a score of 0 through.
  for (const char* q : {"q=cat&min_score=0", "q=cat"}) {
    auto r = base::ParseJSON(Search(q).body);
    ASSERT_TRUE(r);
    EXPECT_EQ(Files(*r), std::vector<std::string>{"good.jpg@default"});
    EXPECT_EQ((*r)["candidates"], 3);
  }
}

// Gives the left-out albums higher scores than the two expected ones, so a single album wrongly
// searched would appear at the top of the list.
TEST_F(SearchRouteTest, GlobalSearchSkipsVirtualAndUnregisteredAlbums) {
  QueryBasis("cat");
  Album(kPhone, "default", {{"home.jpg", At(0.5)}});
  Album(kPhone, "trip", {{"trip.jpg", At(0.6)}});
  Album(kPhone, "x", {{"virtual.jpg", At(0.7)}});
  Album(kPhone, "__semantic__y", {{"semantic.jpg", At(0.7)}});
  // Has a folder and a store but gets no registry entry below, so global search must not find it.
  Album(kPhone, "loose", {{"loose.jpg", At(0.7)}});
  Album(kPhone, "plain", {});
  auto ctx = *deviceMgr_->Get(kPhone);
  ASSERT_TRUE(ctx->AlbumsDB);
  ASSERT_TRUE(ctx->AlbumsDB->UpsertFolder("trip", "", "Trip", "", 0, ""));
  // Virtual because of its second argument, which is matched whatever its letter case; the album's
  // name gives no hint.
  ASSERT_TRUE(ctx->AlbumsDB->UpsertFolder("x", "SEMANTIC://Virtual/x", "X", "", 0, ""));
  // Virtual by its name alone, as the second argument is empty.
  ASSERT_TRUE(ctx->AlbumsDB->UpsertFolder("__semantic__y", "", "Y", "", 0, ""));
  // Registered but without a store, so it is the one album counted in skippedUnindexedFolders.
  ASSERT_TRUE(ctx->AlbumsDB->UpsertFolder("plain", "", "Plain", "", 0, ""));
  // A blank name is passed over without raising any of the counters checked below.
  ASSERT_TRUE(ctx->AlbumsDB->UpsertFolder("   ", "", "Blank", "", 0, ""));

  // The scope arrives with spaces and a capital letter, and the answer gives it back as "global".
  auto r = base::ParseJSON(Search("q=cat&scope=%20Global%20&min_score=0").body);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["scope"], "global");
  // Hits from different albums are ranked in one list, so trip at 0.6 comes before default at 0.5.
  // default is searched although this test never registers it.
  EXPECT_EQ(Files(*r), (std::vector<std::string>{"trip.jpg@trip", "home.jpg@default"}));
  EXPECT_EQ((*r)["searchedFolders"], 2);
  EXPECT_EQ((*r)["skippedUnindexedFolders"], 1);
  EXPECT_EQ((*r)["skippedErrorFolders"], 0);
  EXPECT_EQ((*r)["candidates"], 2);
}

TEST_F(SearchRouteTest, GlobalSearchReadsEveryAlbumWhenTheRegistryIsGarbage) {
  QueryBasis("cat");
  const std::string other = "phone-2";
  devices_.RegisterOrTouch(other, "Pixel 7");
  fs::create_directories(basePath() + "/" + other + "/Albums");
  // Written before the first Album call for this phone, whose manager lookup builds the phone's
  // context, so the registry is already garbage by then.
  testutil::WriteAll(basePath() + "/" + other + "/Albums/folders.db", std::string(4096, 'g'));
  Album(other, "default", {{"home.jpg", At(0.5)}});
  Album(other, "a", {{"a.jpg", At(0.6)}});
  Album(other, "b", {{"b.jpg", At(0.4)}});
  // A store that cannot be read is counted and passed over.
  const std::string broken = Album(other, "c", {});
  // Album made only the folder, as it got no rows. The garbage file makes a store seem to exist,
  // so the album counts as an error and not as unindexed.
  testutil::WriteAll(vectordb::DBPath(broken, kCLIP), std::string(4096, 'x'));

  auto r = base::ParseJSON(Search("q=cat&scope=global&min_score=0", other).body);
  ASSERT_TRUE(r);
  EXPECT_EQ(Files(*r), (std::vector<std::string>{"a.jpg@a", "home.jpg@default", "b.jpg@b"}));
  // default, a and b are searched. Without a readable registry the albums are still found,
  // although none was registered.
  EXPECT_EQ((*r)["searchedFolders"], 3);
  EXPECT_EQ((*r)["skippedErrorFolders"], 1);

  // The same store in a one-album search is a server error.
  auto one = Search("q=cat&folder=c", other);
  EXPECT_EQ(one.status, 500);
  // The body stays general and gives no detail of what failed.
  EXPECT_EQ(one.body, "Internal server error\n");
}

TEST_F(SearchRouteTest, RequestErrors) {
  struct Case {
    std::string query, id;
    int status;
    std::string body;
  };
  // Without a phone id, global scope answers 400 but a one-album search answers 404. A device of
  // ".." is treated like no id at all, and a folder of ".." like one that does not exist.
  const Case cases[] = {
      {"q=%20%20", kPhone, 400, "missing q\n"},
      {"q=cat&scope=global", "", 400, "X-Tolvo-Device-Id header or device query param required\n"},
      {"q=cat&scope=global&device=..", "", 400, "X-Tolvo-Device-Id header or device query param required\n"},
      {"q=cat", "", 404, "device not found\n"},
      {"q=cat&folder=nowhere", kPhone, 404, "folder not found\n"},
      {"q=cat&folder=..", kPhone, 404, "folder not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Search(c.query, c.id);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The phone named by query parameter.
  Album(kPhone, "default", {});
  // With the header left out, the device parameter alone is enough to find the phone.
  EXPECT_EQ(Search(std::string("q=cat&device=") + kPhone, "").status, 200);
}

TEST_F(SearchRouteTest, DroppedPhoneGetsGone) {
  Album(kPhone, "default", {});
  // The album exists and the phone was registered by the fixture, so 410 comes from the drop. An
  // unnamed phone gets 404 instead.
  ASSERT_TRUE(devices_.Drop(kPhone));
  EXPECT_EQ(Search("q=cat").status, 410);
}

TEST_F(SearchRouteTest, SigLIP2WithoutPackIsUnavailable) {
  Album(kPhone, "default", {});
  // The switch itself succeeds with no pack folder set; the failure appears only when a query has
  // to be embedded.
  ASSERT_TRUE(search_->SwitchFamily("siglip2"));
  auto r = Search("q=cat");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "search unavailable\n");
}

// A query vector that is not made of numbers counts as a failed embedding.
TEST_F(SearchRouteTest, QueryVectorThatIsNotANumberIsUnavailable) {
  // An album without a store answers 200 when the query can be embedded, so the 503 below comes
  // from the query vector.
  Album(kPhone, "default", {});
  testutil::MakeSigLIP2Pack(dir_ / "pack", true, true);
  // The pack folder is set before the switch, so siglip2 has a pack to load when the query
  // arrives.
  ASSERT_TRUE(settings_.SetSigLIP2PackDir(dir_ / "pack"));
  ASSERT_TRUE(search_->SwitchFamily("siglip2"));
  auto r = Search("q=cat");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "search unavailable\n");
}

// Same server and routes, but AI search is installed with empty CLIP assets.
class SearchRouteWithoutAssetsTest : public SearchRouteTest {
 protected:
  SearchRouteWithoutAssetsTest() : SearchRouteTest(false) {}
};

TEST_F(SearchRouteWithoutAssetsTest, EverySearchIsUnavailable) {
  Album(kPhone, "default", {});
  // Both scopes must fail alike: global search may not turn a missing model into an empty list
  // with skip counters.
  for (const char* q : {"q=cat", "q=cat&scope=global"}) {
    auto r = Search(q);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "search unavailable\n");
  }
}

}  // namespace
}  // namespace tolvo::app::search
