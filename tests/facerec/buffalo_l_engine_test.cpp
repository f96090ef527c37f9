// The Buffalo_L engine through the real carried runtime on the tiny pack of the face_models
// fixture. Its detector answers one face on a 1280 x 960 photo (scale 0.5): stride-8 anchor
// 1620 at (80, 80), score 0.9, distances (2, 3, 4, 5), giving the box (128, 112, 224, 240);
// anchor 1621 is the same box at 0.5 (suppressed), 1622 scores 0.4999. Its recogniser gives
// the per-channel means of the crop times a fixed 3 x 512 matrix.
#include "facerec/buffalo_l.h"

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "facepack/facepack.h"
#include "imaging/codec.h"
#include "testutil/face_models.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::facerec {
namespace {

namespace fs = std::filesystem;
using Box = std::array<int64_t, 4>;

// Has to agree with the fixed matrix in the recogniser fixture, or the expected embeddings no
// longer match. i is the channel and j the output element; values run from -1 to 1. For W(0, 5),
// 10 % 17 - 8 is 2, giving 0.25.
float W(int i, int j) { return static_cast<float>((j * (i + 2)) % 17 - 8) / 8.0f; }

imaging::Image Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  imaging::Image img(w, h);
  // Pixels are four bytes, RGBA. One colour all over makes the channel means of a crop independent
  // of where it was cut.
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = 255;
  }
  return img;
}

class BuffaloLEngineTest : public ::testing::Test {
 protected:
  // A pack of the expected manifest (with its fields changed by edit) and the given models
  // under the required names.
  std::string Pack(const std::string& det = "det_10g.onnx", const std::string& rec = "w600k_r50.onnx",
                   const std::function<void(base::OrderedJson&)>& edit = nullptr) {
    auto m = base::ParseJSON(facepack::SampleManifestJSON());
    if (edit) edit(*m);
    // The manifest is written after edit has changed it, so the engine reads the changed fields
    // from disk as it would from a real pack.
    std::ofstream(dir_ / "manifest.json") << base::MarshalIndent(*m);
    // Overwriting lets one test call Pack several times. The packs share one folder, so the latest
    // call decides what the next engine loads.
    fs::copy_file(testutil::FaceModel(det), dir_ / "det_10g.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(testutil::FaceModel(rec), dir_ / "w600k_r50.onnx", fs::copy_options::overwrite_existing);
    return dir_.path();
  }

  std::shared_ptr<Engine> Build(const std::string& pack) {
    auto engine = newBuffaloLEngine(testutil::RealRuntime(), pack);
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().message());
    // A failed build is recorded and gives null, so callers assert the pointer before using it.
    return engine ? *engine : nullptr;
  }

  std::string Photo(int w, int h) {
    // PNG is lossless, so the decoded photo has the same pixels as the image from Filled, and
    // detection by path and in memory can be compared.
    auto png = imaging::EncodePNG(Filled(w, h, kColour[0], kColour[1], kColour[2]));
    std::ofstream(dir_ / "photo.png") << *png;
    return dir_ / "photo.png";
  }

  // The normalised embedding of a crop of one colour.
  static std::vector<float> Expected(const uint8_t rgb[3]) {
    // With one colour the channel mean is the colour itself: 255, 51 and 0 become 1, -0.6 and -1.
    // For element 0 all three weights are -1, so the sum is 0.6 before normalising.
    std::vector<float> v(512);
    for (int j = 0; j < 512; ++j) {
      for (int i = 0; i < 3; ++i) v[j] += (rgb[i] - 127.5f) / 127.5f * W(i, j);
    }
    l2NormalizeInPlace(v);
    return v;
  }

  // Three different values, so that a mix-up of the channels changes the embedding.
  static constexpr uint8_t kColour[3] = {255, 51, 0};
  testutil::TempDir dir_;
};

