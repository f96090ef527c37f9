// The default face model through the real carried runtime, on the tiny MobileFaceNet-shaped
// models of the face_models fixture: fc1 = the per-channel means of the input times a fixed
// 3 x 128 matrix.
#include "face/model.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "face/crop.h"
#include "testutil/face_models.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::face {
namespace {

namespace fs = std::filesystem;

// The weight from input channel i to output j, which must agree with the matrix inside the fixture
// models. Values run from -1 to 1 in steps of 1/8: W(1, 10) is (30 % 17 - 8) / 8 = 5/8 = 0.625,
// and W(i, 0) is -1 for every channel.
float W(int i, int j) { return static_cast<float>((j * (i + 2)) % 17 - 8) / 8.0f; }

// A folder holding `model` of the fixture as face_embedding.onnx.
std::string FolderWith(const testutil::TempDir& dir, const std::string& model) {
  // copy_file throws when the target already exists, so a test that swaps the model has to remove
  // the old file first.
  fs::copy_file(testutil::FaceModel(model), dir / "face_embedding.onnx");
  return dir.path();
}

// Makes an image of one opaque colour, with four bytes per pixel in the order red, green, blue,
// alpha.
imaging::Image Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  imaging::Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = 255;
  }
  return img;
}

TEST(DefaultModel, ModelFileExistsOnlyForANonEmptyRegularFile) {
  testutil::TempDir dir;
  EXPECT_FALSE(ModelFileExists(dir.path()));
  { std::ofstream(dir / "face_embedding.onnx"); }
  // A file of zero bytes counts as absent, so an empty leftover is not taken for a model.
  EXPECT_FALSE(ModelFileExists(dir.path()));
  fs::remove(dir / "face_embedding.onnx");
  fs::create_directory(dir / "face_embedding.onnx");
  EXPECT_FALSE(ModelFileExists(dir.path()));
  fs::remove(dir / "face_embedding.onnx");
  { std::ofstream(dir / "face_embedding.onnx") << "x"; }
  // One byte is enough, because this check looks at the kind and size of the file. Whether the
  // content is a model shows only on loading.
  EXPECT_TRUE(ModelFileExists(dir.path()));
  EXPECT_EQ(ModelPath(dir.path()), dir / "face_embedding.onnx");
}

TEST(DefaultModel, TwoThreadsLoadTheModelOnce) {
  testutil::TempDir dir;
  const std::string folder = FolderWith(dir, "face_embedding.onnx");
  DefaultModel model(testutil::RealRuntime());
  EXPECT_FALSE(model.IsModelReady());
  // Embedding before loading gives an error, even for an input of the right size, and does not
  // start a load by itself.
  auto before = model.EmbedFace(std::vector<float>(kCropTensorSize));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "face model not loaded");

  // Each thread writes its own status, and both are read after the joins, so the test itself adds
  // no race. Whichever thread comes second must find the finished session and also report success.
  base::Status a, b;
  std::thread t1([&] { a = model.EnsureModel(folder); });
  std::thread t2([&] { b = model.EnsureModel(folder); });
  t1.join();
  t2.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_TRUE(model.IsModelReady());
  EXPECT_EQ(model.sessionsOpened(), 1);
  // Loaded once for the process: the file no longer matters.
  fs::remove(folder + "/face_embedding.onnx");
  ASSERT_OK(model.EnsureModel(folder));
  EXPECT_EQ(model.sessionsOpened(), 1);
}

