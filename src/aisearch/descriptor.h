// Image/text embedding families and their static descriptors: what the rest of the system
// knows of a search model without loading it (its model id names every album's embedding store).
//
// Pure lookups over constants, plus one read of the settings store handed in; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::aisearch {

// An embedding family: "clip" or "siglip2".
using Family = std::string;

inline constexpr std::string_view kFamilyCLIP = "clip";
inline constexpr std::string_view kFamilySigLIP2 = "siglip2";

// The static description of a family.
struct Descriptor {
  aisearch::Family Family;
  std::string ModelID;      // names the album's embedding store
  std::string DisplayName;  // shown to the user
  int64_t EmbeddingDim = 0;
  double DefaultMinScore = 0;  // default minimum search score for this model
  bool BuiltIn = false;        // the executable carries the model
};

// The built-in quantised CLIP ViT-B/32, 512 values.
const Descriptor& CLIPDescriptor();
// The user-supplied SigLIP2 Large Patch16 256 pack, 1024 values.
const Descriptor& SigLIP2Descriptor();

// SigLIP2's descriptor for exactly "siglip2", CLIP's for any other text.
Descriptor DescriptorForFamily(std::string_view family);

// The family chosen by the setting activeAISearchFamily: exactly "siglip2" gives "siglip2",
// anything else (empty, unknown, other case) "clip".
Family ActiveFamily(const config::Settings& settings);

// The descriptor of ActiveFamily; builds nothing and never fails.
Descriptor ActiveDescriptor(const config::Settings& settings);

// ActiveDescriptor(settings).ModelID.
std::string ActiveModelID(const config::Settings& settings);

// The descriptor's JSON form, keys in field order ("family", "modelId", "displayName",
// "embeddingDim", "defaultMinScore", "builtIn").
base::OrderedJson ToJSON(const Descriptor& d);

}  // namespace tolvo::aisearch