TEST_F(BuffaloLEngineTest, FindsTheKnownFaceAndEmbedsItsAlignedCrop) {
  // Capture has to be on before the build, which writes the line checked below. It is switched off
  // before the first ASSERT, so a failed build doesn't leave it on for later tests.
  base::SetLogCapture(true);
  auto engine = Build(Pack());
  const std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);
  ASSERT_TRUE(engine);
  EXPECT_NE(log.find("buffalo_l engine: det outputs=9 (kps=true) rec input=\"input.1\" output=\"fc1\" "
                     "preprocess=RGB (x-127.5)/127.5\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(engine->Descriptor().ModelID, "insightface-buffalo-l-v1");
  auto faces = engine->DetectFaces(Photo(1280, 960));
  ASSERT_OK(faces);
  ASSERT_EQ(faces->size(), 1u);
  const face::FaceDetection& f = (*faces)[0];
  EXPECT_EQ(f.Rect, (Box{128, 112, 224, 240}));
  EXPECT_FLOAT_EQ(f.Score, 0.9f);
  ASSERT_TRUE(f.HasKeypoints);
  // Offsets from the anchor at (80, 80) times the stride, then divided by the scale 0.5. For the
  // first point, (80 + 1 * 8) / 0.5 = 176 on both axes; an offset of 3 gives 208. The box corner
  // follows the same way: (80 - 2 * 8) / 0.5 = 128.
  const float kp[5][2] = {{176, 176}, {208, 176}, {192, 192}, {176, 208}, {208, 208}};
  for (int j = 0; j < 5; ++j) {
    EXPECT_FLOAT_EQ(f.Keypoints[j][0], kp[j][0]);
    EXPECT_FLOAT_EQ(f.Keypoints[j][1], kp[j][1]);
  }
  const imaging::Image img = Filled(1280, 960, kColour[0], kColour[1], kColour[2]);
  auto same = engine->DetectFacesInImage(img);
  ASSERT_OK(same);
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0].Rect, f.Rect);

  auto emb = engine->EmbedFace(img, f);
  ASSERT_OK(emb);
  const std::vector<float> want = Expected(kColour);
  ASSERT_EQ(emb->size(), 512u);
  for (int j = 0; j < 512; ++j) EXPECT_NEAR((*emb)[j], want[j], 1e-4) << j;
  // The channels in the other order give another vector.
  const uint8_t swapped[3] = {kColour[2], kColour[1], kColour[0]};
  // Two elements are compared because the first is 0.6 before normalising in either order. The
  // second tells them apart: 0.125 against 0.625.
  EXPECT_GT(std::fabs(Expected(swapped)[0] - want[0]) + std::fabs(Expected(swapped)[1] - want[1]), 0.01f);

  // The diagnostics are a separate interface, reached by a cast from the engine that Build
  // returned.
  auto* diag = dynamic_cast<BuffaloLDiag*>(engine.get());
  ASSERT_NE(diag, nullptr);
  EmbedDiagnostics d;
  ASSERT_OK(diag->EmbedFaceDiag(img, f, d));
  EXPECT_TRUE(d.UsedLandmarkAlign);
  EXPECT_EQ(d.AlignMethod, kAlignNormCrop);
  EXPECT_EQ(d.DetOutputCount, 9);
  EXPECT_EQ(d.Preprocess, "RGB (pixel-127.5)/127.5");
}

// With six outputs there are boxes and scores but no landmarks. Embedding still succeeds by
// cropping the box, so a caller learns of the weaker alignment from the diagnostics and not from
// an error.
TEST_F(BuffaloLEngineTest, SixOutputsGiveBoxCropsAndSayTheEmbeddingIsUnreliable) {
  auto engine = Build(Pack("det_6out.onnx"));
  ASSERT_TRUE(engine);
  const imaging::Image img = Filled(1280, 960, kColour[0], kColour[1], kColour[2]);
  auto faces = engine->DetectFacesInImage(img);
  ASSERT_OK(faces);
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_EQ((*faces)[0].Rect, (Box{128, 112, 224, 240}));
  EXPECT_FALSE((*faces)[0].HasKeypoints);
  EmbedDiagnostics d;
  // A cast to a reference throws if the engine lacks the interface, where the pointer form would
  // give null.
  auto emb = dynamic_cast<BuffaloLDiag&>(*engine).EmbedFaceDiag(img, (*faces)[0], d);
  ASSERT_OK(emb);
  EXPECT_FALSE(d.UsedLandmarkAlign);
  EXPECT_FALSE(d.HasKeypoints);
  EXPECT_EQ(d.AlignMethod, kAlignBoxCrop);
  EXPECT_EQ(d.DetOutputCount, 6);
  EXPECT_NEAR(d.NormalizedL2Norm, 1.0, 1e-5);
  EXPECT_EQ(d.FirstDims.size(), 8u);
  // The box crop has the same single colour as an aligned one, so the same vector is expected.
  // FirstDims holds just its first 8 elements.
  const std::vector<float> want = Expected(kColour);
  for (int j = 0; j < 8; ++j) EXPECT_NEAR(d.FirstDims[j], want[j], 1e-4);
  const std::string json = base::Marshal(ToJSON(d));
  EXPECT_NE(json.find("\"usedLandmarkAlign\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"detOutputCount\":6"), std::string::npos) << json;
}

