/*
 * Tests the layer through which operations are called by name with a JSON array of arguments and
 * answer with JSON or an error text. The fixture registers App's operations over a live App, so a
 * call can be compared both with its JSON answer and with the state it leaves in App and the
 * settings. Argument count and types are checked before an operation runs, and a failed save or a
 * thrown exception becomes the error of that one call. The re-sync tests also start a background
 * thread, which has to end before its results are read. Device status operations are registered by
 * a function of their own over a DeviceStatusBook.
 */
#include "app/core/bindings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "base/log.h"
#include "config/config.h"
#include "fakes.h"
#include "platform/platform.h"

namespace tolvo::app::core {
namespace {

namespace fs = std::filesystem;

// App is built in the constructor's initialiser list, so the base fixture's stores have to be
// ready once its own constructor is done, not later in SetUp.
class BindingsTest : public testing::AppTest {
 protected:
  // Tasks handed to startTask are dropped. The re-sync runner does not depend on it: it still runs
  // on its own thread, and the tests below wait for it.
  BindingsTest() : app_(MakeApp(AppOptions{.startTask = [](std::string, std::function<void()>) {}})) {
    RegisterAppOperations(bindings_, *app_);
  }

  // Folds success and failure into one string, so a table of cases can compare a single value. A
  // failure is told apart by its "error: " prefix.
  std::string Call(std::string_view name, std::string_view args) {
    auto r = bindings_.CallJSON(name, args);
    return r ? *r : "error: " + r.error().message();
  }

  // A copy of App's re-sync run state.
  media::ResyncRunState Resync() const { return app_->resync().snapshot(); }

  // Declared before bindings_, because the registered operations refer to this App. Members are
  // destroyed in reverse order, so the bindings go first and are not left pointing at a dead App.
  std::unique_ptr<App> app_;
  Bindings bindings_;
};

// The whole list is compared, so an operation added, removed or renamed in RegisterAppOperations
// fails here until the list is changed too. The names stand in byte order. Device status
// operations are missing on purpose: they come from RegisterDeviceStatusOperations, tested further
// down.
TEST_F(BindingsTest, EveryLandedOperationIsRegisteredAndNoOther) {
  EXPECT_EQ(bindings_.Names(), (std::vector<std::string>{
                                   "CaptureCPUProfile",
                                   "EmitUIRefresh",
                                   "GetActivityStatus",
                                   "GetAlbumScanProgress",
                                   "GetBasePath",
                                   "GetConfigFileInfo",
                                   "GetDevices",
                                   "GetFaceIndexProgress",
                                   "GetGlobalFacesMinCount",
                                   "GetGlobalFacesPageLimit",
                                   "GetLogFileInfo",
                                   "GetRecommendedThumbnailParallelism",
                                   "GetRelayRegistrationStatus",
                                   "GetResyncProgress",
                                   "GetSavePath",
                                   "GetSearchMinScore",
                                   "GetStatus",
                                   "GetThumbnailParallelism",
                                   "GetWarmModelsOnStartup",
                                   "IndexUploadedCameraRollFace",
                                   "IndexUploadedCameraRollVector",
                                   "OnSecondInstanceLaunch",
                                   "OpenConfigDir",
                                   "OpenLogsDir",
                                   "RecordServerStart",
                                   "ResyncFolder",
                                   "ResyncFolderBlocking",
                                   "ResyncFolderCatalogBlocking",
                                   "SetBasePath",
                                   "SetClientDevice",
                                   "SetClientLinkKind",
                                   "SetGlobalFacesMinCount",
                                   "SetGlobalFacesPageLimit",
                                   "SetSearchMinScore",
                                   "SetThumbnailParallelism",
                                   "SetWarmModelsOnStartup",
                                   "StartFaceIndex",
                                   "StartFaceIndexClear",
                                   "StartResync",
                                   "StopFaceIndex",
                                   "StopResync",
                               }));
}

TEST_F(BindingsTest, CallsRoundTripAsJSON) {
  // The expected text is marshalled as well, so any character in the temporary path that JSON
  // escapes is escaped alike on both sides.
  EXPECT_EQ(Call("GetBasePath", "[]"), base::Marshal(base::OrderedJson(basePath())));
  EXPECT_EQ(Call("GetSavePath", R"(["phone"])"), base::Marshal(base::OrderedJson(basePath() + "/phone")));
  EXPECT_EQ(Call("SetClientLinkKind", R"(["phone"," Relay "])"), "null");
  EXPECT_EQ(Call("SetThumbnailParallelism", "[40]"), "null");
  EXPECT_EQ(Call("GetThumbnailParallelism", ""), "10") << "clamped by the store; no arguments may be sent as nothing";
  EXPECT_EQ(Call("SetWarmModelsOnStartup", "[true]"), "null");
  // "null" counts as an empty argument list, just like "[]" and the empty string above.
  EXPECT_EQ(Call("GetWarmModelsOnStartup", "null"), "true");
  EXPECT_EQ(Call("GetConfigFileInfo", "[]"), R"({"dir":")" + configDir() + R"(","fileName":"base_path.json","path":")" +
                                                 configDir() + R"(/base_path.json"})");
  EXPECT_EQ(Call("GetDevices", "[]"), "[]");
  // stopRequested and phase are set here although the answer below lacks them: the progress record
  // sent out carries five fields, and these two stay inside.
  app_->faceIndex().setStateForTest(FaceIndexState{.done = 2,
                                                   .total = 5,
                                                   .running = true,
                                                   .stopRequested = true,
                                                   .deviceId = "phone",
                                                   .folder = "Trip",
                                                   .phase = "clustering"});
  EXPECT_EQ(Call("GetFaceIndexProgress", "[]"),
            R"({"done":2,"total":5,"running":true,"deviceId":"phone","folder":"Trip"})");
  // The launch record is taken as one argument. No shell is attached, so there is no window to
  // show and the call just has to return.
  EXPECT_EQ(Call("OnSecondInstanceLaunch", R"([{"Args":[],"WorkingDirectory":"/"}])"), "null");

