// The idle watch with an injected clock: which statuses fall back to "Not Connected" after
// 90 s of silence, which phones it never looks at, and that the task ends with its context.
#include "app/server/bootstrap/idle_watch.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/core/fakes.h"
#include "base/log.h"
#include "config/config.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "diag/debuglog.h"
#include "testutil/tempdir.h"

namespace tolvo::app::server {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

class IdleWatchTest : public ::testing::Test {
 protected:
  IdleWatchTest() {
    EXPECT_TRUE(settings_.loadStatus());
    EXPECT_TRUE(devices_.loadStatus());
    app_ = core::NewApp(dir_ / "library", dir_ / "config", settings_, devices_, tools_, nullptr, nullptr);
    status_ = std::make_unique<core::DeviceStatusBook>(*app_);
    app_->events().Attach(shell_);
    tolvo::diag::clearActionLogs();
  }
  ~IdleWatchTest() override {
    base::SetLogCapture(false);
  }

  // The phone's live record: its status and when it was last heard from.
  void Seen(const std::string& id, const std::string& statusText, Clock::time_point at) {
    app_->deviceRecords().setStatus(id, statusText);
    app_->deviceRecords().setLastClientSeen(id, at);
  }
  std::string StatusOf(const std::string& id) {
    return app_->deviceRecords().get(id).value_or(core::DeviceStatus{}).status;
  }

  testutil::TempDir dir_;
  config::Settings settings_{dir_ / "config"};
  devices::Registry devices_{dir_ / "config"};
  ffmpeg::Tools tools_;  // the real sources, as the desktop has them
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::DeviceStatusBook> status_;
  std::shared_ptr<app::core::testing::FakeShell> shell_ = std::make_shared<app::core::testing::FakeShell>();
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(IdleWatchTest, OnlyTheLiveStatusesFallBackAfterNinetySeconds) {
  struct Case {
    std::string status;
    int silentFor;
    std::string after;
  } cases[] = {
      {"Connected", 89, "Connected"},
      {"Connected", 90, "Not Connected"},
      {"File received!", 600, "Not Connected"},
      {"Uploading to drive upon request", 90, "Not Connected"},
      {"Syncing", 3600, "Syncing"},
      {"File repaired!", 3600, "File repaired!"},
      {"Error: disk full", 3600, "Error: disk full"},
      {"Not Connected", 3600, "Not Connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " for " + std::to_string(c.silentFor) + "s");
    const std::string id = "phone-" + std::to_string(&c - cases);
    devices_.RegisterOrTouch(id, "Pixel 8");
    Seen(id, c.status, t0_);
    bootstrap::idleSweep(devices_, app_->deviceRecords(), *status_, t0_ + seconds(c.silentFor));
    EXPECT_EQ(StatusOf(id), c.after);
  }
}

TEST_F(IdleWatchTest, RevertingLogsAndTellsThePage) {
  devices_.RegisterOrTouch("p1", "Pixel 8");
  Seen("p1", "Connected", t0_);
  base::SetLogCapture(true);
  EXPECT_EQ(bootstrap::idleSweep(devices_, app_->deviceRecords(), *status_, t0_ + seconds(95)), 1);
  std::string log = base::TakeLogCapture();
  EXPECT_NE(log.find("Tolvo Desktop: No client activity for 1m30s (device p1), reverting to Not Connected"),
            std::string::npos)
      << log;
  auto actions = tolvo::diag::getActionLogs();
  ASSERT_FALSE(actions.empty());
  EXPECT_NE(actions.back().find("Idle timeout (no HTTP for extended period) → Action: set status Not Connected"),
            std::string::npos);
  bool told = false;
  for (const auto& e : shell_->Events()) {
    told |= e.name == "status" && e.payload && e.payload->find("Not Connected") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

TEST_F(IdleWatchTest, PhonesOutsideTheRegistryOrNeverHeardFromAreLeftAlone) {
  Seen("unregistered", "Connected", t0_);  // in App's records only
  devices_.RegisterOrTouch("silent", "Pixel 8");
  Seen("silent", "Connected", Clock::time_point{});  // no recorded contact
  EXPECT_EQ(bootstrap::idleSweep(devices_, app_->deviceRecords(), *status_, t0_ + seconds(3600)), 0);
  EXPECT_EQ(StatusOf("unregistered"), "Connected");
  EXPECT_EQ(StatusOf("silent"), "Connected");
}

TEST_F(IdleWatchTest, TheTaskSweepsUntilItsContextEnds) {
  devices_.RegisterOrTouch("p1", "Pixel 8");
  Seen("p1", "Connected", t0_);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  bootstrap::IdleWatchOptions opts{.now = [this] { return t0_ + seconds(90); }, .period = std::chrono::milliseconds(1)};
  std::atomic<bool> ended{false};
  std::thread task([&, ctx = ctx] {
    bootstrap::watchIdleDevices(ctx, devices_, app_->deviceRecords(), *status_, opts);
    ended = true;
  });
  for (int i = 0; i < 5000 && StatusOf("p1") != "Not Connected"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(StatusOf("p1"), "Not Connected");
  cancel();
  task.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tolvo::app::server
