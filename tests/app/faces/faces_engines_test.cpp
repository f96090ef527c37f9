// Face indexing with its real engine builders, through the real carried runtime on the tiny
// models of the face_models fixture: the cache builds both families and the Buffalo_L pack
// smoke test passes.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/faces/faces.h"
#include "base/paths.h"
#include "config/config.h"
#include "facepack/facepack.h"
#include "testutil/face_models.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::app::faces {
namespace {

namespace fs = std::filesystem;

TEST(FaceIndexingEngines, TheCacheBuildsBothFamiliesAndThePackPassesItsSmokeTest) {
  testutil::TempDir cfg;
  config::Settings settings(cfg.path());
  // The fixture's configuration folder already holds the runtime library in `bin`.
  const std::string configDir = testutil::FaceModelsDir() + "/runtime";
  auto impl = std::make_shared<FaceIndexing>(
      settings, FaceIndexingOptions{.runtime = {.configDir = configDir, .block = clipmodel::CarriedRuntime()}});
  seams::Install(impl);

  // The default family, with and without its model file in a folder of the test's own.
  testutil::TempDir bin("bin");
  EXPECT_FALSE(seams::faces()->ModelFileExists(bin.path()));
  fs::copy_file(testutil::FaceModel("face_embedding.onnx"), bin / "face_embedding.onnx");
  EXPECT_TRUE(seams::faces()->ModelFileExists(bin.path()));
  EXPECT_FALSE(seams::faces()->IsModelReady());
  ASSERT_OK(seams::faces()->EnsureModel(bin.path()));
  EXPECT_TRUE(seams::faces()->IsModelReady());
  // The MobileFaceNet engine asks for the model in the configuration folder's `bin`.
  auto missing = seams::faces()->ActiveEngine();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), seams::kFaceEngineUnavailable);
  const std::string realBin = base::JoinPath(configDir, "Tolvo", "bin");
  fs::copy_file(testutil::FaceModel("face_embedding.onnx"), realBin + "/face_embedding.onnx",
                fs::copy_options::overwrite_existing);
  auto mobile = seams::faces()->ActiveEngine();
  fs::remove(realBin + "/face_embedding.onnx");
  ASSERT_OK(mobile);
  EXPECT_EQ((*mobile)->ModelID(), "insightface-buffalo-sc-mbf-v1");
  ASSERT_OK(seams::faces()->SmokeTest(*mobile, ""));

  // The Buffalo_L family over a pack folder.
  testutil::TempDir pack("pack");
  std::ofstream(pack / "manifest.json") << facepack::SampleManifestJSON();
  fs::copy_file(testutil::FaceModel("det_10g.onnx"), pack / "det_10g.onnx");
  fs::copy_file(testutil::FaceModel("w600k_r50.onnx"), pack / "w600k_r50.onnx");
  ASSERT_OK(settings.SetFacePackDir(pack.path()));
  seams::SmokeTestResult smoke = seams::faces()->RunBuffaloLSmokeTest();
  EXPECT_TRUE(smoke.passed) << smoke.message;
  EXPECT_EQ(smoke.message, "OK");
  ASSERT_OK(seams::faces()->SwitchFamily("buffalo_l"));
  auto buffalo = seams::faces()->ActiveEngine();
  ASSERT_OK(buffalo);
  EXPECT_EQ((*buffalo)->ModelID(), "insightface-buffalo-l-v1");
  EXPECT_TRUE(seams::faces()->ActiveEngineLoaded());
  ASSERT_OK(seams::faces()->SmokeTest(*buffalo, ""));
  seams::Install(nullptr);
}

}  // namespace
}  // namespace tolvo::app::faces
