// The job-control, model, diagnostics and network routes on the real server: a fresh
// configuration folder and library, the App with its status book and a recording window
// shell, recording face-indexing and Drive seams, and every route of this folder on the core
// router behind the request log, served on 127.0.0.1.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/server/diag/routes.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/server_fixture.h"
#include "base/error.h"
#include "base/json.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"

namespace tolvo::app::server::testing {

// Face indexing that records the starts and stops; a start fails with startError when set.
class RecordingFaces : public seams::FaceIndexing {
 public:
  explicit RecordingFaces(std::shared_ptr<core::testing::CallLog> log) : log_(std::move(log)) {}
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
  std::shared_ptr<core::testing::CallLog> log_;
};

class RecordingDrive : public seams::DriveSync {
 public:
  explicit RecordingDrive(std::shared_ptr<core::testing::CallLog> log) : log_(std::move(log)) {}
  void StopDriveSyncForFolder() override { log_->Add("drive stop"); }
  void removeThumbnailFromDriveInFolder(const std::string& id, const std::string& album,
                                        const std::string& name) override {
    log_->Add("drive remove " + id + " [" + album + "] " + name);
  }

 private:
  std::shared_ptr<core::testing::CallLog> log_;
};

class DiagServerTest : public ServerTest {
 protected:
  DiagServerTest() {
    faces_ = std::make_shared<RecordingFaces>(calls_);
    seams::Install(std::shared_ptr<seams::FaceIndexing>(faces_));
    seams::Install(std::shared_ptr<seams::DriveSync>(std::make_shared<RecordingDrive>(calls_)));

    StartApp();
    AttachShell();

    auto router = std::make_shared<Router>();
    diag::RegisterJobRoutes(*router, *app_, devices_);
    diag::RegisterModelRoutes(*router, settings_);
    diag::RegisterDebugRoutes(*router, diag::DebugRouteDeps{.snapshots = *app_,
                                                            .library = *app_,
                                                            .sizes = *app_,
                                                            .ui = *app_,
                                                            .devices = devices_,
                                                            .tools = tools_,
                                                            .deviceMgr = deviceMgr_});
    diag::RegisterDevEchoRoute(*router, *status_);
    diag::RegisterNetworkRoutes(*router, diag::NetworkRouteDeps{requestLog_, sniffer_});
    ServerOptions options;
    options.uiOrigins = {"tolvo://app"};
    Serve(router, options);
  }

  ~DiagServerTest() override {
    StopServer();
    seams::Install(std::shared_ptr<seams::FaceIndexing>());
    seams::Install(std::shared_ptr<seams::DriveSync>());
  }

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
    devices_.RegisterOrTouch(id, "Pixel 8");
    auto c = deviceMgr_->Get(id);
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }

  static base::OrderedJson Parse(const std::string& body) {
    auto j = base::ParseJSON(body);
    EXPECT_TRUE(j.has_value()) << body;
    return j.value_or(nullptr);
  }

  std::shared_ptr<core::testing::CallLog> calls_ = std::make_shared<core::testing::CallLog>();
  std::shared_ptr<RecordingFaces> faces_;
  std::shared_ptr<diag::UdpSniffer> sniffer_ = std::make_shared<diag::UdpSniffer>();
};

}  // namespace tolvo::app::server::testing
