#include "facerec/descriptor.h"

#include "config/config.h"

namespace tolvo::facerec {

const Descriptor& MobileFaceNetDescriptor() {
  static const Descriptor d{
      .Family = std::string(kFamilyMobileFaceNet),
      .ModelID = "insightface-buffalo-sc-mbf-v1",
      .DisplayName = "MobileFaceNet (buffalo_sc)",
      .EmbeddingDim = 128,
      .ClusterMetric = "l2",
      .ClusterThreshold = 0.8,  // a pair matches below this L2 distance
      .ClusterCentroidThreshold = 0.45,
      .BuiltIn = true,
  };
  return d;
}

const Descriptor& BuffaloLDescriptor() {
  // The pack's own manifest carries other thresholds; clustering always uses these.
  static const Descriptor d{
      .Family = std::string(kFamilyBuffaloL),
      .ModelID = "insightface-buffalo-l-v1",
      .DisplayName = "InsightFace Buffalo_L (SCRFD + ArcFace R50)",
      .EmbeddingDim = 512,
      .ClusterMetric = "cosine",
      .ClusterThreshold = 0.36,  // a pair matches at or above this cosine
      .ClusterCentroidThreshold = 0.35,
      .BuiltIn = false,
  };
  return d;
}

std::optional<Descriptor> DescriptorForFamily(std::string_view family) {
  if (family == kFamilyMobileFaceNet) return MobileFaceNetDescriptor();
  if (family == kFamilyBuffaloL) return BuffaloLDescriptor();
  return std::nullopt;
}

Family ActiveFamily(const config::Settings& settings) {
  // Exact match only: a hand-edited "Buffalo_L" must not switch the model under the user.
  if (settings.GetActiveFaceFamily() == kFamilyBuffaloL) return Family(kFamilyBuffaloL);
  return Family(kFamilyMobileFaceNet);
}

Descriptor ActiveDescriptor(const config::Settings& settings) {
  return DescriptorForFamily(ActiveFamily(settings)).value_or(MobileFaceNetDescriptor());
}

std::string ActiveModelID(const config::Settings& settings) { return ActiveDescriptor(settings).ModelID; }

base::OrderedJson ToJSON(const Descriptor& d) {
  base::OrderedJson j;
  j["family"] = d.Family;
  j["modelId"] = d.ModelID;
  j["displayName"] = d.DisplayName;
  j["embeddingDim"] = d.EmbeddingDim;
  j["clusterMetric"] = d.ClusterMetric;
  j["clusterThreshold"] = d.ClusterThreshold;
  j["clusterCentroidThreshold"] = d.ClusterCentroidThreshold;
  j["builtIn"] = d.BuiltIn;
  return j;
}

}  // namespace tolvo::facerec
