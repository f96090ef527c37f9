// The route table walked row by row over real sockets: for every route, the methods it
// serves (and whether the method is tested before or after the phone checks), the 410
// answer to a dropped phone, whether a request counts as the phone's contact, and which
// answers carry Access-Control-Allow-Origin "*". The expected rows are written out here,
// independently of the code; a route missing from the server fails its row.
#include "app/server/bootstrap/route_table.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/seams/persons.h"
#include "app/seams/search.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/phone/protocol.h"
#include "app/server/test_server.h"
#include "base/strings.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/tempdir.h"

namespace tolvo::app::server::testing {
namespace {

// Which answers carry Access-Control-Allow-Origin "*".
enum class Cors { kNone, kAll, kSuccess, kAfterPhoneChecks };

struct Row {
  std::string pattern;
  std::string target;                // what the phone asks for; "{id}" stands for its id
  std::vector<std::string> methods;  // empty: any method
  bool methodAfterPhoneChecks = false;
  bool gone = false;     // a dropped phone gets the 410 answer
  bool contact = false;  // the request renews the phone's last contact
  Cors cors = Cors::kNone;
  // A request that gets past the phone checks (and succeeds, for kSuccess); "" for none.
  std::string probeMethod;
  std::string probeTarget;
  bool probeNeedsSeams = false;  // the route's subsystem must answer (a stub stands in)
};

std::vector<Row> Table() {
  const std::vector<std::string> any;
  const std::vector<std::string> get = {"GET"};
  const std::vector<std::string> post = {"POST"};
  const std::vector<std::string> getPostDelete = {"GET", "POST", "DELETE"};
  using C = Cors;
  return {
      {"/", "/", any, false, false, false, C::kNone},
      {"/health", "/health", any, false, true, true, C::kSuccess, "GET", "/health"},
      {"/status", "/status", any, false, true, true, C::kAfterPhoneChecks, "GET", "/status"},
      {"/devices", "/devices", get, false, false, false, C::kSuccess, "GET", "/devices"},
      {"/devices/drop", "/devices/drop?device={id}", {"POST", "DELETE"}, false, false, false, C::kAll},
      {"/devices/repair", "/devices/repair?device={id}", post, false, false, false, C::kAll},
      {"/folders", "/folders", get, false, true, false, C::kSuccess, "GET", "/folders"},
      {"/folder_display_name", "/folder_display_name", post, false, true, false, C::kNone},
      {"/albums_hierarchy", "/albums_hierarchy", get, false, true, false, C::kNone},
      {"/albums_hierarchy_restore", "/albums_hierarchy_restore", post, false, true, false, C::kNone},
      {"/memory_folders", "/memory_folders", getPostDelete, true, true, false, C::kNone},
      {"/upload", "/upload", post, true, true, true, C::kNone},
      {"/sync", "/sync", get, true, true, true, C::kNone},
      {"/backed_up", "/backed_up", get, false, true, true, C::kNone},
      {"/search", "/search?q=sea", get, false, true, true, C::kNone, "GET", "/search?q=sea", true},
      {"/api/models", "/api/models", get, false, false, false, C::kSuccess, "GET", "/api/models"},
      {"/favorites", "/favorites", getPostDelete, true, true, false, C::kNone},
      {"/thumbnail/", "/thumbnail/{id}/a.jpg", get, false, true, true, C::kNone},
      {"/videoproxy/", "/videoproxy/{id}/a.mp4", get, false, true, false, C::kNone},
      {"/videotinyproxy/", "/videotinyproxy/{id}/a.mp4", get, false, true, false, C::kNone},
      {"/file/", "/file/{id}/a.jpg", get, false, true, false, C::kNone},
      {"/delete_orphan", "/delete_orphan", {"DELETE", "POST"}, true, true, false, C::kAfterPhoneChecks, "PUT",
       "/delete_orphan"},
      {"/resync", "/resync", any, false, true, false, C::kNone},
      {"/resync/stop", "/resync/stop", post, false, false, false, C::kAll},
      {"/face_index", "/face_index?folder=default", post, false, true, false, C::kAll},
      {"/face_index/stop", "/face_index/stop", post, false, false, false, C::kAll},
      {"/drive_sync/stop", "/drive_sync/stop", post, false, false, false, C::kAll},
      {"/face/", "/face/{id}/default/a.jpg", get, false, true, false, C::kNone, "GET", "/face/{id}/default/a.jpg",
       true},
      {"/api/faces/clusters", "/api/faces/clusters?folder=default", get, false, true, false, C::kSuccess, "GET",
       "/api/faces/clusters?folder=default", true},
      {"/api/faces/cluster/", "/api/faces/cluster/1/media", get, false, true, false, C::kSuccess, "GET",
       "/api/faces/cluster/1/media", true},
      {"/global-face/", "/global-face/{id}/default/x/a.jpg", get, false, true, false, C::kNone, "GET",
       "/global-face/{id}/default/x/a.jpg", true},
      {"/api/faces/global/clusters", "/api/faces/global/clusters", get, false, true, false, C::kSuccess, "GET",
       "/api/faces/global/clusters", true},
      {"/api/faces/global/similarity", "/api/faces/global/similarity", get, false, true, false, C::kSuccess, "GET",
       "/api/faces/global/similarity", true},
      {"/api/faces/global/filter", "/api/faces/global/filter", get, false, true, false, C::kSuccess, "GET",
       "/api/faces/global/filter", true},
      {"/api/faces/global/person/", "/api/faces/global/person/1/media", get, false, true, false, C::kSuccess, "GET",
       "/api/faces/global/person/1/media", true},
      {"/api/faces/global/name", "/api/faces/global/name", post, false, true, false, C::kSuccess, "POST",
       "/api/faces/global/name", true},
      {"/api/faces/global/merge", "/api/faces/global/merge", post, false, true, false, C::kSuccess, "POST",
       "/api/faces/global/merge", true},
      {"/api/faces/global/merges", "/api/faces/global/merges", {"GET", "DELETE"}, true, true, false, C::kSuccess,
       "GET", "/api/faces/global/merges", true},
      {"/debug", "/debug", any, false, false, false, C::kAll},
      {"/db", "/db", any, false, true, false, C::kAfterPhoneChecks, "GET", "/db"},
      {"/network", "/network", any, false, false, false, C::kAll},
      {"/__tolvo_dev__/echo-bytes", "/__tolvo_dev__/echo-bytes", post, false, false, false, C::kNone},
  };
}

// Every face and person route answers 200 with a JSON body and no headers of its own, so
// that what the table adds on success shows.
class AnsweringPersons : public seams::GlobalPersons {
 public:
  seams::RouteAnswer handleFaceThumbnail(const seams::RouteRequest&) override { return Ok(); }
  seams::RouteAnswer handleFacesClusters(const seams::RouteRequest&) override { return Ok(); }
  seams::RouteAnswer handleFaceClusterMedia(const seams::RouteRequest&) override { return Ok(); }
  seams::RouteAnswer handleGlobalFaceThumbnail(const seams::RouteRequest&) override { return Ok(); }
  seams::RouteAnswer handleGlobalFacesClusters(const seams::RouteRequest&) override { return Ok(); }
  seams::RouteAnswer handleGlobalFaceSimilarity(const seams::RouteRequest&) override { return Ok(); }
  seams::RouteAnswer handleGlobalFaceFilter(const seams::RouteRequest&) override { return Ok(); }
  seams::RouteAnswer handleGlobalFacePersonMedia(const seams::RouteRequest&) override { return Ok(); }
  seams::RouteAnswer handleGlobalFaceName(const seams::RouteRequest&) override { return Ok(); }
  seams::RouteAnswer handleGlobalFaceMerge(const seams::RouteRequest&) override { return Ok(); }
  // The merges route tests its method itself, once the phone passed its checks.
  seams::RouteAnswer handleGlobalFaceMerges(const seams::RouteRequest& req) override {
    if (req.method != "GET" && req.method != "DELETE") {
      return {405, {{"Content-Type", "text/plain; charset=utf-8"}}, "Method not allowed\n"};
    }
    return Ok();
  }

