// Recording fakes of the search and face seams for the model-management tests, and a fixture
// with App over a fresh configuration folder, FFmpeg set-up, device registry and recording
// window shell.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "app/core/fakes.h"
#include "app/models/models.h"
#include "app/seams/faces.h"
#include "app/seams/search.h"
#include "base/error.h"
#include "config/config.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/tempdir.h"

namespace tolvo::app::models::testing {

// Never looks at the disk: a non-empty path counts as both set and existing. Readiness is taken as
// given, so callers must combine it with a check for an empty path themselves.
inline seams::PackStatus packStatus(const std::string& dir, bool ready) {
  seams::PackStatus p;
  p.dirSet = !dir.empty();
  p.dir = dir;
  p.dirExists = !dir.empty();
  p.ready = ready;
  return p;
}

class FakeSearch : public seams::AISearch {
 public:
  // Guards only the call log. The answer fields below are plain data, to be set before the code
  // under test runs on another thread.
  std::mutex mu;
  std::vector<std::string> calls;
  // The defaults describe an installation without a model, so a test switches on just what it
  // needs.
  base::Status engine = base::Fail("aisearch: engine unavailable");
  bool loaded = false;
  base::Result<std::vector<float>> query = base::Fail("aisearch: no model");
  std::string modelPath;
  bool available = false, textAvailable = false, embedded = false;
  bool packReady = false;
  seams::SmokeTestResult smoke{false, "No SigLIP2 folder chosen"};
  base::Status switchResult;
  // When set, replaces the fixed answer of IndexStatusFor, for tests that need it to vary with the
  // album or model.
  std::function<base::Result<seams::IndexStatus>(const std::string&, const std::string&, int64_t)> index;

  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads go on noting
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Status queries like this one are not noted. Tests rely on it when they expect an empty log to
  // mean that no switch, query or smoke test was requested.
  base::Status ActiveEngine() override { return engine; }
  bool ActiveEngineLoaded() override { return loaded; }
  base::Result<std::vector<float>> EmbedQuery(const std::string& text) override {
    note("EmbedQuery:" + text);
    return query;
  }
  base::Status SwitchFamily(const std::string& family) override {
    note("SwitchFamily:" + family);
    return switchResult;
  }
  seams::SmokeTestResult RunSigLIP2SmokeTest() override {
    note("RunSigLIP2SmokeTest");
    return smoke;
  }
  // packReady alone is not enough: without a folder the pack is never ready.
  seams::PackStatus ValidateSigLIP2(const std::string& dir) override { return packStatus(dir, packReady && !dir.empty()); }
  std::string SampleManifestJSON() override { return "{\n  \"id\": \"siglip2\"\n}"; }
  std::string ModelPath() override { return modelPath; }
  bool Available() override { return available; }
  bool TextAvailable() override { return textAvailable; }
  bool DefaultModelsEmbedded() override { return embedded; }
  base::Result<seams::IndexStatus> IndexStatusFor(const std::string& albumDir, const std::string& modelID,
                                                  int64_t totalRefs) override {
    // Without a hook the answer is zero, the caller's own total and false, so the total passes
    // through unchanged.
    if (index) return index(albumDir, modelID, totalRefs);
    return seams::IndexStatus{0, totalRefs, false};
  }
};

// Supplies just an identity. The fake's SmokeTest ignores the engine it is handed.
class FakeEngine : public seams::FaceEngine {
 public:
  std::string ModelID() const override { return "mobilefacenet-fake"; }
};

class FakeFaces : public seams::FaceIndexing {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  // The engine is available by default, unlike the search fake's, so a test must clear this flag
  // to see the failure.
  bool engineOK = true;
  bool loaded = false;
  base::Status smokeTest;
  // Runs inside SmokeTest with the warm-up image's path, while the file exists.
  std::function<void(const std::string&)> onSmokeTest;
  bool packReady = false;
  seams::SmokeTestResult smoke{false, "no Buffalo_L folder chosen"};
  // Default-constructed statuses mean success, so a switch goes through until a test assigns a
  // failure; assigning {} restores success.
  base::Status switchResult;
  bool modelFile = false;
  base::Status ensureModel;
  bool modelReady = false;

  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Noted even when it then fails, and each success hands out a new engine object, so tests should
  // not compare pointers.
  base::Result<std::shared_ptr<seams::FaceEngine>> ActiveEngine() override {
    note("ActiveEngine");
    if (!engineOK) return base::Fail("facerec: engine unavailable");
    return std::shared_ptr<seams::FaceEngine>(std::make_shared<FakeEngine>());
  }
  bool ActiveEngineLoaded() override { return loaded; }
  base::Status SmokeTest(const std::shared_ptr<seams::FaceEngine>&, const std::string& imagePath) override {
    note("SmokeTest");
    // note() has already released the lock, so the hook may call Calls() without a deadlock.
    if (onSmokeTest) onSmokeTest(imagePath);
    return smokeTest;
  }
  seams::SmokeTestResult RunBuffaloLSmokeTest() override {
    note("RunBuffaloLSmokeTest");
    return smoke;
  }
  base::Status SwitchFamily(const std::string& family) override {
    note("SwitchFamily:" + family);
    return switchResult;
  }
  seams::PackStatus ValidateBuffaloL(const std::string& dir) override {
    return packStatus(dir, packReady && !dir.empty());
  }
  std::string SampleManifestJSON() override { return "{\n  \"id\": \"buffalo_l\"\n}"; }
  // Noted although it is only a query, so this log is not empty after a refused switch to
  // mobilefacenet.
  bool ModelFileExists(const std::string& dir) override {
    note("ModelFileExists:" + dir);
    return modelFile;
  }
  base::Status EnsureModel(const std::string& dir) override {
    note("EnsureModel:" + dir);
    return ensureModel;
  }
  bool IsModelReady() override { return modelReady; }
};

// A recording window shell whose folder dialog answers what the test sets.
class PickingShell : public core::testing::FakeShell {
 public:
  // Checks the dialog options on every use, so any test that picks a folder also verifies that
  // hidden files are shown and new folders can be created.
  base::Result<std::string> PickFolder(const core::FolderDialogOptions& opts) override {
    std::lock_guard lock(pickMu);
    titles.push_back(opts.title);
    EXPECT_TRUE(opts.showHiddenFiles);
    EXPECT_TRUE(opts.canCreateDirectories);
    return answer;
  }
  std::mutex pickMu;
  std::vector<std::string> titles;
  // An empty string stands for a cancelled dialog, and an error for one that failed. Tests
  // reassign it between calls.
  base::Result<std::string> answer = std::string();
};

// App over fresh folders with both fake seams installed and a recording folder opener.
class ModelsTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow. The temporary folder is created before the manager that is given its path.
  ModelsTest() {
    EXPECT_TRUE(settings_.loadStatus());
    EXPECT_TRUE(devices_.loadStatus());
    deviceMgr_ = std::make_shared<devicectx::Manager>(dir_ / "library");
    app_ = core::NewApp(dir_ / "library", dir_ / "config", settings_, devices_, tools_, nullptr, deviceMgr_);
    // The fixture keeps its own pointer to the same object, so whatever a test sets on search_ or
    // faces_ is what the manager sees. The cast to the seam's type selects which seam is
    // installed.
    seams::Install(std::shared_ptr<seams::AISearch>(search_));
    seams::Install(std::shared_ptr<seams::FaceIndexing>(faces_));
    std::filesystem::create_directories(dir_ / "tmp");
    models_ = std::make_unique<ModelManager>(*app_, ModelManagerOptions{
                                                        .openFolder =
                                                            [this](const std::string& path) {
                                                              // Records the path and reports success without
                                                              // opening a file manager window.
                                                              std::lock_guard lock(openedMu_);
                                                              opened_.push_back(path);
                                                              return base::Status{};
                                                            },
                                                        .tempDir = dir_ / "tmp",
                                                    });
  }

