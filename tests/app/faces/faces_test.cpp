#include "app/faces/faces.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/seams/records.h"
#include "base/json.h"
#include "config/config.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::app::faces {
namespace {

// Finds no faces and embeds whatever it is given as dim_ zeros. It reports the MobileFaceNet
// descriptor, so with 128 values it gets through the seam's smoke test without a model.
class EchoEngine : public facerec::Engine {
 public:
  explicit EchoEngine(size_t dim) : dim_(dim) {}
  base::Status Close() override { return {}; }
  facerec::Descriptor Descriptor() const override { return facerec::MobileFaceNetDescriptor(); }
  base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string&) override {
    return std::vector<face::FaceDetection>{};
  }
  base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const imaging::Image&) override {
    return std::vector<face::FaceDetection>{};
  }
  base::Result<std::vector<float>> EmbedFace(const imaging::Image&, const face::FaceDetection&) override {
    return std::vector<float>(dim_);
  }

 private:
  size_t dim_;
};

// Implements the seam's interface but is no facerec engine, so SmokeTest must turn it down with an
// error instead of running it.
class ForeignEngine : public seams::FaceEngine {
 public:
  std::string ModelID() const override { return "foreign"; }
};

class FaceIndexingTest : public ::testing::Test {
 protected:
  // Face indexing as installed by the child, over a scratch configuration folder.
  std::shared_ptr<FaceIndexing> Install(std::span<const std::byte> block, facerec::EngineBuilders builders = {}) {
    // An empty block means that no runtime is carried, and builders left out stay at their
    // defaults.
    auto impl = std::make_shared<FaceIndexing>(
        settings_, FaceIndexingOptions{.runtime = {.configDir = cfg_.path(), .block = block},
                                       .builders = std::move(builders)});
    seams::Install(impl);
    return impl;
  }
  void TearDown() override { seams::Install(nullptr); }

  testutil::TempDir cfg_;
  config::Settings settings_{cfg_.path()};
};

TEST_F(FaceIndexingTest, WithoutACarriedRuntimeTheSeamAnswersUnavailable) {
  Install({});
  auto st = seams::faces()->EnsureRuntimeExtracted();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), seams::kRuntimeUnavailable);
  // The folder's path is still answered when there is no runtime to put into it.
  auto bin = seams::faces()->binDir();
  ASSERT_OK(bin);
  EXPECT_EQ(*bin, cfg_ / "Tolvo/bin");
  // No model file in `bin`: the default family has no engine.
  auto engine = seams::faces()->ActiveEngine();
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), seams::kFaceEngineUnavailable);
  EXPECT_FALSE(seams::faces()->ActiveEngineLoaded());
}

TEST_F(FaceIndexingTest, CarriedRuntimeIsWrittenIntoBin) {
  // Three arbitrary bytes will do, because the block is written out and never loaded here; the
  // file size of 3 shows that it arrived whole.
  const std::byte block[] = {std::byte{1}, std::byte{2}, std::byte{3}};
  Install(block);
  ASSERT_OK(seams::faces()->EnsureRuntimeExtracted());
  EXPECT_EQ(std::filesystem::file_size(cfg_ / "Tolvo/bin/libonnxruntime.so.1"), 3u);
}

TEST_F(FaceIndexingTest, EnginesSmokeTestsAndTheSwitchGoThroughTheSeam) {
  Install({}, {.mobileFaceNet = []() -> base::Result<std::shared_ptr<facerec::Engine>> {
                 return std::make_shared<EchoEngine>(128);
               }});
  auto engine = seams::faces()->ActiveEngine();
  ASSERT_OK(engine);
  EXPECT_EQ((*engine)->ModelID(), "insightface-buffalo-sc-mbf-v1");
  EXPECT_TRUE(seams::faces()->ActiveEngineLoaded());
  ASSERT_OK(seams::faces()->SmokeTest(*engine, ""));
  auto foreign = seams::faces()->SmokeTest(std::make_shared<ForeignEngine>(), "");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), seams::kFaceEngineUnavailable);

  // Family names are matched by exact case: "Buffalo_L" is refused while "buffalo_l" is accepted.
  auto refused = seams::faces()->SwitchFamily("Buffalo_L");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "facerec: unknown model family");
  ASSERT_OK(seams::faces()->SwitchFamily("buffalo_l"));
  EXPECT_EQ(settings_.GetActiveFaceFamily(), "buffalo_l");
  // The MobileFaceNet engine built above no longer counts as loaded once the family has changed.
  EXPECT_FALSE(seams::faces()->ActiveEngineLoaded());

  // The settings hold no pack folder yet, so the smoke test reports that as its message.
  seams::SmokeTestResult smoke = seams::faces()->RunBuffaloLSmokeTest();
  EXPECT_FALSE(smoke.passed);
  EXPECT_EQ(smoke.message, "no Buffalo_L folder chosen");
}

TEST_F(FaceIndexingTest, PackCheckInTheSeamsJSONForm) {
  Install({});
  // A folder that does not exist still lists the three expected files, each as not present, but
  // raises just one issue, about the folder itself.
  seams::PackStatus st = seams::faces()->ValidateBuffaloL(cfg_ / "missing");
  EXPECT_EQ(base::Marshal(seams::ToJSON(st)),
            R"j({"dirSet":true,"dir":")j" + (cfg_ / "missing") +
                R"j(","dirExists":false,"files":[{"name":"manifest.json","present":false,"purpose":"Model identity (must match Buffalo_L ArcFace R50)"},{"name":"det_10g.onnx","present":false,"purpose":"SCRFD / RetinaFace detector (det_10g)"},{"name":"w600k_r50.onnx","present":false,"purpose":"ArcFace R50 recognition (w600k_r50)"}],"manifestValid":false,"ready":false,"id":"","displayName":"","embeddingDim":0,"issues":["The chosen folder does not exist."]})j");
  EXPECT_TRUE(seams::faces()->SampleManifestJSON().starts_with("{\n  \"family\": \"buffalo_l\",\n"));
}

}  // namespace
}  // namespace tolvo::app::faces
