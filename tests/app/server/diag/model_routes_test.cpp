/*
 * Checks the answer that names the active face and search models and says whether each is
 * upgraded. The default answer is compared as exact text, built from the libraries' own
 * descriptors, so a new model id needs no change here. The route works on the fixture's settings_,
 * so a test switches a family there and the next request shows it.
 */
#include <string>

#include <gtest/gtest.h>

#include "aisearch/descriptor.h"
#include "config/config.h"
#include "diag_fixture.h"
#include "facerec/descriptor.h"

namespace tolvo::app::server::testing {
namespace {

using ModelRoutesTest = DiagServerTest;

// Key order and spacing count, because the result is compared with the raw body and not with
// parsed JSON.
std::string ModelInfo(const std::string& id, const std::string& name, bool upgraded) {
  return "{\"modelId\":\"" + id + "\",\"displayName\":\"" + name + "\",\"upgraded\":" + (upgraded ? "true" : "false") +
         "}";
}

TEST_F(ModelRoutesTest, NamesTheBuiltInModelsByDefault) {
  auto r = Do("GET", "/api/models");
  EXPECT_EQ(r.status, 200);
  const auto& face = facerec::MobileFaceNetDescriptor();
  const auto& search = aisearch::CLIPDescriptor();
  EXPECT_EQ(r.body, "{\"faceIndexing\":" + ModelInfo(face.ModelID, face.DisplayName, false) +
                        ",\"vectorIndexing\":" + ModelInfo(search.ModelID, search.DisplayName, false) + "}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
}

TEST_F(ModelRoutesTest, UserPacksShowAsUpgraded) {
  ASSERT_TRUE(settings_.SetActiveFaceFamily("buffalo_l"));
  ASSERT_TRUE(settings_.SetActiveAISearchFamily("siglip2"));
  auto j = Parse(Do("GET", "/api/models").body);
  EXPECT_EQ(j["faceIndexing"]["modelId"], facerec::BuffaloLDescriptor().ModelID);
  EXPECT_EQ(j["faceIndexing"]["upgraded"], true);
  EXPECT_EQ(j["vectorIndexing"]["modelId"], aisearch::SigLIP2Descriptor().ModelID);
  EXPECT_EQ(j["vectorIndexing"]["upgraded"], true);
}

TEST_F(ModelRoutesTest, OtherMethodsGet405WithoutTheHeader) {
  auto r = Do("POST", "/api/models");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace tolvo::app::server::testing