  // A manager over the given download tables, recording opened folders like models_.
  std::unique_ptr<ModelManager> managerWith(DownloadConfig cfg) {
    return std::make_unique<ModelManager>(*app_, ModelManagerOptions{.openFolder = [](const std::string&) {
                                                                       return base::Status{};
                                                                     },
                                                                     .tempDir = dir_ / "tmp",
                                                                     .downloads = std::move(cfg)});
  }
  // The seams outlive a single test. Installing null pointers keeps this test's fakes from
  // reaching the next one.
  ~ModelsTest() override {
    seams::Install(std::shared_ptr<seams::AISearch>());
    seams::Install(std::shared_ptr<seams::FaceIndexing>());
  }

  // Attaches a recording window shell (events delivered at once).
  std::shared_ptr<PickingShell> attachPicker(base::Result<std::string> answer) {
    auto shell = std::make_shared<PickingShell>();
    shell->answer = std::move(answer);
    app_->events().Attach(shell);
    return shell;
  }
  std::shared_ptr<core::testing::FakeShell> attachShell() {
    auto shell = std::make_shared<core::testing::FakeShell>();
    app_->events().Attach(shell);
    return shell;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(openedMu_);
    return opened_;
  }

  // Members are built in this order and destroyed in reverse. The folder must come first because
  // the settings, devices and tools take paths from it, and models_ must follow app_, which it is
  // built on.
  testutil::TempDir dir_;
  config::Settings settings_{dir_ / "config"};
  devices::Registry devices_{dir_ / "config"};
  // No ffmpeg sources on purpose: the set-up fails unless a test writes them.
  ffmpeg::Tools tools_{ffmpeg::ToolsOptions{.configDir = dir_ / "config",
                                            .ffmpegSource = dir_ / "src/ffmpeg",
                                            .ffprobeSource = dir_ / "src/ffprobe"}};
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<core::App> app_;
  std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
  std::shared_ptr<FakeFaces> faces_ = std::make_shared<FakeFaces>();
  std::unique_ptr<ModelManager> models_;
  // Guards opened_, which the folder callback appends to; opened() returns a copy taken under it.
  std::mutex openedMu_;
  std::vector<std::string> opened_;
};

}  // namespace tolvo::app::models::testing