TEST(DefaultModel, EmbedsACropThroughTheRealRuntime) {
  testutil::TempDir dir;
  DefaultModel model(testutil::RealRuntime());
  ASSERT_OK(model.EnsureModel(FolderWith(dir, "face_embedding.onnx")));
  // The bytes become value / 127.5 - 1, so this colour gives the channel values 1, -0.6 and -1.
  const uint8_t rgb[3] = {255, 51, 0};
  // With a single colour, every pixel of the crop is the same. The channel means are then known
  // whatever the crop's exact position and scale.
  const std::vector<float> input = CropFace(Filled(300, 200, rgb[0], rgb[1], rgb[2]), {20, 20}, {140, 140});
  auto emb = model.EmbedFace(input);
  ASSERT_OK(emb);
  ASSERT_EQ(emb->size(), 128u);
  for (int j = 0; j < 128; ++j) {
    float want = 0;
    // For j = 0 all three weights are -1, so the expected value is -(1 - 0.6 - 1) = 0.6.
    for (int i = 0; i < 3; ++i) want += (rgb[i] / 127.5f - 1) * W(i, j);
    EXPECT_NEAR((*emb)[j], want, 1e-4) << j;  // raw, not normalised (pooling sums 12,544 values)
  }
}

// The first two models use tensor names that the loader knows. The third uses names on neither
// list, so the loader falls back to the model's first input and output.
TEST(DefaultModel, TensorNamesComeFromTheCandidateListsElseTheFirst) {
  const struct {
    const char* file;
    const char* input;
    const char* output;
  } cases[] = {
      {"face_embedding.onnx", "input.1", "fc1"},
      {"face_embedding_516.onnx", "data", "516"},
      {"face_embedding_other.onnx", "pixels", "vec"},
  };
  DefaultModel model(testutil::RealRuntime());
  for (const auto& c : cases) {
    auto s = model.loadModelONNX(testutil::FaceModel(c.file));
    ASSERT_OK(s);
    EXPECT_EQ((*s)->inputName(), c.input) << c.file;
    EXPECT_EQ((*s)->outputName(), c.output) << c.file;
    auto emb = (*s)->EmbedFace(std::vector<float>(kCropTensorSize, 0.5f));
    ASSERT_OK(emb);
    EXPECT_EQ(emb->size(), 128u);
  }
  // This model loads without error; its output type is refused only when an embedding is asked
  // for.
  auto f64 = model.loadModelONNX(testutil::FaceModel("face_embedding_f64.onnx"));
  ASSERT_OK(f64);
  auto wrong = (*f64)->EmbedFace(std::vector<float>(kCropTensorSize));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unexpected output type");
}

TEST(DefaultModel, AFileThatIsNoModelFailsWithIoInfo) {
  testutil::TempDir dir;
  { std::ofstream(dir / "face_embedding.onnx") << "not a model"; }
  DefaultModel model(testutil::RealRuntime());
  auto st = model.EnsureModel(dir.path());
  ASSERT_FALSE(st);
  // Only the start of the message is compared, since the text after it comes from the runtime.
  EXPECT_EQ(st.error().message().rfind("load face model: face model io info: ", 0), 0u) << st.error().message();
  EXPECT_FALSE(model.IsModelReady());
  // Not kept: the right file loads on the next call.
  fs::remove(dir / "face_embedding.onnx");
  FolderWith(dir, "face_embedding.onnx");
  ASSERT_OK(model.EnsureModel(dir.path()));
}

// The runtime is given an empty block and a fresh config folder, so it has no library to load. The
// model file itself is good, which leaves the runtime step as the source of the error.
TEST(DefaultModel, AFailedRuntimeStepStaysTheLoadersAnswer) {
  testutil::TempDir cfg;
  testutil::TempDir dir;
  clipmodel::Runtime none(clipmodel::RuntimeOptions{.configDir = cfg.path(), .block = {}});
  DefaultModel model(none);
  const std::string folder = FolderWith(dir, "face_embedding.onnx");
  // The second call must give the same full message again, not success or a different error.
  for (int i = 0; i < 2; ++i) {
    auto st = model.EnsureModel(folder);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "load face model: face: ensure libonnxruntime.so.1: "
              "clipmodel: embedded libonnxruntime.so.1 unavailable on this platform");
  }
}

}  // namespace
}  // namespace tolvo::face
