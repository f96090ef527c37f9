#include "app/core/bindings.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/core/app.h"
#include "config/config.h"
#include "fakes.h"
#include "platform/platform.h"

namespace tolvo::app {
namespace {

class BindingsTest : public testing::AppTest {
 protected:
  BindingsTest() : app_(MakeApp(AppOptions{.startTask = [](std::string, std::function<void()>) {}})) {
    RegisterAppOperations(bindings_, *app_);
  }

  std::string Call(std::string_view name, std::string_view args) {
    auto r = bindings_.CallJSON(name, args);
    return r ? *r : "error: " + r.error().message();
  }

  std::unique_ptr<App> app_;
  Bindings bindings_;
};

TEST_F(BindingsTest, EveryLandedOperationIsRegisteredAndNoOther) {
  EXPECT_EQ(bindings_.Names(), (std::vector<std::string>{
                                   "CaptureCPUProfile",
                                   "EmitUIRefresh",
                                   "GetActivityStatus",
                                   "GetBasePath",
                                   "GetConfigFileInfo",
                                   "GetDevices",
                                   "GetGlobalFacesMinCount",
                                   "GetGlobalFacesPageLimit",
                                   "GetLogFileInfo",
                                   "GetRecommendedThumbnailParallelism",
                                   "GetSavePath",
                                   "GetSearchMinScore",
                                   "GetStatus",
                                   "GetThumbnailParallelism",
                                   "GetWarmModelsOnStartup",
                                   "OnSecondInstanceLaunch",
                                   "OpenConfigDir",
                                   "OpenLogsDir",
                                   "RecordServerStart",
                                   "SetBasePath",
                                   "SetClientDevice",
                                   "SetClientLinkKind",
                                   "SetGlobalFacesMinCount",
                                   "SetGlobalFacesPageLimit",
                                   "SetSearchMinScore",
                                   "SetThumbnailParallelism",
                                   "SetWarmModelsOnStartup",
                               }));
}

TEST_F(BindingsTest, CallsRoundTripAsJSON) {
  EXPECT_EQ(Call("GetBasePath", "[]"), base::Marshal(base::OrderedJson(basePath())));
  EXPECT_EQ(Call("GetSavePath", R"(["phone"])"), base::Marshal(base::OrderedJson(basePath() + "/phone")));
  EXPECT_EQ(Call("SetClientLinkKind", R"(["phone"," Relay "])"), "null");
  EXPECT_EQ(Call("SetThumbnailParallelism", "[40]"), "null");
  EXPECT_EQ(Call("GetThumbnailParallelism", ""), "10") << "clamped by the store; no arguments may be sent as nothing";
  EXPECT_EQ(Call("SetWarmModelsOnStartup", "[true]"), "null");
  EXPECT_EQ(Call("GetWarmModelsOnStartup", "null"), "true");
  EXPECT_EQ(Call("GetConfigFileInfo", "[]"), R"({"dir":")" + configDir() + R"(","fileName":"base_path.json","path":")" +
                                                 configDir() + R"(/base_path.json"})");
  EXPECT_EQ(Call("GetDevices", "[]"), "[]");
  EXPECT_EQ(Call("OnSecondInstanceLaunch", R"([{"Args":[],"WorkingDirectory":"/"}])"), "null");

  auto status = base::ParseJSON(Call("GetStatus", R"(["phone"])"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["linkKind"], "relay");
  EXPECT_EQ((*status)["deviceId"], "phone");
}

TEST_F(BindingsTest, BadCallsAreRefusedWithATextAndNothingChanges) {
  struct Case {
    std::string name;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"StartResync", "[]", R"(error: no bound operation named "StartResync")"},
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
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.name, c.args), c.want) << c.name << " " << c.args;
  EXPECT_EQ(config::GetThumbnailParallelism(), recommendedThumbnailParallelism(platform::CPUCount()));
  EXPECT_FALSE(app_->deviceStatusOf("{}"));
}

TEST_F(BindingsTest, AnOperationsErrorRejectsTheCall) {
  config::testing_only::Reset();  // no settings file: every save fails
  EXPECT_EQ(Call("SetBasePath", R"(["/elsewhere"])"), "error: config: settings path not set");
  EXPECT_EQ(app_->GetBasePath(), basePath());
}

TEST_F(BindingsTest, AnExceptionEndsOnlyThatCall) {
  bindings_.Bind<>("Broken", []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(Call("Broken", "[]"), "error: boom");
  EXPECT_EQ(Call("GetRecommendedThumbnailParallelism", "[]"),
            std::to_string(recommendedThumbnailParallelism(platform::CPUCount())));
}

}  // namespace
}  // namespace tolvo::app