TEST_F(BuffaloLEngineTest, ScoreShapesAndTypes) {
  const imaging::Image img = Filled(1280, 960, 1, 2, 3);
  auto rank3 = Build(Pack("det_shape3.onnx"));
  ASSERT_TRUE(rank3);
  auto found = rank3->DetectFacesInImage(img);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Rect, (Box{128, 112, 224, 240}));
  // Stride 8's scores as float64: that stride is skipped, and with it the one face.
  auto f64 = Build(Pack("det_f64.onnx"));
  ASSERT_TRUE(f64);
  auto none = f64->DetectFacesInImage(img);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // A 1000 x 1 photo leaves no input to run: nothing, and no error.
  auto flat = rank3->DetectFacesInImage(Filled(1000, 1, 9, 9, 9));
  ASSERT_OK(flat);
  EXPECT_TRUE(flat->empty());
}

TEST_F(BuffaloLEngineTest, ZeroDetectorSizeAndScaleTakeTheDefaults) {
  // With a detector scale of 0 the input would be infinite and the outputs not a number;
  // with a size of 0 no grid would match the outputs: the face shows only with 640 and 128.
  auto engine = Build(Pack("det_10g.onnx", "w600k_data.onnx", [](base::OrderedJson& m) {
    m["detInputSize"] = 0;
    m["detStd"] = 0;
    m["recInput"] = "";
  }));
  ASSERT_TRUE(engine);
  const imaging::Image img = Filled(1280, 960, kColour[0], kColour[1], kColour[2]);
  auto faces = engine->DetectFacesInImage(img);
  ASSERT_OK(faces);
  ASSERT_EQ(faces->size(), 1u);
  EmbedDiagnostics d;
  ASSERT_OK(dynamic_cast<BuffaloLDiag&>(*engine).EmbedFaceDiag(img, (*faces)[0], d));
  // The model's own input name is bound, not the "input.1" of the sample manifest.
  EXPECT_EQ(d.RecInput, "data");
  EXPECT_EQ(d.RecOutput, "fc1");
}

// The sample manifest names "input.1" and "fc1", which this recogniser doesn't have. The build
// must still succeed, with the names taken from the model.
TEST_F(BuffaloLEngineTest, NamesOutsideTheCandidatesBindTheModelsFirst) {
  auto engine = Build(Pack("det_10g.onnx", "face_embedding_other.onnx"));
  ASSERT_TRUE(engine);
  EmbedDiagnostics d;
  face::FaceDetection whole;
  // A hand-made box over the whole image replaces a detection, since the test is about the bound
  // names and not the face.
  whole.Rect = {0, 0, 112, 112};
  auto emb = dynamic_cast<BuffaloLDiag&>(*engine).EmbedFaceDiag(Filled(112, 112, 9, 9, 9), whole, d);
  ASSERT_OK(emb);
  EXPECT_EQ(d.RecInput, "pixels");
  EXPECT_EQ(d.RecOutput, "vec");
}

