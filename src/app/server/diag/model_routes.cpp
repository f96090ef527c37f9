// "/api/models": which face and search models are active, read from their static
// descriptors so that the answer never waits for an engine to load.
#include <string>

#include "aisearch/descriptor.h"
#include "app/server/diag/routes.h"
#include "base/json.h"
#include "facerec/descriptor.h"

namespace tolvo::app::server::diag {

namespace {

// modelInfo: "modelId", "displayName", "upgraded" (not the built-in model), in that order.
base::OrderedJson modelInfo(const std::string& modelId, const std::string& displayName, bool builtIn) {
  base::OrderedJson info = base::OrderedJson::object();
  info["modelId"] = modelId;
  info["displayName"] = displayName;
  info["upgraded"] = !builtIn;
  return info;
}

void handleModels(const config::Settings& settings, ResponseWriter& w, Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  const facerec::Descriptor face = facerec::ActiveDescriptor(settings);
  const aisearch::Descriptor search = aisearch::ActiveDescriptor(settings);
  base::OrderedJson out = base::OrderedJson::object();
  out["faceIndexing"] = modelInfo(face.ModelID, face.DisplayName, face.BuiltIn);
  out["vectorIndexing"] = modelInfo(search.ModelID, search.DisplayName, search.BuiltIn);
  w.header().Set("Access-Control-Allow-Origin", "*");
  w.header().Set("Content-Type", "application/json");
  WriteJSON(w, out);
}

}  // namespace

void RegisterModelRoutes(Router& router, const config::Settings& settings) {
  router.Handle("/api/models", [&settings](ResponseWriter& w, Request& r) { handleModels(settings, w, r); });
}

}  // namespace tolvo::app::server::diag
