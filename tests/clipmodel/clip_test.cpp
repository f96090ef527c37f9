// The built-in CLIP model through real ONNX Runtime sessions on the test models of
// scripts/make-clip-fixture.py, whose outputs are known in closed form: the image model gives
// the channel means times W[c][k] = ((7c + 5k) mod 9) - 4, the text model the sum of the rows
// T[id][k] = ((31 id + 17k) mod 13) - 6.
#include "clipmodel/clip.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "clipmodel/carried.h"
#include "clipmodel/clip_assets.h"
#include "clipmodel/tokenizer.h"
#include "imaging/codec.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

// The runtime keeps a few bytes of its own until exit; only that library is excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace tolvo::clipmodel {
namespace {

namespace fs = std::filesystem;

// Per-channel mean and deviation in the order red, green, blue, for values already scaled to 0..1.
constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of the helper.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the image model gives for an image of one colour.
std::vector<float> SolidImageEmbedding(std::array<int, 3> rgb) {
  std::vector<float> out(512, 0.0f);
  for (int k = 0; k < 512; ++k) {
    // Summed in double so that the reference adds next to no rounding error of its own.
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
      // Every pixel has the same value, so the channel mean is that value whatever the image's
      // size. Red 200 gives (0.7843 - 0.4815) / 0.2686, about 1.127.
      const float m = (float(rgb[c]) / 255.0f - kMean[c]) / kStd[c];
      // For c = 1 and k = 2 the weight is (7 + 10) mod 9 - 4 = 4.
      sum += double(m) * (((7 * c + 5 * k) % 9) - 4);
    }
    out[k] = float(sum);
  }
  return out;
}

// What the text model gives for the ids.
std::vector<float> TextEmbedding(const std::vector<int64_t>& ids) {
  std::vector<float> out(512, 0.0f);
  for (int64_t id : ids) {
    // Id 2 at k = 3 adds (62 + 51) mod 13 - 6 = 3. The terms are small whole numbers, so these
    // float sums are exact for prompts of ordinary length.
    for (int k = 0; k < 512; ++k) out[k] += float(((31 * id + 17 * k) % 13) - 6);
  }
  return out;
}

// Equal within tol relative to each wanted value (the model sums 50176 values in float).
void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  // ASSERT leaves only this helper, not the calling test, but it keeps the loop from indexing past
  // the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  // The added 1 keeps some room where the wanted value is near zero: with tol 1e-3, a wanted 9 may
  // be off by 0.01 and a wanted 0 by 0.001.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * (1 + std::abs(want[i]))) << "at " << i;
}

// Gives each test a new directory and a Runtime that unpacks the carried library there. The tests
// build their CLIPModel objects themselves, so that two of them can share one Runtime and one
// folder.
class CLIPTest : public ::testing::Test {
 protected:
  CLIPTest() : runtime_(RuntimeOptions{.configDir = dir_.path(), .block = CarriedRuntime()}) {}

  std::string Bin() const { return dir_ / "Tolvo/bin"; }

  // Writes an opaque image of one colour and returns its path. The bytes are PNG whatever the name
  // ends in, and scaling or cropping leaves a flat colour as it is, so width and height do not
  // change the expected embedding.
  std::string SolidPNG(const std::string& name, std::array<int, 3> rgb, int w = 320, int h = 240) {
    imaging::Image img(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = img.at(x, y);
        p[0] = uint8_t(rgb[0]), p[1] = uint8_t(rgb[1]), p[2] = uint8_t(rgb[2]), p[3] = 255;
      }
    }
    auto png = imaging::EncodePNG(img);
    EXPECT_TRUE(png);
    const std::string path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path, std::ios::binary) << *png;
    return path;
  }

  // Must stay declared before runtime_, whose options take this path during construction; in
  // reverse order, the Runtime is also destroyed before the directory.
  testutil::TempDir dir_;
  Runtime runtime_;
};