 private:
  static seams::RouteAnswer Ok() { return {200, {{"Content-Type", "application/json"}}, "{}\n"}; }
};

class AnsweringSearch : public seams::AISearch {
 public:
  seams::RouteAnswer handleSearch(const seams::RouteRequest&) override {
    return {200, {{"Content-Type", "application/json"}}, "{\"items\":[]}\n"};
  }
};

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    EXPECT_TRUE(settings_.loadStatus());
    EXPECT_TRUE(devices_.loadStatus());
    std::filesystem::create_directories(basePath());
    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath());
    app_ = core::NewApp(basePath(), configDir(), settings_, devices_, tools_, nullptr, deviceMgr_);
    status_ = std::make_unique<core::DeviceStatusBook>(*app_);
    deps_ = std::make_unique<bootstrap::RouteTableDeps>(
        bootstrap::RouteTableDeps{*app_, *status_, settings_, devices_, tools_, deviceMgr_,
                                  std::make_shared<NetworkLog>(), std::make_shared<diag::UdpSniffer>()});
    ServerOptions options;
    options.uiOrigins = {"tolvo://app"};
    server_ = std::make_unique<TestServer>(bootstrap::buildServerHandler(*deps_), options);
  }
  ~RouteTableTest() override {
    server_.reset();
    // "/resync" starts a background re-sync of the phone's album; let it end first.
    for (int i = 0; i < 2000 && resyncRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    deps_.reset();
    deviceMgr_->Close();
  }

  std::string configDir() const { return dir_ / "config"; }
  std::string basePath() const { return dir_ / "library"; }
  bool resyncRunning() { return app_->resync().running(); }

  // A registered phone; with storage, every route's phone checks pass (some look for it).
  std::string KnownPhone(std::string id, bool withStorage = false) {
    devices_.RegisterOrTouch(id, "Pixel 8");
    if (withStorage) {
      EXPECT_TRUE(deviceMgr_->Get(id).has_value());
    }
    return id;
  }

  // One request; the phone, when given, is named in the target and by the id header.
  Client::Response Do(const std::string& method, std::string target, const std::string& id) {
    if (auto p = target.find("{id}"); p != std::string::npos) target.replace(p, 4, id.empty() ? "nobody" : id);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
    if (!id.empty()) req += "X-Tolvo-Device-Id: " + id + "\r\n";
    auto r = RoundTrip(server_->port(), req + "\r\n");
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(Client::Response{});
  }

  testutil::TempDir dir_;
  config::Settings settings_{configDir()};
  devices::Registry devices_{configDir()};
  ffmpeg::Tools tools_{{.configDir = dir_ / "ffmpeg"}};
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::DeviceStatusBook> status_;
  std::unique_ptr<bootstrap::RouteTableDeps> deps_;
  std::unique_ptr<TestServer> server_;
};

