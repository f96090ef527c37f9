// The real server over a fresh configuration folder and library, shared by the route
// fixtures: a settings store, device registry and FFmpeg set-up of each test's own, the App with
// its status book and a recording window shell, and a router behind the request log served on
// 127.0.0.1. Driven from the test's thread; the server answers on its own threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/core/fakes.h"
#include "app/server/request_log.h"
#include "app/server/router.h"
#include "app/server/test_server.h"
#include "base/json.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/tempdir.h"

namespace tolvo::app::server::testing {

// Calls into the seams, in order, from any thread.
using CallLog = tolvo::app::core::testing::CallLog;

// A fixture installs its seams after this constructor, then calls StartApp, AttachShell and
// Serve in that order; its destructor calls StopServer before taking its seams out again.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    EXPECT_TRUE(settings_.loadStatus());
    EXPECT_TRUE(devices_.loadStatus());
  }

  // Makes the device context manager, the App over the library and its status book.
  void StartApp() {
    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath());
    app_ = core::NewApp(basePath(), configDir(), settings_, devices_, tools_, nullptr, deviceMgr_);
    status_ = std::make_unique<core::DeviceStatusBook>(*app_);
  }

  // Attaches a recording window shell to the App's events.
  void AttachShell() {
    shell_ = std::make_shared<tolvo::app::core::testing::FakeShell>();
    app_->events().Attach(shell_);
  }

  // Serves the router behind the request log on a free port.
  void Serve(std::shared_ptr<Router> router, ServerOptions options = {}) {
    server_ = std::make_unique<TestServer>(networkLogMiddleware(requestLog_, RouterHandler(std::move(router))),
                                           std::move(options));
  }

  // Shuts the server down, then closes every device context.
  void StopServer() {
    server_.reset();
    deviceMgr_->Close();
  }

  std::string configDir() const { return dir_ / "config"; }
  std::string basePath() const { return dir_ / "library"; }
  int port() const { return server_->port(); }

  // The events the page got with this name, payloads parsed.
  std::vector<base::OrderedJson> events(std::string_view name) const {
    std::vector<base::OrderedJson> out;
    for (const auto& e : shell_->Events()) {
      if (e.name != name) continue;
      out.push_back(e.payload ? base::ParseJSON(*e.payload).value_or(nullptr) : base::OrderedJson(nullptr));
    }
    return out;
  }

  testutil::TempDir dir_;
  config::Settings settings_{configDir()};
  devices::Registry devices_{configDir()};
  ffmpeg::Tools tools_{{.configDir = dir_ / "ffmpeg"}};
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::DeviceStatusBook> status_;
  std::shared_ptr<tolvo::app::core::testing::FakeShell> shell_;
  std::shared_ptr<NetworkLog> requestLog_ = std::make_shared<NetworkLog>();
  std::unique_ptr<TestServer> server_;
};

}  // namespace tolvo::app::server::testing
