// The active engine through real ONNX Runtime sessions: the built-in CLIP model on the
// build's CLIP test assets and SigLIP2 on the build's tiny pack (testutil/siglip2_pack.h),
// whose outputs are known in closed form.
#include "aisearch/active.h"

#include <sentencepiece_processor.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "aisearch/siglip2.h"
#include "clipmodel/carried.h"
#include "clipmodel/clip.h"
#include "clipmodel/clip_assets.h"
#include "config/config.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "testutil/siglip2_pack.h"
#include "testutil/tempdir.h"

// The runtime keeps a few bytes of its own until exit; only that library is excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace tolvo::aisearch {
namespace {

// The runtime written once for the whole test program.
clipmodel::Runtime& SharedRuntime() {
  // Both are built at the first call and destroyed in reverse order, so the runtime goes before
  // the folder it was given.
  static testutil::TempDir dir("aisearch-runtime");
  static clipmodel::Runtime rt(clipmodel::RuntimeOptions{.configDir = dir.path(), .block = clipmodel::CarriedRuntime()});
  return rt;
}

// Euclidean length, summed in double so that rounding over up to 1024 floats stays far below the
// tests' 1e-5 tolerance.
double Norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

// Takes a copy because Normalize works in place.
std::vector<float> Unit(std::vector<float> v) {
  clipmodel::Normalize(v);
  return v;
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want) {
  // A size mismatch returns here, before the loop could read past the shorter vector. A fatal
  // assertion leaves only this helper; the calling test is marked failed but runs on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
}

// Gives each test its own folder, settings, CLIP model and engines, so that no chosen family or
// cached engine carries over. Only the runtime is shared between tests.
class ActiveEnginesTest : public ::testing::Test {
 protected:
  ActiveEnginesTest()
      : settings_(std::make_unique<config::Settings>(dir_.path())),
        clip_(std::make_unique<clipmodel::CLIPModel>(SharedRuntime(), clipmodel::CarriedCLIP())),
        engines_(std::make_unique<ActiveEngines>(*settings_, SharedRuntime(), *clip_)) {}

  // A ready pack in the test folder, chosen in the settings with the family siglip2.
  void UseSigLIP2Pack(bool withPad = true) {
    // The pack is written before the settings name it. A second call rewrites the same folder, so
    // an engine loaded earlier has to be dropped by the test itself.
    testutil::MakeSigLIP2Pack(dir_ / "pack", withPad);
    ASSERT_TRUE(settings_->SetSigLIP2PackDir(dir_ / "pack"));
    ASSERT_TRUE(settings_->SetActiveAISearchFamily("siglip2"));
  }

  // Writes a picture of one opaque colour. The file name is fixed, so a second call in the same
  // test replaces the first picture.
  std::string SolidPNG(int w, int h, std::array<uint8_t, 3> rgb) {
    imaging::Image img(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = img.at(x, y);
        p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
      }
    }
    const std::string path = dir_ / "solid.png";
    testutil::WriteAll(path, *imaging::EncodePNG(img));
    return path;
  }

  // The order of the members matters: each is built from those above it, and destruction runs
  // backwards, so the engines go first and the folder last.
  testutil::TempDir dir_;
  std::unique_ptr<config::Settings> settings_;
  std::unique_ptr<clipmodel::CLIPModel> clip_;
  std::unique_ptr<ActiveEngines> engines_;
};

