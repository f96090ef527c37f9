// Face model families and their static descriptors: what the rest of the system knows of a
// face model without loading it (its model id names every album's face database).
//
// Pure lookups over constants, plus one read of the settings store handed in; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::facerec {

// A face model family: "mobilefacenet" or "buffalo_l".
using Family = std::string;

inline constexpr std::string_view kFamilyMobileFaceNet = "mobilefacenet";
inline constexpr std::string_view kFamilyBuffaloL = "buffalo_l";

// The static description of a family.
struct Descriptor {
  facerec::Family Family;
  std::string ModelID;      // names the album's face database and crop folder
  std::string DisplayName;  // shown to the user
  int64_t EmbeddingDim = 0;
  std::string ClusterMetric;  // "l2" or "cosine"
  double ClusterThreshold = 0;
  double ClusterCentroidThreshold = 0;
  bool BuiltIn = false;  // the default family the program carries
};

// The default family: MobileFaceNet, 128 values, L2.
const Descriptor& MobileFaceNetDescriptor();
// The user-supplied pack: Buffalo_L (SCRFD + ArcFace R50), 512 values, cosine.
const Descriptor& BuffaloLDescriptor();

// The constant descriptor of exactly "mobilefacenet" or "buffalo_l"; nullopt otherwise.
std::optional<Descriptor> DescriptorForFamily(std::string_view family);

// The family chosen by the setting activeFaceFamily: exactly "buffalo_l" gives Buffalo_L,
// anything else (empty, other case, blanks) MobileFaceNet.
Family ActiveFamily(const config::Settings& settings);

// The descriptor of ActiveFamily; builds no engine, touches no file, never fails.
Descriptor ActiveDescriptor(const config::Settings& settings);

// ActiveDescriptor(settings).ModelID.
std::string ActiveModelID(const config::Settings& settings);

// The descriptor's JSON form, keys in field order ("family", "modelId", "displayName",
// "embeddingDim", "clusterMetric", "clusterThreshold", "clusterCentroidThreshold", "builtIn").
base::OrderedJson ToJSON(const Descriptor& d);

}  // namespace tolvo::facerec
