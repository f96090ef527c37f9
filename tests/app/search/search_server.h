// AI search on the real server: a fresh configuration folder and library, App with its
// status book and a recording window shell, AI search installed over the real ONNX Runtime
// and the build's tiny CLIP model (or none), and the whole route table on 127.0.0.1. Stores
// hold vectors chosen around the query's own vector, so every score is known.
#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/core/fakes.h"
#include "app/search/search.h"
#include "app/server/bootstrap/route_table.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/test_server.h"
#include "base/json.h"
#include "clipmodel/carried.h"
#include "clipmodel/clip_assets.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/tempdir.h"
#include "vectordb/store.h"

namespace tolvo::app::search::testing {

namespace fs = std::filesystem;
using server::testing::Client;
using server::testing::RoundTrip;

// Stores are opened under this model id, so it must match the active model's own id or a search
// would not find the vectors that Album writes.
inline constexpr const char* kCLIP = "clip-vit-b32-quantized-v1";
inline constexpr const char* kPhone = "phone-1";

// Holds everything one test needs, built in dependency order by the constructor. A test usually
// calls QueryBasis, fills albums with At vectors through Album, then sends requests with Search
// and reads the ranking with Files.
class SearchServerTest : public ::testing::Test {
 protected:
  explicit SearchServerTest(bool withCLIP = true) {
    // Made first, as the manager and the app below both work in this folder.
    fs::create_directories(basePath());
    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath());
    app_ = core::NewApp(basePath(), configDir(), settings_, devices_, tools_, nullptr, deviceMgr_);
    status_ = std::make_unique<core::DeviceStatusBook>(*app_);
    // Takes plain pointers to settings_ and app_, so both must exist by now and outlive it.
    search_ = std::make_shared<AISearch>(AISearchOptions{
        .settings = &settings_,
        .deviceMgr = deviceMgr_,
        .app = app_.get(),
        .runtime = std::make_shared<clipmodel::Runtime>(
            clipmodel::RuntimeOptions{.configDir = configDir(), .block = clipmodel::CarriedRuntime()}),
        .clip = withCLIP ? clipmodel::CarriedCLIP() : clipmodel::CLIPAssets{}});
    // The routes reach AI search through this process-wide slot, not through deps_, so it must be
    // filled before the first request.
    seams::Install(std::shared_ptr<seams::AISearch>(search_));
    deps_ = std::make_unique<server::bootstrap::RouteTableDeps>(
        server::bootstrap::RouteTableDeps{*app_, *status_, settings_, devices_, tools_, deviceMgr_,
                                          std::make_shared<server::NetworkLog>(),
                                          std::make_shared<server::diag::UdpSniffer>()});
    // The handler is built on *deps_, which therefore has to stay alive as long as the server.
    server_ = std::make_unique<server::testing::TestServer>(server::bootstrap::buildServerHandler(*deps_));
    // Registers the default phone, so Search works without further setup; tests with another phone
    // register it themselves.
    devices_.RegisterOrTouch(kPhone, "Pixel 8");
    shell_ = std::make_shared<core::testing::FakeShell>();
    app_->events().Attach(shell_);
  }
  ~SearchServerTest() override {
    // The server goes first, so no request can still be using what is taken down after it. The
    // slot is then cleared, or the next test in this process would find this search with its dead
    // pointers.
    server_.reset();
    deps_.reset();
    seams::Install(std::shared_ptr<seams::AISearch>());
    deviceMgr_->Close();
  }

  std::string configDir() const { return dir_ / "config"; }
  std::string basePath() const { return dir_ / "library"; }

  // The query goes into the request line as it is, so the caller must percent-encode it, with %20
  // for a space. An empty id leaves the phone header out.
  Client::Response Search(const std::string& query, const std::string& id = kPhone) {
    std::string req = "GET /search?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!id.empty()) req += "X-Tolvo-Device-Id: " + id + "\r\n";
    auto r = RoundTrip(server_->port(), req + "\r\n");
    EXPECT_TRUE(r.has_value());
    // A failed exchange has already been reported above; the empty response lets the caller's own
    // checks run on without a crash.
    return r.value_or(Client::Response{});
  }

