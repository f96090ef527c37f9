// Test doubles for App's tests: a recording window shell, a shared call log, a fixture with
// a fresh configuration folder, settings store, device registry and FFmpeg set-up of its
// own, and an environment guard.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app.h"
#include "app/core/shell_context.h"
#include "config/config.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/call_log.h"
#include "testutil/tempdir.h"

namespace tolvo::app::core::testing {

using testutil::CallLog;

// One event as the page would get it.
struct ShellEvent {
  std::string name;
  std::optional<std::string> payload;
  bool operator==(const ShellEvent&) const = default;
};

// A window shell that records what App asks of it. With inlinePump it runs App's event pump
// at once (delivery in the sender's thread); otherwise pumps wait for RunPending.
class FakeShell : public ShellContext {
 public:
  explicit FakeShell(bool inlinePump = true, std::shared_ptr<CallLog> log = nullptr)
      : inline_(inlinePump), log_(std::move(log)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    lifetime_ = ctx;
    cancel_ = cancel;
  }
  ~FakeShell() override { cancel_(); }

  base::Context Lifetime() const override { return lifetime_; }
  void RunOnUIThread(std::function<void()> fn) override {
    if (inline_) {
      fn();
      return;
    }
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(fn));
  }
  void EmitEvent(const std::string& name, const std::optional<std::string>& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({name, payload});
    }
    record("event:" + name);
  }
  void ShowWindow() override { record("show"); }
  void UnminimiseWindow() override { record("unminimise"); }
  void Quit() override { record("quit"); }
  base::Result<std::string> PickFolder(const FolderDialogOptions& opts) override {
    record("pick:" + opts.title);
    return std::string();
  }

  // Runs the pumps scheduled so far (as the UI thread would); returns how many ran.
  size_t RunPending() {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      run.swap(pending_);
    }
    for (auto& fn : run) fn();
    return run.size();
  }
  size_t PendingPumps() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  std::vector<ShellEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& e : Events()) names.push_back(e.name);
    return names;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    if (log_) log_->Add(std::move(call));
  }

  const bool inline_;
  std::shared_ptr<CallLog> log_;
  base::Context lifetime_ = base::Context::Background();
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> pending_;
  std::vector<ShellEvent> events_;
  std::vector<std::string> calls_;
};

// A fresh configuration folder with its settings store and device registry, an FFmpeg
// set-up, and a library base folder.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    EXPECT_TRUE(settings_.loadStatus());
    EXPECT_TRUE(devices_.loadStatus());
  }

  std::string configDir() const { return dir_ / "config"; }
  std::string basePath() const { return dir_ / "library"; }

  // A new App over the base folder with a device context manager.
  std::unique_ptr<App> MakeApp(AppOptions options = {}) {
    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath());
    return NewApp(basePath(), configDir(), settings_, devices_, tools_, nullptr, deviceMgr_, std::move(options));
  }

  testutil::TempDir dir_;
  config::Settings settings_{configDir()};
  devices::Registry devices_{configDir()};
  ffmpeg::Tools tools_;  // the real sources, as the desktop has them
  std::shared_ptr<devicectx::Manager> deviceMgr_;
};

}  // namespace tolvo::app::core::testing