TEST_F(BuffaloLEngineTest, BuildErrors) {
  // Not ready: the check's issues joined, with the error's identity.
  std::ofstream(dir_ / "manifest.json") << facepack::SampleManifestJSON();
  auto unready = newBuffaloLEngine(testutil::RealRuntime(), dir_.path());
  ASSERT_FALSE(unready);
  EXPECT_TRUE(unready.error().Is(kErrBuffaloLNotValidated));
  EXPECT_EQ(unready.error().message(),
            "facerec: Buffalo_L pack not validated: Missing or empty: det_10g.onnx; Missing or empty: w600k_r50.onnx");

  auto five = newBuffaloLEngine(testutil::RealRuntime(), Pack("det_5out.onnx"));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message(), "buffalo_l det: expected >=6 outputs, got 5");

  const std::string pack = Pack();
  // The text isn't empty, so the pack check accepts the file and the failure comes from loading
  // it. Pack has just restored a good detector, which leaves the recogniser as the one fault.
  std::ofstream(dir_ / "w600k_r50.onnx") << "not a model";
  auto brokenRec = newBuffaloLEngine(testutil::RealRuntime(), pack);
  ASSERT_FALSE(brokenRec);
  EXPECT_EQ(brokenRec.error().message().rfind("buffalo_l rec: ", 0), 0u) << brokenRec.error().message();

  // Both models are now broken, and the error names the detector: it is opened first.
  std::ofstream(dir_ / "det_10g.onnx") << "not a model";
  auto brokenDet = newBuffaloLEngine(testutil::RealRuntime(), pack);
  ASSERT_FALSE(brokenDet);
  EXPECT_EQ(brokenDet.error().message().rfind("buffalo_l det io: ", 0), 0u) << brokenDet.error().message();

  testutil::TempDir cfg("cfg");
  clipmodel::Runtime none(clipmodel::RuntimeOptions{.configDir = cfg.path(), .block = {}});
  // Pack writes good models again, so the runtime without a library is the one thing left to fail.
  auto noRuntime = newBuffaloLEngine(none, Pack());
  ASSERT_FALSE(noRuntime);
  EXPECT_EQ(noRuntime.error().message(), "clipmodel: embedded libonnxruntime.so.1 unavailable on this platform");
}

TEST_F(BuffaloLEngineTest, WorkersEmbedSideBySideWithADetection) {
  auto engine = Build(Pack());
  ASSERT_TRUE(engine);
  const imaging::Image img = Filled(1280, 960, kColour[0], kColour[1], kColour[2]);
  auto faces = engine->DetectFacesInImage(img);
  ASSERT_OK(faces);
  ASSERT_EQ(faces->size(), 1u);
  const std::vector<float> want = Expected(kColour);
  std::vector<std::thread> workers;
  // The threads count successes instead of asserting, because an ASSERT inside a lambda would
  // leave that lambda and not the test. The counter is atomic as all five threads raise it.
  std::atomic<int> good{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto emb = engine->EmbedFace(img, (*faces)[0]);
        if (emb && emb->size() == 512 && std::fabs((*emb)[7] - want[7]) < 1e-4) ++good;
      }
    });
  }
  workers.emplace_back([&] {
    auto again = engine->DetectFacesInImage(img);
    if (again && again->size() == 1) ++good;
  });
  // Joining comes before the count is read and before the engine and the image, which the threads
  // use by reference, go out of scope.
  for (auto& t : workers) t.join();
  // Four workers with five embeddings each, plus one detection: 4 * 5 + 1.
  EXPECT_EQ(good.load(), 21);
}

// A second Close must succeed as well. Afterwards both detection and embedding return an error
// that callers can recognise by identity.
TEST_F(BuffaloLEngineTest, CloseTwiceAndThenNoEngine) {
  auto engine = Build(Pack());
  ASSERT_TRUE(engine);
  ASSERT_OK(engine->Close());
  ASSERT_OK(engine->Close());
  auto faces = engine->DetectFacesInImage(Filled(64, 64, 1, 1, 1));
  ASSERT_FALSE(faces);
  EXPECT_TRUE(faces.error().Is(kErrEngineUnavailable));
  face::FaceDetection whole;
  // The box lies within the image, so the error below comes from the closed engine and not from
  // bad input.
  whole.Rect = {0, 0, 10, 10};
  auto emb = engine->EmbedFace(Filled(10, 10, 1, 1, 1), whole);
  ASSERT_FALSE(emb);
  EXPECT_TRUE(emb.error().Is(kErrEngineUnavailable));
}

}  // namespace
}  // namespace tolvo::facerec
