// The job-control, model, diagnostics and network routes on the real server: a fresh
// configuration folder and library, the App with its status book and a recording window
// shell, recording face-indexing and Drive seams, and every route of this folder on the core
// router behind the request log, served on 127.0.0.1.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/core/fakes.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/server/diag/routes.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/request_log.h"
#include "app/server/router.h"
#include "app/server/test_server.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/tempdir.h"

namespace tolvo::app::server::testing {

// Calls into the seams, in order, from any thread.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Face indexing that records the starts and stops; a start fails with startError when set.
class RecordingFaces : public seams::FaceIndexing {
 public:
  explicit RecordingFaces(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Status StartFaceIndex(const std::string& id, const std::string& album) override {
    return start("start " + id + " " + album);
  }
  base::Status StartFaceIndexClear(const std::string& id, const std::string& album) override {
    return start("clear " + id + " " + album);
  }
  void StopFaceIndex() override { log_->Add("face stop"); }
  std::string startError;

 private:
  base::Status start(std::string call) {
    log_->Add(std::move(call));
    if (!startError.empty()) return base::Fail(startError);
    return {};
  }
  std::shared_ptr<CallLog> log_;
};

class RecordingDrive : public seams::DriveSync {
 public:
  explicit RecordingDrive(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void StopDriveSyncForFolder() override { log_->Add("drive stop"); }
  void removeThumbnailFromDriveInFolder(const std::string& id, const std::string& album,
                                        const std::string& name) override {
    log_->Add("drive remove " + id + " [" + album + "] " + name);
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class DiagServerTest : public ::testing::Test {
 protected:
  DiagServerTest() {
    config::testing_only::Reset();
    devices::testing_only::Reset();
    ffmpeg::testing_only::ResetSetup({.config_dir = dir_ / "ffmpeg"});
    EXPECT_TRUE(config::Init(configDir()));
    EXPECT_TRUE(devices::Init(configDir()));
    faces_ = std::make_shared<RecordingFaces>(calls_);
    seams::Install(std::shared_ptr<seams::FaceIndexing>(faces_));
    seams::Install(std::shared_ptr<seams::DriveSync>(std::make_shared<RecordingDrive>(calls_)));

    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath());
    app_ = NewApp(basePath(), configDir(), nullptr, deviceMgr_);
    status_ = std::make_unique<DeviceStatusBook>(*app_);
    shell_ = std::make_shared<tolvo::app::testing::FakeShell>();
    app_->events().Attach(shell_);

    auto router = std::make_shared<Router>();
    RegisterJobRoutes(*router, *app_);
    RegisterModelRoutes(*router);
    RegisterDebugRoutes(*router, DebugRouteDeps{*app_, deviceMgr_});
    RegisterDevEchoRoute(*router, *status_);
    RegisterNetworkRoutes(*router, NetworkRouteDeps{requestLog_, sniffer_});
    ServerOptions options;
    options.uiOrigins = {"tolvo://app"};
    server_ = std::make_unique<TestServer>(networkLogMiddleware(requestLog_, RouterHandler(router)), options);
  }

  ~DiagServerTest() override {
    server_.reset();
    deviceMgr_->Close();
    seams::Install(std::shared_ptr<seams::FaceIndexing>());
    seams::Install(std::shared_ptr<seams::DriveSync>());
    ffmpeg::testing_only::ResetSetup();
    config::testing_only::Reset();
    devices::testing_only::Reset();
  }

  std::string configDir() const { return dir_ / "config"; }
  std::string basePath() const { return dir_ / "library"; }
  int port() const { return server_->port(); }

  // One request on a new connection: method, target, extra header lines ("Name: v\r\n"), body.
  Client::Response Do(const std::string& method, const std::string& target, const std::string& headers = "",
                      const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty() || method == "POST" || method == "DELETE") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    auto r = RoundTrip(port(), req);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(Client::Response{});
  }

  // A registered phone with its folder and databases.
  std::shared_ptr<devicectx::Ctx> phone(const std::string& id) {
    devices::RegisterOrTouch(id, "Pixel 8");
    auto c = deviceMgr_->Get(id);
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }

  // The events the page got with this name, payloads parsed.
  std::vector<base::OrderedJson> events(std::string_view name) const {
    std::vector<base::OrderedJson> out;
    for (const auto& e : shell_->Events()) {
      if (e.name != name) continue;
      out.push_back(e.payload ? base::ParseJSON(*e.payload).value_or(nullptr) : base::OrderedJson(nullptr));
    }
    return out;
  }

  static base::OrderedJson Parse(const std::string& body) {
    auto j = base::ParseJSON(body);
    EXPECT_TRUE(j.has_value()) << body;
    return j.value_or(nullptr);
  }

  testutil::TempDir dir_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<RecordingFaces> faces_;
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<App> app_;
  std::unique_ptr<DeviceStatusBook> status_;
  std::shared_ptr<tolvo::app::testing::FakeShell> shell_;
  std::shared_ptr<NetworkLog> requestLog_ = std::make_shared<NetworkLog>();
  std::shared_ptr<UdpSniffer> sniffer_ = std::make_shared<UdpSniffer>();
  std::unique_ptr<TestServer> server_;
};

}  // namespace tolvo::app::server::testing