// One answer with what the row's CORS column says of it.
struct Seen {
  std::string what;
  Client::Response r;
  bool pastPhoneChecks = true;
};

bool HasAllowOrigin(const Client::Response& r) { return r.Header("Access-Control-Allow-Origin") == "*"; }

TEST_F(RouteTableTest, EveryRouteKeepsItsMethodsDroppedPhoneContactAndCorsColumns) {
  const std::vector<Row> table = Table();
  ASSERT_EQ(table.size(), bootstrap::kRoutePatterns.size());
  Router router;
  bootstrap::mountRouteTable(router, *deps_);

  for (size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.pattern);
    const std::string tag = "r" + std::to_string(i);
    EXPECT_EQ(row.pattern, bootstrap::kRoutePatterns[i]);
    std::string path = row.target.substr(0, row.target.find('?'));
    if (auto p = path.find("{id}"); p != std::string::npos) path.replace(p, 4, "x");
    EXPECT_EQ(router.Match(path), row.pattern) << "the route is not mounted";

    std::vector<Seen> seen;
    const std::string firstMethod = row.methods.empty() ? "GET" : row.methods.front();

    // Methods.
    const std::vector<std::string> served =
        row.methods.empty() ? std::vector<std::string>{"GET", "POST", "PUT", "DELETE"} : row.methods;
    for (const std::string& m : served) {
      auto r = Do(m, row.target, KnownPhone(tag + "-m-" + m));
      EXPECT_NE(r.status, 405) << m;
      seen.push_back({m, r});
    }
    if (!row.methods.empty()) {
      // A seam route that tests its method after the phone checks does it in its handler.
      if (row.methodAfterPhoneChecks && row.probeNeedsSeams) {
        seams::Install(std::shared_ptr<seams::GlobalPersons>(std::make_shared<AnsweringPersons>()));
      }
      auto r = Do("PUT", row.target, KnownPhone(tag + "-wrong", true));
      seams::Install(std::shared_ptr<seams::GlobalPersons>());
      EXPECT_EQ(r.status, 405);
      const std::string text = row.pattern == "/__tolvo_dev__/echo-bytes" ? "POST only" : "Method not allowed";
      EXPECT_TRUE(base::HasPrefix(r.body, text)) << r.body;
      seen.push_back({"wrong method", r});
    }
    {
      auto r = Do(row.methods.empty() ? "GET" : "PUT", row.target, "");
      if (row.methodAfterPhoneChecks) {
        EXPECT_NE(r.status, 405) << "the method is tested after the phone checks";
      }
      seen.push_back({"no phone", r, r.status < 400});
    }

    // The dropped phone.
    {
      std::string id = KnownPhone(tag + "-dropped");
      ASSERT_TRUE(devices_.Drop(id));
      auto r = Do(firstMethod, row.target, id);
      if (row.gone) {
        EXPECT_EQ(r.status, 410);
        EXPECT_EQ(r.body, phone::kDroppedBody);
        EXPECT_FALSE(r.Header("X-Tolvo-Desktop-Id").empty());
      } else {
        EXPECT_NE(r.status, 410);
      }
      seen.push_back({"dropped phone", r, !row.gone});
    }

    // Contact.
    {
      std::string id = KnownPhone(tag + "-contact");
      seen.push_back({"contact", Do(firstMethod, row.target, id)});
      bool touched = status_->GetLastClientSeen(id) != std::chrono::system_clock::time_point{};
      EXPECT_EQ(touched, row.contact);
    }

    // A request that gets through, for the CORS columns that depend on it.
    if (!row.probeMethod.empty()) {
      if (row.probeNeedsSeams) {
        seams::Install(std::shared_ptr<seams::GlobalPersons>(std::make_shared<AnsweringPersons>()));
        seams::Install(std::shared_ptr<seams::AISearch>(std::make_shared<AnsweringSearch>()));
      }
      auto r = Do(row.probeMethod, row.probeTarget, KnownPhone(tag + "-probe"));
      seams::Install(std::shared_ptr<seams::GlobalPersons>());
      seams::Install(std::shared_ptr<seams::AISearch>());
      if (row.cors == Cors::kSuccess) {
        EXPECT_EQ(r.status / 100, 2) << r.body;
      }
      seen.push_back({"probe", r});
    }

    // Access-Control-Allow-Origin.
    for (const Seen& s : seen) {
      const bool success = s.r.status / 100 == 2;
      switch (row.cors) {
        case Cors::kNone:
          EXPECT_FALSE(HasAllowOrigin(s.r)) << s.what << " " << s.r.status;
          break;
        case Cors::kAll:
          EXPECT_TRUE(HasAllowOrigin(s.r)) << s.what << " " << s.r.status;
          break;
        case Cors::kSuccess:
          EXPECT_EQ(HasAllowOrigin(s.r), success) << s.what << " " << s.r.status;
          break;
        case Cors::kAfterPhoneChecks:
          if (s.what == "probe" || s.what == "dropped phone" || !s.pastPhoneChecks) {
            EXPECT_EQ(HasAllowOrigin(s.r), s.pastPhoneChecks) << s.what << " " << s.r.status;
          }
          break;
      }
    }
  }
}