TEST_F(ActiveEnginesTest, ConfiguredFamilyPicksTheEngine) {
  // The pack is made up front so that the "siglip2" case can really load; the other cases ignore
  // it.
  testutil::MakeSigLIP2Pack(dir_ / "pack");
  ASSERT_TRUE(settings_->SetSigLIP2PackDir(dir_ / "pack"));
  struct Case {
    const char* configured;
    const char* family;
    int64_t dim;
  };
  // The SigLIP2 case sits between CLIP ones, so the loop covers a change in both directions. The
  // dimension, 512 or 1024, shows which model really answered.
  const Case cases[] = {
      {"", "clip", 512}, {"SigLIP2", "clip", 512}, {"other", "clip", 512}, {"siglip2", "siglip2", 1024},
      {"clip", "clip", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    ASSERT_TRUE(settings_->SetActiveAISearchFamily(c.configured));
    // Asked before ActiveEngine, so the descriptor has to follow the setting without the new
    // engine being built.
    EXPECT_EQ(engines_->activeDescriptor().Family, c.family);
    // A family changed in the settings alone is noticed at the next call.
    auto eng = engines_->ActiveEngine();
    ASSERT_TRUE(eng) << eng.error().message();
    EXPECT_TRUE(engines_->ActiveEngineLoaded());
    EXPECT_EQ((*eng)->Descriptor().Family, c.family);
    auto vec = engines_->EmbedQuery("a photo of a cat");
    ASSERT_TRUE(vec) << vec.error().message();
    EXPECT_EQ(static_cast<int64_t>(vec->size()), c.dim);
  }
}

TEST_F(ActiveEnginesTest, RefusedSwitchLeavesTheSettingsFileAlone) {
  ASSERT_TRUE(settings_->SetActiveAISearchFamily("clip"));
  const std::string before = testutil::ReadAll(dir_ / config::kSettingsFileName);
  // Builds an engine first; without one in the cache, the last check of this test would have
  // nothing to protect.
  auto eng = engines_->ActiveEngine();
  ASSERT_TRUE(eng);
  // SwitchFamily wants the exact name. An empty or differently spelled family in the settings
  // falls back to CLIP, but as an argument here it is an error.
  for (const char* name : {"SigLIP2", "CLIP", "Clip", "", "siglip", " clip"}) {
    auto st = engines_->SwitchFamily(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "aisearch: unknown model family");
  }
  EXPECT_EQ(testutil::ReadAll(dir_ / config::kSettingsFileName), before);
  EXPECT_TRUE(engines_->ActiveEngineLoaded());  // the cache is untouched too
}

TEST_F(ActiveEnginesTest, SwitchToTheSameFamilyStillRebuilds) {
  auto first = engines_->ActiveEngine();
  ASSERT_TRUE(first);
  auto again = engines_->ActiveEngine();
  ASSERT_TRUE(again);
  // Without a switch in between, both calls return the same object.
  EXPECT_EQ(first->get(), again->get());
  ASSERT_TRUE(engines_->SwitchFamily("clip"));
  EXPECT_FALSE(engines_->ActiveEngineLoaded());
  EXPECT_EQ(settings_->GetActiveAISearchFamily(), "clip");
  auto rebuilt = engines_->ActiveEngine();
  ASSERT_TRUE(rebuilt);
  // The variable first still holds the old engine, so its address cannot be reused and differing
  // pointers do prove a rebuild.
  EXPECT_NE(first->get(), rebuilt->get());
}

TEST_F(ActiveEnginesTest, SigLIP2WithoutPackFolderCachesNothing) {
  ASSERT_TRUE(engines_->SwitchFamily("siglip2"));
  // The second round shows that a failed build leaves nothing behind that would change the next
  // answer.
  for (int i = 0; i < 2; ++i) {
    auto eng = engines_->ActiveEngine();
    ASSERT_FALSE(eng);
    EXPECT_EQ(eng.error().message(), "aisearch: SigLIP2 pack not validated: No SigLIP2 model folder chosen yet.");
    EXPECT_FALSE(engines_->ActiveEngineLoaded());
  }
  auto q = engines_->EmbedQuery("cat");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "aisearch: SigLIP2 pack not validated: No SigLIP2 model folder chosen yet.");

  // Issues joined by "; " in the check's order.
  testutil::MakeSigLIP2Pack(dir_ / "pack");
  // Spoils two files of a complete pack, so that several issues are reported together and their
  // order can be seen.
  testutil::WriteAll(dir_ / "pack/text.onnx", "");
  testutil::WriteAll(dir_ / "pack/manifest.json", R"({"family": "siglip2"})");
  ASSERT_TRUE(settings_->SetSigLIP2PackDir(dir_ / "pack"));
  auto eng = engines_->ActiveEngine();
  ASSERT_FALSE(eng);
  // rfind with position 0 can match only at the start, so this is a prefix test; the issues after
  // the manifest id are left open.
  EXPECT_EQ(eng.error().message().rfind("aisearch: SigLIP2 pack not validated: Missing or empty: text.onnx; "
                                        "manifest: \"id\" must be \"siglip2-large-patch16-256\"; ",
                                        0),
            0u)
      << eng.error().message();
}

TEST_F(ActiveEnginesTest, SigLIP2TextVectorsAreTheModelsForTheIdsAtUnitLength) {
  for (bool withPad : {true, false}) {
    SCOPED_TRACE(withPad);
    UseSigLIP2Pack(withPad);
    // On the second pass the settings name the same folder and family as before, so the engine is
    // dropped by hand to get the rewritten pack loaded.
    engines_->InvalidateActiveEngine();
    auto tok = SigLIP2Tokenizer::Load(dir_ / "pack/tokenizer.model");
    ASSERT_TRUE(tok);
    // The empty text becomes 64 pad ids: 3 for the tokenizer with a pad id, 0 for the one without.
    for (const std::string& text : std::vector<std::string>{"a photo of a cat", "", std::string(300, 'a')}) {
      auto vec = engines_->EmbedQuery(text);
      ASSERT_TRUE(vec) << vec.error().message();
      EXPECT_NEAR(Norm(*vec), 1.0, 1e-5);
      // The expected vector is computed from the ids of a separately loaded tokenizer, so a wrong
      // id or a wrong pad shows up as a different vector.
      ExpectNear(*vec, Unit(testutil::SigLIP2TextOutput(tok->tokenize(text))));
    }
  }
}