TEST_F(CLIPTest, ExtractionWritesBothModelsBesideTheRuntime) {
  CLIPModel clip(runtime_, CarriedCLIP());
  EXPECT_TRUE(clip.DefaultModelsEmbedded());
  EXPECT_FALSE(clip.Available());
  EXPECT_FALSE(clip.TextAvailable());
  EXPECT_EQ(clip.ModelPath(), Bin() + "/clip-vit-b32-vision.onnx");

  ASSERT_OK(clip.EnsureExtracted());
  EXPECT_TRUE(clip.Available());
  // Extracting for the image side writes its model and the runtime library but leaves the text
  // model out.
  EXPECT_FALSE(clip.TextAvailable());
  EXPECT_EQ(fs::file_size(clip.ModelPath()), CarriedCLIP().vision.size());
  EXPECT_TRUE(fs::exists(Bin() + "/libonnxruntime.so.1"));

  auto text = clip.EnsureTextExtracted();
  ASSERT_OK(text);
  EXPECT_EQ(text->textModelPath, Bin() + "/clip-vit-b32-text.onnx");
  EXPECT_EQ(text->runtimePath, Bin() + "/libonnxruntime.so.1");
  EXPECT_TRUE(clip.TextAvailable());
  EXPECT_EQ(fs::file_size(text->textModelPath), CarriedCLIP().text.size());
  EXPECT_FALSE(fs::exists(text->textModelPath + ".tmp"));
  EXPECT_FALSE(fs::exists(clip.ModelPath() + ".tmp"));
}

// A file of the carried size stays as it is; one of another size is replaced through ".tmp".
TEST_F(CLIPTest, ModelFilesAreRewrittenOnlyWhenTheirSizeDiffers) {
  fs::create_directories(Bin());
  const std::string vision = Bin() + "/clip-vit-b32-vision.onnx";
  const std::string text = Bin() + "/clip-vit-b32-text.onnx";
  // Right size but wrong bytes: the file must survive, which shows that only the size is compared
  // and not the content.
  std::ofstream(vision, std::ios::binary) << std::string(CarriedCLIP().vision.size(), 'v');
  std::ofstream(text, std::ios::binary) << "short";
  CLIPModel clip(runtime_, CarriedCLIP());
  ASSERT_OK(clip.EnsureTextExtracted());
  EXPECT_EQ(Slurp(vision), std::string(CarriedCLIP().vision.size(), 'v'));
  EXPECT_EQ(fs::file_size(text), CarriedCLIP().text.size());
  EXPECT_NE(Slurp(text).substr(0, 5), "short");
  EXPECT_FALSE(fs::exists(text + ".tmp"));
}

TEST_F(CLIPTest, EncodeGivesTheModelsOutputAsItIs) {
  CLIPModel clip(runtime_, CarriedCLIP());
  auto enc = clip.NewEncoder();
  ASSERT_OK(enc);
  EXPECT_EQ((*enc)->ModelVersion(), "clip-vit-b32-quantized-v1");
  auto vec = (*enc)->Encode(SolidPNG("solid.thumb", {200, 30, 90}));
  ASSERT_OK(vec);
  ExpectNear(*vec, SolidImageEmbedding({200, 30, 90}), 1e-3f);
  double norm = 0;
  for (float v : *vec) norm += double(v) * v;
  // norm is the sum of squares, without a root; a unit vector would give 1 here.
  EXPECT_GT(std::abs(norm - 1), 0.5);  // not normalised

  // The one encoder of the model, whoever asks.
  auto again = clip.NewEncoder();
  ASSERT_OK(again);
  EXPECT_EQ(again->get(), enc->get());

  auto missing = (*enc)->Encode(dir_ / "missing.thumb");
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(testutil::ErrorText(missing).rfind("clipmodel: open ", 0), 0u);
  // again and enc point to the same object, so closing through one closes it for both. This has to
  // come last in the test.
  ASSERT_OK((*enc)->Close());
  EXPECT_EQ(testutil::ErrorText((*enc)->Encode(SolidPNG("b.thumb", {1, 2, 3}))), "clipmodel: encoder closed");
}