// The adapter hands a seam the request as it came and its answer back as it went.
TEST_F(RouteTableTest, SeamRouteSeesTheWholeRequestAndWritesItsAnswer) {
  seams::RouteRequest got;
  Router router;
  router.Handle("/api/faces/global/name",
                bootstrap::adaptSeamRoute({.pattern = "/api/faces/global/name", .methods = {"POST"}, .corsOnSuccess = true},
                               [&](const seams::RouteRequest& req) {
                                 got = req;
                                 return seams::RouteAnswer{201, {{"X-Kind", "person"}}, "named"};
                               },
                               *status_, devices_));
  Headers h;
  h.Set("X-Tolvo-Device-Id", "p1");
  Request r = MakeRequest("POST", "/api/faces/global/name?device=p1&id=7", h, R"({"name":"Ann"})");
  RecordingWriter w;
  router.ServeHTTP(w, r);

  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/api/faces/global/name");
  EXPECT_EQ(got.query, (seams::Pairs{{"device", "p1"}, {"id", "7"}}));
  EXPECT_EQ(got.body, R"({"name":"Ann"})");
  const std::pair<std::string, std::string> idHeader{"X-Tolvo-Device-Id", "p1"};
  EXPECT_NE(std::find(got.headers.begin(), got.headers.end(), idHeader), got.headers.end());
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "named");
  EXPECT_EQ(w.headers.Get("X-Kind"), "person");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
}

// Paths the patterns do not take as they are: the subtree redirect and the root's catch-all.
TEST_F(RouteTableTest, SubtreeRedirectAndRootCatchAll) {
  auto thumb = Do("GET", "/thumbnail", "");
  EXPECT_EQ(thumb.status, 301);
  EXPECT_EQ(thumb.Header("Location"), "/thumbnail/");
  auto other = Do("GET", "/devices/", "");
  EXPECT_NE(other.status, 404);
  EXPECT_EQ(other.status, Do("GET", "/", "").status);
}

}  // namespace
}  // namespace tolvo::app::server::testing
