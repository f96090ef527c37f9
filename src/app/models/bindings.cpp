/*
 * Connects the names the page calls to the model manager. Each handler is a small lambda that
 * forwards one call to ModelManager and hands its result back, so no state or checking lives here.
 * The lambdas hold the manager by reference, so it must outlive the bindings and any call still
 * running through them.
 */
#include "app/core/bindings.h"
#include "app/models/models.h"

namespace tolvo::app::models {

// A smoke test answers (passed, message); the page gets them as a two-element array.
void RegisterModelOperations(core::Bindings& b, ModelManager& m) {
  b.Bind<>("GetModelWarmupStatus", [&m] { return m.GetModelWarmupStatus(); });
  b.Bind<>("GetComponentStatus", [&m] { return m.GetComponentStatus(); });
  // The template arguments of Bind list the handler's parameter types and must agree with the
  // lambda. The name goes on as received, so an unknown one is for the manager to deal with.
  b.Bind<std::string>("RevealComponent", [&m](const std::string& name) { return m.RevealComponent(name); });
  b.Bind<>("GetAISearchModelStatus", [&m] { return m.GetAISearchModelStatus(); });
  b.Bind<>("GetFaceModelStatus", [&m] { return m.GetFaceModelStatus(); });

  b.Bind<>("PickSigLIP2PackDir", [&m] { return m.PickSigLIP2PackDir(); });
  b.Bind<>("OpenSigLIP2PackDir", [&m] { return m.OpenSigLIP2PackDir(); });
  b.Bind<>("ClearSigLIP2PackDir", [&m] { return m.ClearSigLIP2PackDir(); });
  b.Bind<>("RunSigLIP2SmokeTest", [&m] { return ToJSON(m.RunSigLIP2SmokeTest()); });
  b.Bind<std::string>("SwitchAISearchModel", [&m](const std::string& f) { return m.SwitchAISearchModel(f); });
  b.Bind<>("PickFacePackDir", [&m] { return m.PickFacePackDir(); });
  b.Bind<>("OpenFacePackDir", [&m] { return m.OpenFacePackDir(); });
  b.Bind<>("ClearFacePackDir", [&m] { return m.ClearFacePackDir(); });
  b.Bind<>("RunBuffaloLSmokeTest", [&m] { return ToJSON(m.RunBuffaloLSmokeTest()); });
  b.Bind<std::string>("SwitchFaceFamily", [&m](const std::string& f) { return m.SwitchFaceFamily(f); });
  b.Bind<std::string>("DownloadSigLIP2ModelFiles",
                      [&m](const std::string& f) { return m.DownloadSigLIP2ModelFiles(f); });
  b.Bind<std::string>("DownloadBuffaloModelFiles",
                      [&m](const std::string& f) { return m.DownloadBuffaloModelFiles(f); });
  // The older names of the SigLIP2 pack operations.
  b.Bind<>("PickCustomModelDir", [&m] { return m.PickSigLIP2PackDir(); });
  // Unlike its three neighbours, which share the SigLIP2 pack methods, this name has a manager
  // method of its own, so changing those does not change this answer.
  b.Bind<>("GetCustomModelStatus", [&m] { return m.GetCustomModelStatus(); });
  b.Bind<>("OpenCustomModelDir", [&m] { return m.OpenSigLIP2PackDir(); });
  b.Bind<>("ClearCustomModelDir", [&m] { return m.ClearSigLIP2PackDir(); });
}

}  // namespace tolvo::app::models
