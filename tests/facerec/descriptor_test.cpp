/*
 * Checks how the stored face family setting is turned into a model descriptor. A setting goes from
 * the file or a setter into Settings, and ActiveFamily, ActiveDescriptor and ActiveModelID read it
 * from there. These fall back to MobileFaceNet for a name they don't know, whereas
 * DescriptorForFamily returns nothing. The last test fixes the JSON text of both descriptors,
 * thresholds included.
 */
#include "facerec/descriptor.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "testutil/tempdir.h"

namespace tolvo::facerec {
namespace {

class ActiveDescriptorTest : public ::testing::Test {
 protected:
  // Loads a settings file whose activeFaceFamily holds family.
  std::unique_ptr<config::Settings> loadFamily(const std::string& family) {
    base::OrderedJson j;
    j["basePath"] = "";
    j["activeFaceFamily"] = family;
    testutil::WriteAll(dir_ / config::kSettingsFileName, base::MarshalIndent(j));
    // The file has to be written before this line: no separate load call follows, and loadStatus
    // reports how reading went.
    auto settings = std::make_unique<config::Settings>(dir_.path());
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(settings->loadStatus());
    return settings;
  }
  testutil::TempDir dir_;
};

TEST_F(ActiveDescriptorTest, OnlyTheExactBuffaloNameSelectsBuffalo) {
  struct Case {
    std::string setting;
    std::string family;
    std::string modelID;
  };
  const Case cases[] = {
      {"buffalo_l", "buffalo_l", "insightface-buffalo-l-v1"},
      {"", "mobilefacenet", "insightface-buffalo-sc-mbf-v1"},
      {"Buffalo_L", "mobilefacenet", "insightface-buffalo-sc-mbf-v1"},
      {" buffalo_l", "mobilefacenet", "insightface-buffalo-sc-mbf-v1"},
      {"siglip2", "mobilefacenet", "insightface-buffalo-sc-mbf-v1"},
      {"\xff garbage", "mobilefacenet", "insightface-buffalo-sc-mbf-v1"},
      {"mobilefacenet", "mobilefacenet", "insightface-buffalo-sc-mbf-v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto settings = loadFamily(c.setting);
    EXPECT_EQ(ActiveFamily(*settings), c.family);
    EXPECT_EQ(ActiveDescriptor(*settings).Family, c.family);
    EXPECT_EQ(ActiveModelID(*settings), c.modelID);
  }
}

TEST_F(ActiveDescriptorTest, NoSettingsFileGivesMobileFaceNet) {
  // A missing file counts as a successful load with no family set.
  config::Settings settings(dir_.path());
  ASSERT_TRUE(settings.loadStatus());
  EXPECT_EQ(ActiveDescriptor(settings).ModelID, "insightface-buffalo-sc-mbf-v1");
}

TEST_F(ActiveDescriptorTest, FollowsTheSettingWhenItChanges) {
  config::Settings settings(dir_.path());
  ASSERT_TRUE(settings.loadStatus());
  ASSERT_TRUE(settings.SetActiveFaceFamily("buffalo_l"));
  EXPECT_EQ(ActiveDescriptor(settings).ClusterMetric, "cosine");
  // The setter accepts a spelling that matches no family. The same Settings object then gives the
  // fallback's metric, so the descriptor is looked up again on each call.
  ASSERT_TRUE(settings.SetActiveFaceFamily("BUFFALO_L"));
  EXPECT_EQ(ActiveDescriptor(settings).ClusterMetric, "l2");
}

TEST(DescriptorTest, FamiliesAndJSONForm) {
  // Matching is exact here too, but an unknown or empty name gives no descriptor instead of the
  // fallback.
  EXPECT_FALSE(DescriptorForFamily("Buffalo_L").has_value());
  EXPECT_FALSE(DescriptorForFamily("").has_value());
  ASSERT_TRUE(DescriptorForFamily("mobilefacenet").has_value());
  EXPECT_EQ(base::Marshal(ToJSON(*DescriptorForFamily("mobilefacenet"))),
            R"j({"family":"mobilefacenet","modelId":"insightface-buffalo-sc-mbf-v1",)j"
            R"j("displayName":"MobileFaceNet (buffalo_sc)","embeddingDim":128,"clusterMetric":"l2",)j"
            R"j("clusterThreshold":0.8,"clusterCentroidThreshold":0.45,"builtIn":true})j");
  EXPECT_EQ(base::Marshal(ToJSON(*DescriptorForFamily("buffalo_l"))),
            R"j({"family":"buffalo_l","modelId":"insightface-buffalo-l-v1",)j"
            R"j("displayName":"InsightFace Buffalo_L (SCRFD + ArcFace R50)","embeddingDim":512,)j"
            R"j("clusterMetric":"cosine","clusterThreshold":0.36,"clusterCentroidThreshold":0.35,"builtIn":false})j");
}

}  // namespace
}  // namespace tolvo::facerec
