/*
 * Checks how the configured family name is turned into a model descriptor, through the settings
 * and by direct lookup. The fixture writes a settings file by hand and loads it, so that odd names
 * arrive as they would from disk. An unknown name has to give CLIP rather than an error.
 */
#include "aisearch/descriptor.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "testutil/tempdir.h"

namespace tolvo::aisearch {
namespace {

class ActiveDescriptorTest : public ::testing::Test {
 protected:
  // Loads a settings file whose activeAISearchFamily holds family.
  std::unique_ptr<config::Settings> loadFamily(const std::string& family) {
    base::OrderedJson j;
    j["basePath"] = "";
    j["activeAISearchFamily"] = family;
    // Written before the Settings object is made, since that object loads the file.
    testutil::WriteAll(dir_ / config::kSettingsFileName, base::MarshalIndent(j));
    auto settings = std::make_unique<config::Settings>(dir_.path());
    // EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(settings->loadStatus());
    return settings;
  }
  testutil::TempDir dir_;
};

TEST_F(ActiveDescriptorTest, OnlyTheExactSigLIP2NameSelectsSigLIP2) {
  struct Case {
    std::string setting;
    std::string family;
    std::string modelID;
  };
  // Wrong case, a trailing blank and a byte that is not valid UTF-8 each count as another name.
  const Case cases[] = {
      {"siglip2", "siglip2", "siglip2-large-patch16-256"},
      {"", "clip", "clip-vit-b32-quantized-v1"},
      {"SigLIP2", "clip", "clip-vit-b32-quantized-v1"},
      {"siglip2 ", "clip", "clip-vit-b32-quantized-v1"},
      {"buffalo_l", "clip", "clip-vit-b32-quantized-v1"},
      {"\xff garbage", "clip", "clip-vit-b32-quantized-v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto settings = loadFamily(c.setting);
    EXPECT_EQ(ActiveFamily(*settings), c.family);
    EXPECT_EQ(ActiveDescriptor(*settings).Family, c.family);
    EXPECT_EQ(ActiveModelID(*settings), c.modelID);
  }
}

// One Settings object is used throughout, so a descriptor remembered from the first call would
// still say 512.
TEST_F(ActiveDescriptorTest, FollowsTheSettingWhenItChanges) {
  config::Settings settings(dir_.path());
  ASSERT_TRUE(settings.loadStatus());
  EXPECT_EQ(ActiveDescriptor(settings).EmbeddingDim, 512);
  ASSERT_TRUE(settings.SetActiveAISearchFamily("siglip2"));
  EXPECT_EQ(ActiveDescriptor(settings).EmbeddingDim, 1024);
}

TEST(DescriptorTest, AnyOtherFamilyIsCLIPAndJSONForm) {
  EXPECT_EQ(DescriptorForFamily("whatever").ModelID, "clip-vit-b32-quantized-v1");
  // Compares the whole text, which fixes the key names and their order as well as the values.
  EXPECT_EQ(base::Marshal(ToJSON(DescriptorForFamily("clip"))),
            R"j({"family":"clip","modelId":"clip-vit-b32-quantized-v1","displayName":"CLIP ViT-B/32 (quantized)",)j"
            R"j("embeddingDim":512,"defaultMinScore":0.23,"builtIn":true})j");
  EXPECT_EQ(base::Marshal(ToJSON(DescriptorForFamily("siglip2"))),
            R"j({"family":"siglip2","modelId":"siglip2-large-patch16-256","displayName":"SigLIP2 Large Patch16 256",)j"
            R"j("embeddingDim":1024,"defaultMinScore":0.08,"builtIn":false})j");
}

}  // namespace
}  // namespace tolvo::aisearch