TEST_F(CLIPTest, ImagesEncodedFromFourThreadsAtOnce) {
  CLIPModel clip(runtime_, CarriedCLIP());
  std::vector<std::string> paths;
  std::vector<std::vector<float>> want;
  for (int t = 0; t < 4; ++t) {
    // Each thread gets its own colour and width (300, 340, 380, 420), so a result mixed up between
    // threads would miss its expected vector.
    const std::array<int, 3> rgb{40 * t, 255 - 30 * t, 17 + t};
    paths.push_back(SolidPNG(fmt::format("t{}.png", t), rgb, 300 + 40 * t, 260));
    want.push_back(SolidImageEmbedding(rgb));
  }
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counts need neither lock nor atomics; they are
  // read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest is captured by
    // reference and outlives the threads through the joins below.
    threads.emplace_back([&, t] {
      // Asked for inside the thread, so that the creation of the shared encoder is raced as well.
      auto enc = clip.NewEncoder();
      if (!enc) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < 8; ++i) {
        auto vec = (*enc)->Encode(paths[t]);
        if (!vec || vec->size() != 512) {
          ++failures[t];
          continue;
        }
        for (int k = 0; k < 512; ++k) {
          if (std::abs((*vec)[k] - want[t][k]) > 1e-3f * (1 + std::abs(want[t][k]))) {
            ++failures[t];
            // One wrong value settles the round, so a thread counts at most 8 failures.
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(CLIPTest, EmbedTextIsTheNormalisedSumOfItsPromptsUnitVectors) {
  CLIPModel clip(runtime_, CarriedCLIP());
  auto tok = clipTokenizer::New(CarriedCLIP().vocab, CarriedCLIP().merges);
  ASSERT_OK(tok);
  // The first query is short and yields five prompts; the second has seven words and yields a
  // sixth, the query itself.
  for (const std::string query : {"cat", "the cat and the photo of it"}) {
    std::vector<float> want(512, 0.0f);
    for (const std::string& prompt : buildSearchPrompts(query)) {
      std::vector<float> one = TextEmbedding(tok->Encode(prompt));
      // Each prompt is brought to unit length before the sum, so a long prompt with a large raw
      // vector weighs no more than a short one.
      Normalize(one);
      for (int k = 0; k < 512; ++k) want[k] += one[k];
    }
    Normalize(want);
    auto got = clip.EmbedText(query);
    ASSERT_OK(got);
    // A tighter bound than for images, as the text model adds up few values and they are whole
    // numbers.
    ExpectNear(*got, want, 1e-5f);
    double norm = 0;
    for (float v : *got) norm += double(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // Case and runs of blanks do not matter.
  auto a = clip.EmbedText("The   CAT");
  auto b = clip.EmbedText("the cat");
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Exact equality is meant: both spellings must reach the model as the same tokens.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(testutil::ErrorText(clip.EmbedText(" \t ")), "clipmodel: no prompts to embed");
}

// The first failure of a creation answers every later call, even once its cause is gone.
TEST_F(CLIPTest, TheFirstFailureSticks) {
  CLIPModel clip(runtime_, CarriedCLIP());
  auto paths = clip.EnsureTextExtracted();
  ASSERT_OK(paths);
  const std::string saved = Slurp(paths->textModelPath);
  fs::remove(paths->textModelPath);
  const std::string want = "clipmodel: text model missing: stat " + paths->textModelPath + ": no such file or directory";
  EXPECT_EQ(testutil::ErrorText(clip.EmbedText("cat")), want);
  // The file is back with its old bytes, so only a remembered error can explain the same answer
  // below.
  std::ofstream(paths->textModelPath, std::ios::binary) << saved;
  EXPECT_EQ(testutil::ErrorText(clip.EmbedText("cat")), want);

  fs::remove(clip.ModelPath());
  // The image side keeps its own first failure, apart from the text error above.
  auto enc = clip.NewEncoder();
  EXPECT_EQ(testutil::ErrorText(enc).rfind("clipmodel: model missing: stat ", 0), 0u);
  ASSERT_OK(clip.EnsureExtracted());  // the extraction happened once and stays done
  EXPECT_FALSE(fs::exists(clip.ModelPath()));
  EXPECT_EQ(testutil::ErrorText(clip.NewEncoder()), testutil::ErrorText(enc));

  // Another model of the same process starts afresh.
  CLIPModel fresh(runtime_, CarriedCLIP());
  // This succeeds only if the new object extracts again and puts back the vision model deleted
  // above.
  EXPECT_OK(fresh.NewEncoder());
}

TEST_F(CLIPTest, MissingTextAssetsFailOnlyTheTextSide) {
  CLIPAssets assets = CarriedCLIP();
  assets.text = {};
  CLIPModel clip(runtime_, assets);
  // One absent model is enough for false, although the image side still works on the next line.
  EXPECT_FALSE(clip.DefaultModelsEmbedded());
  EXPECT_OK(clip.NewEncoder());
  EXPECT_EQ(testutil::ErrorText(clip.EmbedText("cat")), "clipmodel: embedded text model unavailable on this platform");

  CLIPAssets noVocab = CarriedCLIP();
  // The text model's bytes are present here, so the failure comes from the tokenizer's data alone
  // and has its own message.
  noVocab.vocab = {};
  CLIPModel other(runtime_, noVocab);
  EXPECT_EQ(testutil::ErrorText(other.EmbedText("cat")), "clipmodel: tokenizer assets unavailable on this platform");
}

TEST(Prompts, CountsAndOrder) {
  EXPECT_TRUE(buildSearchPrompts("").empty());
  // U+3000, the ideographic space, counts as a blank, so nothing is left of this query.
  EXPECT_TRUE(buildSearchPrompts(" \u3000 ").empty());
  EXPECT_EQ(buildSearchPrompts("  red car "),
            (std::vector<std::string>{"a photo of red car.", "a photo of a red car.", "a photo containing red car.",
                                      "a snapshot of red car.", "a picture of red car."}));
  // Three words give only the five templates; from four words on, the bare query follows as a
  // sixth prompt.
  EXPECT_EQ(buildSearchPrompts("one two three").size(), 5u);
  EXPECT_EQ(buildSearchPrompts("one two three four").size(), 6u);
  auto six = buildSearchPrompts("a dog on a red sofa");
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[5], "a dog on a red sofa");
  // Percent signs and braces in a query must come through literally and not act as formatting
  // marks.
  EXPECT_EQ(buildSearchPrompts("100% {x}")[0], "a photo of 100% {x}.");
}

TEST(Vectors, CosineAndNormalize) {
  struct Case {
    std::vector<float> a, b;
    float want;
  };
  // Unequal lengths, empty vectors and a zero vector all give 0 instead of a division by zero. The
  // last case is (12 + 12) / (5 * 5) = 0.96.
  for (const Case& c : std::vector<Case>{{{1, 0}, {0, 1}, 0},
                                         {{1, 2}, {1, 2, 3}, 0},
                                         {{}, {}, 0},
                                         {{0, 0}, {1, 1}, 0},
                                         {{1, 1}, {2, 2}, 1},
                                         {{1, 0}, {-3, 0}, -1},
                                         {{3, 4}, {4, 3}, 0.96f}}) {
    EXPECT_FLOAT_EQ(Cosine(c.a, c.b), c.want);
  }
  std::vector<float> v{3, 4};
  Normalize(v);
  // Normalize multiplies by the reciprocal rounded to float. The comparison is exact, so dividing
  // by 5 instead could differ in the last bit.
  EXPECT_EQ(v, (std::vector<float>{3 * float(1 / 5.0), 4 * float(1 / 5.0)}));
  std::vector<float> zero{0, 0};
  Normalize(zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace tolvo::clipmodel
