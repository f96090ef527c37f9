// The phone routes on the real server: a fresh configuration folder and library, the App
// with its status book, a recording window shell, recording Drive and index seams, and the
// five routes on the core router behind the request log, served on 127.0.0.1.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/media/upload_integrity.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/search.h"
#include "app/server/phone/routes.h"
#include "app/server/server_fixture.h"
#include "devicectx/devicectx.h"
#include "phone_client.h"

namespace tolvo::app::server::testing {

class RecordingDrive : public seams::DriveSync {
 public:
  explicit RecordingDrive(std::shared_ptr<core::testing::CallLog> log) : log_(std::move(log)) {}
  bool AddThumbnailToDrive(const std::string& id, const std::string& name) override {
    log_->Add("drive.add " + id + " " + name);
    return onDrive.load();
  }
  void RemoveThumbnailFromDrive(const std::string& id, const std::string& name) override {
    log_->Add("drive.remove " + id + " " + name);
  }
  std::atomic<bool> onDrive{false};

 private:
  std::shared_ptr<core::testing::CallLog> log_;
};

class RecordingSearch : public seams::AISearch {
 public:
  explicit RecordingSearch(std::shared_ptr<core::testing::CallLog> log) : log_(std::move(log)) {}
  void IndexUploadedCameraRollVector(const std::string& id, const std::string& name, int64_t rowId) override {
    log_->Add("vector " + id + " " + name + " " + std::to_string(rowId));
  }

 private:
  std::shared_ptr<core::testing::CallLog> log_;
};

class RecordingFaces : public seams::FaceIndexing {
 public:
  explicit RecordingFaces(std::shared_ptr<core::testing::CallLog> log) : log_(std::move(log)) {}
  void IndexUploadedCameraRollFace(const std::string& id, const std::string& name) override {
    log_->Add("face " + id + " " + name);
  }

 private:
  std::shared_ptr<core::testing::CallLog> log_;
};

class PhoneServerTest : public ServerTest {
 protected:
  PhoneServerTest() {
    drive_ = std::make_shared<RecordingDrive>(seamLog_);
    seams::Install(std::shared_ptr<seams::DriveSync>(drive_));
    seams::Install(std::shared_ptr<seams::AISearch>(std::make_shared<RecordingSearch>(seamLog_)));
    seams::Install(std::shared_ptr<seams::FaceIndexing>(std::make_shared<RecordingFaces>(seamLog_)));

    StartApp();
    status_->loadSafeStatus();
    AttachShell();

    auto router = std::make_shared<Router>();
    phone::RegisterPhoneRoutes(*router, std::make_shared<phone::PhoneRoutes>(phone::PhoneRouteDeps{
                                            *app_, *status_, settings_, devices_, tools_, deviceMgr_}));
    Serve(router);
  }

  ~PhoneServerTest() override {
    StopServer();
    seams::Install(std::shared_ptr<seams::DriveSync>());
    seams::Install(std::shared_ptr<seams::AISearch>());
    seams::Install(std::shared_ptr<seams::FaceIndexing>());
  }

  std::string phoneDir(const std::string& id) const { return basePath() + "/" + id; }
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
      if (name.starts_with(media::kUploadStagePrefix)) out.push_back(name);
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

  std::shared_ptr<core::testing::CallLog> seamLog_ = std::make_shared<core::testing::CallLog>();
  std::shared_ptr<RecordingDrive> drive_;
};

}  // namespace tolvo::app::server::testing