  auto status = base::ParseJSON(Call("GetStatus", R"(["phone"])"));
  ASSERT_TRUE(status);
  // The link kind set at the start as " Relay " comes back trimmed and in lower case.
  EXPECT_EQ((*status)["linkKind"], "relay");
  EXPECT_EQ((*status)["deviceId"], "phone");
}

// Each case fails before its operation runs, either in reading the argument array, in the count or
// in the type of one argument. The exact texts are compared, because they are what the caller gets
// to see.
TEST_F(BindingsTest, BadCallsAreRefusedWithATextAndNothingChanges) {
  struct Case {
    std::string name;
    std::string args;
    std::string want;
  };
  // A number that does not fit an int is quoted in the text, as with 1.5 and 4294967296. The
  // latter is 2^32 and must be refused, not cut down to 0. A number sent for a bool is named by
  // its type alone.
  const std::vector<Case> cases = {
      {"NoSuchOperation", "[]", R"(error: no bound operation named "NoSuchOperation")"},
      {"GetSavePath", "[]", "error: received 0 arguments to method 'GetSavePath', expected 1"},
      {"GetSavePath", R"(["a","b"])", "error: received 2 arguments to method 'GetSavePath', expected 1"},
      {"SetThumbnailParallelism", R"(["4"])", "error: json: cannot unmarshal string into Go value of type int"},
      {"SetThumbnailParallelism", "[1.5]", "error: json: cannot unmarshal number 1.5 into Go value of type int"},
      {"SetThumbnailParallelism", "[4294967296]",
       "error: json: cannot unmarshal number 4294967296 into Go value of type int"},
      {"SetSearchMinScore", "[true]", "error: json: cannot unmarshal bool into Go value of type float64"},
      {"SetClientLinkKind", R"([{}, "lan"])", "error: json: cannot unmarshal object into Go value of type string"},
      {"SetWarmModelsOnStartup", "[1]", "error: json: cannot unmarshal number into Go value of type bool"},
      {"GetBasePath", R"({"a":1})", "error: bound call arguments must be a JSON array"},
      {"GetBasePath", "[", "error: unexpected end of JSON input"},
      {"ResyncFolder", R"(["phone"])", "error: received 1 arguments to method 'ResyncFolder', expected 2"},
      {"StartResync", R"(["phone","default",{}])", "error: json: cannot unmarshal object into Go value of type func"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.name, c.args), c.want) << c.name << " " << c.args;
  // With no count stored the getter falls back to the recommended one, so a value let through by a
  // refused call would show here.
  EXPECT_EQ(settings_.GetThumbnailParallelism(), recommendedThumbnailParallelism(platform::CPUCount()));
  // "{}" is the id that would appear if the object argument had been turned into text instead of
  // refused.
  EXPECT_FALSE(app_->deviceRecords().get("{}"));
  // StartResync had two good arguments and a bad third one; no run may have begun on the strength
  // of the first two.
  EXPECT_FALSE(app_->resync().progress().running);
}