  // The query's unit vector and a unit vector at right angles to it.
  void QueryBasis(const std::string& q) {
    auto v = search_->EmbedQuery(q);
    ASSERT_TRUE(v) << v.error().message();
    q_ = *v;
    std::vector<float> p(q_.size(), 0.0f);
    // Starts from the first axis and takes away its part along q_, which leaves a vector at right
    // angles. This relies on q_ having length 1 and not lying along that axis, where nothing would
    // be left to scale.
    p[0] = 1;
    double dot = 0;
    for (size_t i = 0; i < p.size(); ++i) dot += double(p[i]) * q_[i];
    double n = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      p[i] = float(p[i] - dot * q_[i]);
      n += double(p[i]) * p[i];
    }
    // Scales the rest to length 1, which At counts on.
    for (float& x : p) x = float(x / std::sqrt(n));
    perp_ = p;
  }
  // A vector whose cosine with the query is about s.
  std::vector<float> At(double s) const {
    std::vector<float> v(q_.size());
    // s must lie from -1 to 1. For s = 0.6 this is 0.6 of q_ plus 0.8 of perp_: the length is 0.36
    // + 0.64 = 1 and the cosine with q_ is 0.6, apart from float rounding.
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(s * q_[i] + std::sqrt(1 - s * s) * perp_[i]);
    return v;
  }

  // The album folder (made), its media database and its rows with the given vectors.
  std::string Album(const std::string& id, const std::string& name,
                    const std::vector<std::pair<std::string, std::vector<float>>>& rows) {
    std::shared_ptr<db::DB> database;
    std::string folder;
    // "default" is the phone's own folder; any other name is a folder under its Albums. Neither
    // way adds an entry to the album registry.
    if (name == "default") {
      auto ctx = deviceMgr_->Get(id);
      EXPECT_TRUE(ctx && *ctx);
      database = (*ctx)->DB;
      folder = (*ctx)->Path;
    } else {
      fs::create_directories(basePath() + "/" + id + "/Albums/" + name);
      auto sub = deviceMgr_->GetSubfolder(id, name);
      EXPECT_TRUE(sub);
      database = (*sub)->DB;
      folder = (*sub)->Path;
    }
    // No rows means no store at all, which is how tests get an unindexed album.
    if (rows.empty()) return folder;
    auto store = vectordb::OpenOrCreate(folder, kCLIP);
    EXPECT_TRUE(store);
    for (const auto& [file, vec] : rows) {
      // The fixed values come back in search answers: 77 as media_id and 1600000000 as
      // original_date_added.
      auto rowId = database->InsertWithSHA256(file, "orig-" + file, 10, 77, 1600000000, 0, "");
      EXPECT_TRUE(rowId) << rowId.error().message();
      // The row id ties the vector to its media row, so a hit can be given its file details.
      EXPECT_TRUE(store->SetEmbedding(file, *rowId, vec));
    }
    // Closed before returning, so the server opens a finished store.
    EXPECT_TRUE(store->Close());
    return folder;
  }

  // Gives "file@folder" for each hit in the order of the answer, so one comparison checks both the
  // ranking and the albums. A hit without a folder ends in a bare "@".
  static std::vector<std::string> Files(const base::OrderedJson& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer["items"]) out.push_back(item["filename"].get<std::string>() + "@" +
                                                           item.value("folder", std::string()));
    return out;
  }

  // Declared first because the initializers of settings_, devices_ and tools_ use its path. It is
  // also destroyed last, after everything that keeps files in it.
  testutil::TempDir dir_;
  config::Settings settings_{configDir()};
  devices::Registry devices_{configDir()};
  ffmpeg::Tools tools_{{.configDir = dir_ / "ffmpeg"}};
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::DeviceStatusBook> status_;
  std::shared_ptr<AISearch> search_;
  std::unique_ptr<server::bootstrap::RouteTableDeps> deps_;
  std::unique_ptr<server::testing::TestServer> server_;
  std::shared_ptr<core::testing::FakeShell> shell_;
  // Both are empty until QueryBasis runs, and At would then return an empty vector.
  std::vector<float> q_, perp_;
};

}  // namespace tolvo::app::search::testing
