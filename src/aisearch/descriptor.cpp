/*
 * Maps the configured family text to a constant model description, in one chain from setting to
 * family to descriptor to model id, with CLIP as the fallback at each text comparison.
 */
#include "aisearch/descriptor.h"

#include "config/config.h"

namespace tolvo::aisearch {

const Descriptor& CLIPDescriptor() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid for callers.
  static const Descriptor d{
      .Family = std::string(kFamilyCLIP),
      .ModelID = "clip-vit-b32-quantized-v1",
      .DisplayName = "CLIP ViT-B/32 (quantized)",
      .EmbeddingDim = 512,
      .DefaultMinScore = 0.23,
      .BuiltIn = true,
  };
  return d;
}

const Descriptor& SigLIP2Descriptor() {
  static const Descriptor d{
      .Family = std::string(kFamilySigLIP2),
      .ModelID = "siglip2-large-patch16-256",
      .DisplayName = "SigLIP2 Large Patch16 256",
      .EmbeddingDim = 1024,
      .DefaultMinScore = 0.08,
      .BuiltIn = false,
  };
  return d;
}

Descriptor DescriptorForFamily(std::string_view family) {
  // Returns a copy the caller may change without touching the shared constant; "SigLIP2" in
  // capitals, for example, yields the 512-value CLIP descriptor.
  return family == kFamilySigLIP2 ? SigLIP2Descriptor() : CLIPDescriptor();
}

Family ActiveFamily(const config::Settings& settings) {
  // Exact match only: anything the user did not switch to through the app stays on CLIP.
  if (settings.GetActiveAISearchFamily() == kFamilySigLIP2) return Family(kFamilySigLIP2);
  return Family(kFamilyCLIP);
}

Descriptor ActiveDescriptor(const config::Settings& settings) { return DescriptorForFamily(ActiveFamily(settings)); }

std::string ActiveModelID(const config::Settings& settings) { return ActiveDescriptor(settings).ModelID; }

base::OrderedJson ToJSON(const Descriptor& d) {
  // OrderedJson keeps insertion order, so reordering these assignments reorders the output.
  base::OrderedJson j;
  j["family"] = d.Family;
  j["modelId"] = d.ModelID;
  j["displayName"] = d.DisplayName;
  j["embeddingDim"] = d.EmbeddingDim;
  j["defaultMinScore"] = d.DefaultMinScore;
  j["builtIn"] = d.BuiltIn;
  return j;
}

}  // namespace tolvo::aisearch