// Waits until the background re-sync started by the last call has ended and its task has
// let go of App: first the run's state, then the task's thread itself.
bool WaitForRunnerEnd(App& app) {
  // The deadline turns a runner that hangs into a failed test instead of a test program that does
  // not end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Linux lists the threads of a process under /proc/self/task, with the thread's name in "comm".
  // The kernel cuts such names at 15 characters, and "resync.runner" has 13. The file ends in a
  // newline, hence the comparison by prefix.
  auto runnerAlive = [] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (testutil::ReadAll(task.path() / "comm").starts_with("resync.runner")) return true;
    }
    return false;
  };
  // A run is marked as ended while its thread may still be finishing and holding on to App.
  // Waiting for the flag alone could let the test destroy App under that thread.
  while (app.GetResyncProgress().running || runnerAlive()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each re-sync operation reaches the run control over App's own state, with the counters
// of a blocking run and the progress record as JSON.
TEST_F(BindingsTest, ResyncOperationsRunOverTheAppsState) {
  // Captured from the start, because the last check looks for a line that the background runner
  // logs.
  base::SetLogCapture(true);
  auto phone = deviceMgr_->Get("phone").value();
  testutil::WriteAll(phone->Path + "/a.jpg", "no picture, but a file to catalogue");
  // Both blocking calls expect this same record. The first finds a.jpg and the second finds b.jpg,
  // while a.jpg already has its row and is not counted again. The files hold plain text, so no
  // thumbnail is made.
  const std::string oneAdded =
      R"({"Added":1,"Removed":0,"ThumbnailsCreated":0,"ThumbnailsRemoved":0,"DriveUploaded":0,"Deduped":0,)"
      R"("Embedded":0})";
  EXPECT_EQ(Call("ResyncFolderBlocking", R"(["phone","default"])"), oneAdded);
  testutil::WriteAll(phone->Path + "/b.jpg", "another file");
  EXPECT_EQ(Call("ResyncFolderCatalogBlocking", R"(["phone","default"])"), oneAdded);
  // Progress counts the files walked, not those added: the second run went over both files and
  // added one.
  EXPECT_EQ(Call("GetResyncProgress", "[]"),
            R"({"done":2,"total":2,"running":false,"deviceId":"phone","folder":"default"})");
  // A blocking run on an unknown folder answers with a record of zeros and no error. ResyncFolder,
  // further down, rejects the same folder name.
  EXPECT_EQ(Call("ResyncFolderBlocking", R"(["phone","Nope"])"),
            R"({"Added":0,"Removed":0,"ThumbnailsCreated":0,"ThumbnailsRemoved":0,"DriveUploaded":0,"Deduped":0,)"
            R"("Embedded":0})");

  // No run is active, yet the request is kept. It is left set on purpose, so that the next start
  // has something to clear.
  EXPECT_EQ(Call("StopResync", "[]"), "null");
  EXPECT_TRUE(Resync().stopRequested);

  EXPECT_EQ(Call("ResyncFolder", R"(["phone","Nope"])"), R"(error: folder "Nope" not found for device)");
  EXPECT_EQ(Call("ResyncFolder", R"(["phone","default"])"), "null");
  // lastStopped and lastResult are written by the background run, so they mean nothing until it
  // has ended.
  ASSERT_TRUE(WaitForRunnerEnd(*app_));
  EXPECT_FALSE(Resync().lastStopped) << "the start cleared the stop request";
  EXPECT_EQ(Resync().lastResult, media::ResyncResult{}) << "both files have rows";

  // "null" is accepted in the callback's place, whereas an object was refused as a "func" in the
  // table above.
  EXPECT_EQ(Call("StartResync", R"(["phone","Trip",null])"), "null");
  ASSERT_TRUE(WaitForRunnerEnd(*app_));
  // The runner fails in this run, as the log line shows, but the run is still closed: running goes
  // back to false, which ends the wait, and the folder is recorded as the last one.
  EXPECT_EQ(Resync().lastFolder, "Trip");
  EXPECT_NE(base::TakeLogCapture().find("resync: runner panicked, finalizing anyway: "), std::string::npos);
  // The capture is switched by a free function and not by the fixture, so it would otherwise stay
  // on for the tests that follow.
  base::SetLogCapture(false);
}

// The book gets a Bindings of its own but works on the fixture's App. A status written through b
// must therefore be readable through GetStatus in the fixture's bindings, which is what the last
// check does.
TEST_F(BindingsTest, DeviceStatusOperationsReachTheBook) {
  DeviceStatusBook book(*app_);
  Bindings b;
  RegisterDeviceStatusOperations(b, book);
  EXPECT_EQ(b.Names(), (std::vector<std::string>{"AddToMonitor", "FileReceived", "FileReceivedForRequest",
                                                 "GetLastClientSeen", "MonitorSetDriveUploaded",
                                                 "ReportClientActivity", "SetBackedUpCount", "SetStatus",
                                                 "SetTotalCount", "UpdateStatus"}));
  auto call = [&](std::string_view name, std::string_view args) {
    auto r = b.CallJSON(name, args);
    return r ? *r : "error: " + r.error().message();
  };
  EXPECT_EQ(call("GetLastClientSeen", R"(["phone"])"), R"("0001-01-01T00:00:00Z")") << "never seen: the zero time";
  EXPECT_EQ(call("ReportClientActivity", R"(["phone"])"), "null");
  EXPECT_NE(call("GetLastClientSeen", R"(["phone"])"), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(call("UpdateStatus", R"(["phone","Connected","a.jpg","a_1.jpg",3])"), "null");
  EXPECT_EQ(call("SetTotalCount", R"(["phone",12])"), "null");
  // Finding the prefix at position 0 tests for a failure without fixing its wording.
  EXPECT_EQ(call("SetTotalCount", R"(["phone","12"])").rfind("error: ", 0), 0u) << "a text is not a count";
  auto status = base::ParseJSON(Call("GetStatus", R"(["phone"])"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "Connected");
}

TEST_F(BindingsTest, AnOperationsErrorRejectsTheCall) {
  // Only the settings are replaced; the device registry and the tools are the fixture's. It is
  // declared before App, so it outlives the App that uses it.
  config::Settings noFile;  // no settings file: every save fails
  auto app = NewApp(basePath(), configDir(), noFile, devices_, tools_, nullptr, nullptr,
                    AppOptions{.startTask = [](std::string, std::function<void()>) {}});
  Bindings bindings;
  RegisterAppOperations(bindings, *app);
  auto r = bindings.CallJSON("SetBasePath", R"(["/elsewhere"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config: settings path not set");
  // The save failed, so App must still name the folder it was built with.
  EXPECT_EQ(app->GetBasePath(), basePath());
}

// With no remote link the answer is a full record of empty and false fields, not an error, so a
// caller can read it without a special case.
TEST_F(BindingsTest, RelayStatusWithoutARemoteLinkIsTheInertRecord) {
  EXPECT_EQ(Call("GetRelayRegistrationStatus", "[]"),
            R"({"deviceId":"","statusUrl":"","registered":false,"wsConnected":false})");
}

TEST_F(BindingsTest, AnExceptionEndsOnlyThatCall) {
  // Bind is given an empty list of argument types, so the call takes "[]". The exception's what()
  // text becomes the error, and the next call on the same bindings must work as usual.
  bindings_.Bind<>("Broken", []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(Call("Broken", "[]"), "error: boom");
  EXPECT_EQ(Call("GetRecommendedThumbnailParallelism", "[]"),
            std::to_string(recommendedThumbnailParallelism(platform::CPUCount())));
}

}  // namespace
}  // namespace tolvo::app::core
