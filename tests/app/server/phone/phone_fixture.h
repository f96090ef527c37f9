// The phone routes on the real server: a fresh configuration folder and library, the App
// with its status book, a recording window shell, recording Drive and index seams, and the
// five routes on the core router behind the request log, served on 127.0.0.1.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/core/fakes.h"
#include "app/media/upload_integrity.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/search.h"
#include "app/server/phone/routes.h"
#include "app/server/request_log.h"
#include "app/server/router.h"
#include "app/server/test_server.h"
#include "base/json.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "phone_client.h"
#include "testutil/tempdir.h"

namespace tolvo::app::server::testing {

// Calls into the Drive and index seams, in order.
class SeamLog {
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

class RecordingDrive : public seams::DriveSync {
 public:
  explicit RecordingDrive(std::shared_ptr<SeamLog> log) : log_(std::move(log)) {}
  bool AddThumbnailToDrive(const std::string& id, const std::string& name) override {
    log_->Add("drive.add " + id + " " + name);
    return onDrive.load();
  }
  void RemoveThumbnailFromDrive(const std::string& id, const std::string& name) override {
    log_->Add("drive.remove " + id + " " + name);
  }
  std::atomic<bool> onDrive{false};

 private:
  std::shared_ptr<SeamLog> log_;
};

class RecordingSearch : public seams::AISearch {
 public:
  explicit RecordingSearch(std::shared_ptr<SeamLog> log) : log_(std::move(log)) {}
  void IndexUploadedCameraRollVector(const std::string& id, const std::string& name, int64_t rowId) override {
    log_->Add("vector " + id + " " + name + " " + std::to_string(rowId));
  }

 private:
  std::shared_ptr<SeamLog> log_;
};

class RecordingFaces : public seams::FaceIndexing {
 public:
  explicit RecordingFaces(std::shared_ptr<SeamLog> log) : log_(std::move(log)) {}
  void IndexUploadedCameraRollFace(const std::string& id, const std::string& name) override {
    log_->Add("face " + id + " " + name);
  }

 private:
  std::shared_ptr<SeamLog> log_;
};

class PhoneServerTest : public ::testing::Test {
 protected:
  PhoneServerTest() {
    config::testing_only::Reset();
    devices::testing_only::Reset();
    ffmpeg::testing_only::ResetSetup({.config_dir = dir_ / "ffmpeg"});
    EXPECT_TRUE(config::Init(configDir()));
    EXPECT_TRUE(devices::Init(configDir()));
    drive_ = std::make_shared<RecordingDrive>(seamLog_);
    seams::Install(std::shared_ptr<seams::DriveSync>(drive_));
    seams::Install(std::shared_ptr<seams::AISearch>(std::make_shared<RecordingSearch>(seamLog_)));
    seams::Install(std::shared_ptr<seams::FaceIndexing>(std::make_shared<RecordingFaces>(seamLog_)));

    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath());
    app_ = NewApp(basePath(), configDir(), nullptr, deviceMgr_);
    status_ = std::make_unique<DeviceStatusBook>(*app_);
    status_->loadSafeStatus();
    shell_ = std::make_shared<tolvo::app::testing::FakeShell>();
    app_->events().Attach(shell_);

    auto router = std::make_shared<Router>();
    RegisterPhoneRoutes(*router, std::make_shared<PhoneRoutes>(PhoneRouteDeps{*app_, *status_, deviceMgr_}));
    requestLog_ = std::make_shared<NetworkLog>();
    server_ = std::make_unique<TestServer>(networkLogMiddleware(requestLog_, RouterHandler(router)));
  }

  ~PhoneServerTest() override {
    server_.reset();
    deviceMgr_->Close();
    seams::Install(std::shared_ptr<seams::DriveSync>());
    seams::Install(std::shared_ptr<seams::AISearch>());
    seams::Install(std::shared_ptr<seams::FaceIndexing>());
    ffmpeg::testing_only::ResetSetup();
    config::testing_only::Reset();
    devices::testing_only::Reset();
  }

  std::string configDir() const { return dir_ / "config"; }
  std::string basePath() const { return dir_ / "library"; }
  std::string phoneDir(const std::string& id) const { return basePath() + "/" + id; }
  int port() const { return server_->port(); }
  PhoneClient phone(std::string id, std::string model = "Pixel 8") const {
    return PhoneClient(port(), std::move(id), std::move(model));
  }

  // The phone's context (its folder and databases), made when missing.
  std::shared_ptr<devicectx::Ctx> ctx(const std::string& id) {
    auto c = deviceMgr_->Get(id);
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }

  // The names directly in a folder that are neither hidden nor the album database: the
  // stored media.
  static std::vector<std::string> mediaFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(".") || name == "tolvo.db" || name == "Albums" || !it->is_regular_file()) continue;
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The staged or spooled uploads left in a folder.
  static std::vector<std::string> stagedFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(kUploadStagePrefix)) out.push_back(name);
    }
    return out;
  }

  // Waits (bounded) until the server runs no handler, e.g. after a client went away.
  bool waitIdle() {
    for (int i = 0; i < 2000; ++i) {
      if (server_->server().ActiveRequests() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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

  testutil::TempDir dir_;
  std::shared_ptr<SeamLog> seamLog_ = std::make_shared<SeamLog>();
  std::shared_ptr<RecordingDrive> drive_;
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<App> app_;
  std::unique_ptr<DeviceStatusBook> status_;
  std::shared_ptr<tolvo::app::testing::FakeShell> shell_;
  std::shared_ptr<NetworkLog> requestLog_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace tolvo::app::server::testing
