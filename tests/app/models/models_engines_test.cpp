// End to end over the real face indexing and the tiny models of the face_models fixture: a
// Buffalo_L pack picked through the (faked) folder dialog, its smoke test, the switch to it,
// and a warm-up that then reports the face model ready.
#include <filesystem>
#include <fstream>

#include "app/faces/faces.h"
#include "app/models/fakes.h"
#include "facepack/facepack.h"
#include "facerec/descriptor.h"
#include "testutil/face_models.h"
#include "testutil/status.h"

namespace tolvo::app::models {
namespace {

namespace fs = std::filesystem;

class ModelsEnginesTest : public testing::ModelsTest {};

TEST_F(ModelsEnginesTest, PickTestSwitchAndWarmUpABuffaloLPack) {
  auto real = std::make_shared<faces::FaceIndexing>(
      settings_, faces::FaceIndexingOptions{.runtime = {.configDir = testutil::FaceModelsDir() + "/runtime",
                                                        .block = clipmodel::CarriedRuntime()}});
  seams::Install(std::shared_ptr<seams::FaceIndexing>(real));

  const std::string pack = dir_ / "pack";
  fs::create_directories(pack);
  std::ofstream(pack + "/manifest.json") << facepack::SampleManifestJSON();
  fs::copy_file(testutil::FaceModel("det_10g.onnx"), pack + "/det_10g.onnx");
  fs::copy_file(testutil::FaceModel("w600k_r50.onnx"), pack + "/w600k_r50.onnx");

  auto shell = attachPicker(pack);
  auto picked = models_->PickFacePackDir();
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_TRUE(picked->ready);
  EXPECT_FALSE(models_->GetFaceModelStatus().BuffaloL.CanUse);
  auto blocked = models_->SwitchFaceFamily("buffalo_l");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "facerec: Buffalo_L pack not validated");

  auto smoke = models_->RunBuffaloLSmokeTest();
  ASSERT_TRUE(smoke.passed) << smoke.message;
  EXPECT_EQ(smoke.message, "OK");
  auto status = models_->GetFaceModelStatus();
  EXPECT_TRUE(status.BuffaloL.CanUse);
  EXPECT_TRUE(status.BuffaloL.SmokeTestPassed);
  ASSERT_OK(models_->SwitchFaceFamily("buffalo_l"));
  EXPECT_EQ(settings_.GetActiveFaceFamily(), "buffalo_l");

  models_->warmModelsOnStartup();
  auto warm = models_->GetModelWarmupStatus();
  EXPECT_TRUE(warm.FaceReady);
  EXPECT_EQ(warm.FaceModelName, facerec::BuffaloLDescriptor().DisplayName);
  EXPECT_EQ(warm.Phase, "done");
  EXPECT_EQ(warm.Done, 2);
  // The fake search had no model: only its note is left, and it is dropped on reading.
  EXPECT_EQ(warm.Error, "");
  EXPECT_EQ(warm.Message, "Models warmed in memory");
  const auto events = shell->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().payload->find("\"faceReady\":true"), std::string::npos);
  EXPECT_NE(events.back().payload->find("\"message\":\"Warmup finished with skipped models\""), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  seams::Install(std::shared_ptr<seams::FaceIndexing>());
}

}  // namespace
}  // namespace tolvo::app::models