TEST_F(ActiveEnginesTest, SigLIP2ImageVectorsAreTheModelsForTheSquashedPicture) {
  UseSigLIP2Pack();
  const std::array<uint8_t, 3> rgb{255, 51, 0};
  std::vector<double> means;
  // The same mapping as in the pre-processing: 255 gives 1, 51 gives -0.6 and 0 gives -1. In a
  // picture of one colour, scaling changes no pixel, so these are the channel means whatever the
  // picture's size.
  for (uint8_t v : rgb) means.push_back((double(v) / 255.0 - 0.5) * 2.0);
  auto vec = engines_->EncodeImage(SolidPNG(300, 120, rgb));
  ASSERT_TRUE(vec) << vec.error().message();
  EXPECT_NEAR(Norm(*vec), 1.0, 1e-5);
  ExpectNear(*vec, Unit(testutil::SigLIP2ImageOutput(means)));

  auto missing = engines_->EncodeImage(dir_ / "none.jpg");
  ASSERT_FALSE(missing);
}

TEST_F(ActiveEnginesTest, SmokeTests) {
  // A null engine has to come back as an error, not as a crash.
  EXPECT_EQ(SmokeTest(nullptr).error().message(), "aisearch: engine unavailable");

  // Claims the SigLIP2 descriptor, with 1024 dimensions, but returns 512 text values and no image
  // values. Both are wrong, so the message also shows that the text is checked first.
  class ShortEngine final : public Engine {
   public:
    base::Status Close() override { return {}; }
    aisearch::Descriptor Descriptor() const override { return SigLIP2Descriptor(); }
    base::Result<std::vector<float>> EmbedText(std::string_view) override { return std::vector<float>(512, 1); }
    base::Result<std::vector<float>> EncodeImage(const std::string&) override { return std::vector<float>{}; }
  } shortEngine;
  EXPECT_EQ(SmokeTest(&shortEngine).error().message(), "aisearch: smoke test text dim mismatch");

  // Nothing is chosen in fresh settings. The steps below go on to a folder that does not exist and
  // then to a ready pack.
  auto smoke = engines_->RunSigLIP2SmokeTest();
  EXPECT_FALSE(smoke.passed);
  EXPECT_EQ(smoke.message, "No SigLIP2 folder chosen");

  ASSERT_TRUE(settings_->SetSigLIP2PackDir(dir_ / "missing"));
  smoke = engines_->RunSigLIP2SmokeTest();
  EXPECT_FALSE(smoke.passed);
  EXPECT_EQ(smoke.message, "The chosen folder does not exist.");

  UseSigLIP2Pack();
  // Sets the active family back to CLIP, to show that the SigLIP2 test runs on the chosen pack
  // whatever family is active.
  ASSERT_TRUE(settings_->SetActiveAISearchFamily("clip"));
  smoke = engines_->RunSigLIP2SmokeTest();
  EXPECT_TRUE(smoke.passed) << smoke.message;
  EXPECT_EQ(smoke.message, "");
  EXPECT_FALSE(engines_->ActiveEngineLoaded());  // the test's engine is its own
  auto clip = engines_->ActiveEngine();
  ASSERT_TRUE(clip);
  EXPECT_TRUE(SmokeTest(clip->get()));
}

TEST_F(ActiveEnginesTest, EngineClosedBySwitchOnAnotherThreadRefusesWork) {
  UseSigLIP2Pack();
  const std::string picture = SolidPNG(64, 64, {10, 20, 30});
  auto held = engines_->ActiveEngine();
  ASSERT_TRUE(held);
  // The engine works before the switch, so the refusals below can only come from its being closed.
  ASSERT_TRUE((*held)->EncodeImage(picture));
  std::thread switcher([&] { EXPECT_TRUE(engines_->SwitchFamily("clip")); });
  // Joined before the next call, so the switch is complete and the outcome does not depend on
  // timing.
  switcher.join();
  auto image = (*held)->EncodeImage(picture);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "siglip2: engine closed");
  auto text = (*held)->EmbedText("cat");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "siglip2: engine closed");
  // The switch's new engine serves.
  auto now = engines_->ActiveEngine();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->Descriptor().Family, "clip");
}

TEST_F(ActiveEnginesTest, ConcurrentCallersShareOneBuild) {
  UseSigLIP2Pack();
  const std::string picture = SolidPNG(64, 64, {200, 100, 0});
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so they write without a lock and the
  // vector never reallocates.
  std::vector<Engine*> seen(4, nullptr);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto eng = engines_->ActiveEngine();
      if (!eng) return;
      seen[i] = eng->get();
      // All threads run pictures through the one engine at the same time.
      for (int k = 0; k < 3; ++k) EXPECT_TRUE((*eng)->EncodeImage(picture));
    });
  }
  for (auto& t : threads) t.join();
  for (Engine* e : seen) EXPECT_EQ(e, seen[0]);
  // If every build failed, all slots would be null and the comparison above would still hold; this
  // check catches that.
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace tolvo::aisearch
