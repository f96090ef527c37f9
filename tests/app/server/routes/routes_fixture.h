// The fixture of the route tests: a fresh configuration folder, device registry and library,
// an App over them, and the real server on 127.0.0.1 serving the four route groups and the
// phone protocol behind the request log, as the desktop mounts them. Requests go over real
// sockets.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/server/phone/routes.h"
#include "app/server/request_log.h"
#include "app/server/router.h"
#include "app/server/routes/albums_routes.h"
#include "app/server/routes/devices_routes.h"
#include "app/server/routes/media_routes.h"
#include "app/server/routes/semantic_routes.h"
#include "app/server/phone/phone_deps.h"
#include "app/server/test_server.h"
#include "base/json.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/tempdir.h"

namespace tolvo::app::server::testing {

// The desktop page's own origin, as the server is told it.
inline constexpr std::string_view kUIOrigin = "tolvo://app";

class RoutesTest : public ::testing::Test {
 protected:
  // registryOptions: the device registry's clock, the system clock unless a test sets one.
  explicit RoutesTest(devices::RegistryOptions registryOptions = {})
      : devices_(configDir(), std::move(registryOptions)) {
    EXPECT_TRUE(settings_.loadStatus());
    EXPECT_TRUE(devices_.loadStatus());
    std::filesystem::create_directories(basePath());
    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath());
    app_ = core::NewApp(basePath(), configDir(), settings_, devices_, tools_, nullptr, deviceMgr_);
    status_ = std::make_unique<core::DeviceStatusBook>(*app_);
  }
  ~RoutesTest() override {
    server_.reset();
    deviceMgr_->Close();
  }

  // Mounts the routes and starts the server; removeTree replaces the drop's folder removal.
  void Start(std::function<base::Status(const std::string&)> removeTree = {}) {
    auto router = std::make_shared<Router>();
    routes::RegisterDeviceRoutes(*router, routes::DeviceRouteDeps{.library = *app_,
                                                                  .sizes = *app_,
                                                                  .devices = devices_,
                                                                  .deviceMgr = deviceMgr_,
                                                                  .removeTree = std::move(removeTree)});
    routes::RegisterMediaRoutes(*router, routes::MediaRouteDeps{.sizes = *app_,
                                                                .ui = *app_,
                                                                .status = *status_,
                                                                .devices = devices_,
                                                                .deviceMgr = deviceMgr_});
    routes::RegisterAlbumRoutes(*router, routes::AlbumRouteDeps{.library = *app_,
                                                                .settings = settings_,
                                                                .devices = devices_,
                                                                .deviceMgr = deviceMgr_});
    routes::RegisterSemanticRoutes(*router, routes::SemanticRouteDeps{devices_, deviceMgr_});
    phone::RegisterPhoneRoutes(*router, std::make_shared<phone::PhoneRoutes>(PhoneDepsOf(*app_, *status_, deviceMgr_)));
    ServerOptions options;
    options.uiOrigins = {std::string(kUIOrigin)};
    server_ = std::make_unique<TestServer>(networkLogMiddleware(log_, RouterHandler(router)), options);
  }
  void SetUp() override { Start(); }

  std::string configDir() const { return dir_ / "config"; }
  std::string basePath() const { return dir_ / "library"; }
  std::string phoneDir(const std::string& id) const { return basePath() + "/" + id; }
  std::string albumDir(const std::string& id, const std::string& album) const {
    return phoneDir(id) + "/Albums/" + album;
  }
  int port() const { return server_->port(); }

  // One request with the given method, target, extra header lines and body.
  Client::Response Do(std::string_view method, std::string_view target, std::string_view headers = "",
                      std::string_view body = "") {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      std::string(headers);
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    auto r = RoundTrip(port(), req);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(Client::Response{});
  }
  // A request of the phone dev with its id header.
  Client::Response Phone(std::string_view method, std::string_view target, const std::string& id,
                         std::string_view body = "") {
    return Do(method, target, "X-Tolvo-Device-Id: " + id + "\r\n", body);
  }

  // The phone's context, made as its first request would make it.
  std::shared_ptr<devicectx::Ctx> PhoneCtx(const std::string& id) {
    auto ctx = deviceMgr_->Get(id);
    EXPECT_TRUE(ctx.has_value());
    return ctx.value_or(nullptr);
  }
  // Makes an album folder of the phone (its database comes with its first use).
  void MakeAlbum(const std::string& id, const std::string& album) {
    std::filesystem::create_directories(albumDir(id, album));
  }

  static base::OrderedJson Parse(const std::string& body) {
    auto j = base::ParseJSON(body);
    EXPECT_TRUE(j.has_value()) << body;
    return j.value_or(base::OrderedJson());
  }

  testutil::TempDir dir_;
  config::Settings settings_{configDir()};
  devices::Registry devices_;
  ffmpeg::Tools tools_;  // the real sources, as the desktop has them
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::DeviceStatusBook> status_;
  std::shared_ptr<NetworkLog> log_ = std::make_shared<NetworkLog>();
  std::unique_ptr<TestServer> server_;
};

// The plain-text error body the routes send: the text and a line end.
inline std::string ErrorBody(std::string_view text) { return std::string(text) + "\n"; }

}  // namespace tolvo::app::server::testing
