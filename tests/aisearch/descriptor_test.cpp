#include "aisearch/descriptor.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "testutil/tempdir.h"

namespace tolvo::aisearch {
namespace {

class ActiveDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override { config::testing_only::Reset(); }
  void TearDown() override { config::testing_only::Reset(); }

  // Loads a settings file whose activeAISearchFamily holds family.
  void loadFamily(const std::string& family) {
    base::OrderedJson j;
    j["basePath"] = "";
    j["activeAISearchFamily"] = family;
    testutil::WriteAll(dir_ / config::kSettingsFileName, base::MarshalIndent(j));
    ASSERT_TRUE(config::Init(dir_.path()));
  }
  testutil::TempDir dir_;
};

TEST_F(ActiveDescriptorTest, OnlyTheExactSigLIP2NameSelectsSigLIP2) {
  struct Case {
    std::string setting;
    std::string family;
    std::string modelID;
  };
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
    config::testing_only::Reset();
    loadFamily(c.setting);
    EXPECT_EQ(ActiveFamily(), c.family);
    EXPECT_EQ(ActiveDescriptor().Family, c.family);
    EXPECT_EQ(ActiveModelID(), c.modelID);
  }
}

TEST_F(ActiveDescriptorTest, FollowsTheSettingWhenItChanges) {
  ASSERT_TRUE(config::Init(dir_.path()));
  EXPECT_EQ(ActiveDescriptor().EmbeddingDim, 512);
  ASSERT_TRUE(config::SetActiveAISearchFamily("siglip2"));
  EXPECT_EQ(ActiveDescriptor().EmbeddingDim, 1024);
}

TEST(DescriptorTest, AnyOtherFamilyIsCLIPAndJSONForm) {
  EXPECT_EQ(DescriptorForFamily("whatever").ModelID, "clip-vit-b32-quantized-v1");
  EXPECT_EQ(base::Marshal(ToJSON(DescriptorForFamily("clip"))),
            R"j({"family":"clip","modelId":"clip-vit-b32-quantized-v1","displayName":"CLIP ViT-B/32 (quantized)",)j"
            R"j("embeddingDim":512,"defaultMinScore":0.23,"builtIn":true})j");
  EXPECT_EQ(base::Marshal(ToJSON(DescriptorForFamily("siglip2"))),
            R"j({"family":"siglip2","modelId":"siglip2-large-patch16-256","displayName":"SigLIP2 Large Patch16 256",)j"
            R"j("embeddingDim":1024,"defaultMinScore":0.08,"builtIn":false})j");
}

}  // namespace
}  // namespace tolvo::aisearch
