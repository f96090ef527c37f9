// Model management for the UI: the warm-up of the AI-search and face models at start-up with
// its status and "modelWarmupProgress" event, the read-only status records of the
// components view, the two model packs (pick, open, clear, smoke test), the switches of the
// active AI-search and face families, and the downloads of the packs' files.
//
// main makes the one ModelManager of the process over App after the search and face seams are
// installed; it lives as long as App. Engines are reached only through the two seams, so the
// manager works the same over the real subsystems and over fakes.
//
// Every method may be called from any thread. The manager's three locks (the warm-up status
// and the two smoke results) are each taken alone, for a copy of their fields; no seam call,
// event or save happens under one of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/models/download.h"
#include "app/seams/records.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::core {
class App;
class Bindings;
}  // namespace tolvo::app::core

namespace tolvo::app::models {

// The warm-up's state for the UI.
struct ModelWarmupStatus {
  bool Running = false;
  int Done = 0;
  int Total = 0;
  std::string Phase;
  bool VectorReady = false;
  bool FaceReady = false;
  std::string VectorModelName;
  std::string FaceModelName;
  std::string Message;
  std::string Error;
};
// Keys "running", "done", "total", "phase", "vectorReady", "faceReady", "vectorModelName",
// "faceModelName", "message", "error".
base::OrderedJson ToJSON(const ModelWarmupStatus& s);

// The rules every stored and every read warm-up status goes through: empty model names take
// the active descriptors' display names (given here), a total below 1 becomes 2, done is
// kept within 0 and total, an empty phase is "idle", an empty message is made from the rest.
ModelWarmupStatus NormaliseWarmupStatus(ModelWarmupStatus s, const std::string& vectorModelName,
                                        const std::string& faceModelName);

struct ComponentStatus {
  bool FFmpegAvailable = false;
  std::string FFmpegPath;
  std::string ClipModel;      // model id of the active AI-search family
  std::string ClipModelPath;  // where the built-in image model lies
  bool AISearchAvailable = false;
  std::string AISearchReason;
  bool AIModelsEmbedded = false;  // the build carries the built-in image and text models
};
base::OrderedJson ToJSON(const ComponentStatus& s);

// How far the sample album is indexed for one model.
struct ModelIndexStatus {
  int64_t Embedded = 0;
  int64_t Total = 0;
  bool Complete = false;
};
base::OrderedJson ToJSON(const ModelIndexStatus& s);

struct CLIPModelOption {
  std::string ModelID;
  std::string DisplayName;
  bool BuiltIn = true;
  bool Active = false;
  bool Embedded = false;
  bool DefaultReady = false;
  bool CanUse = false;
  ModelIndexStatus Index;
};
base::OrderedJson ToJSON(const CLIPModelOption& o);

struct SigLIP2ModelOption {
  std::string ModelID;
  std::string DisplayName;
  bool Active = false;
  std::string PackDir;
  seams::PackStatus Pack;
  bool SmokeTestPassed = false;
  std::string SmokeTestError;
  bool CanUse = false;
  ModelIndexStatus Index;
};
base::OrderedJson ToJSON(const SigLIP2ModelOption& o);

struct AISearchModelStatus {
  std::string ActiveFamily;
  std::string ActiveModelID;
  std::string ActiveDisplayName;
  CLIPModelOption CLIP;
  SigLIP2ModelOption SigLIP2;
  std::string ManifestHint;
};
base::OrderedJson ToJSON(const AISearchModelStatus& s);

struct FaceModelOption {
  std::string ModelID;
  std::string DisplayName;
  bool BuiltIn = false;
  bool Active = false;
  std::string PackDir;
  bool SmokeTestPassed = false;
  std::string SmokeTestError;
  bool CanUse = false;
  bool DefaultReady = false;
  seams::PackStatus Pack;
};
// packDir, smokeTestPassed, smokeTestError, canUse and defaultReady are left out when empty
// or false; "pack" is always written.
base::OrderedJson ToJSON(const FaceModelOption& o);

struct FaceModelStatus {
  std::string ActiveFamily;
  std::string ActiveModelID;
  std::string ActiveDisplayName;
  bool ONNXBuildEnabled = true;
  FaceModelOption MobileFaceNet;
  FaceModelOption BuffaloL;
  std::string ManifestHint;
};
base::OrderedJson ToJSON(const FaceModelStatus& s);

// The outcome of a smoke test as the UI receives it: (passed, message).
base::OrderedJson ToJSON(const seams::SmokeTestResult& r);

struct ModelManagerOptions {
  // Opens a folder in the file manager (platform::OpenFolder, which runs xdg-open).
  std::function<base::Status(const std::string& path)> openFolder;
  // Where the warm-up image is written (platform::TempDir()).
  std::string tempDir;
  // The download tables and transfer limits (DefaultDownloadConfig()).
  std::optional<DownloadConfig> downloads;
};

class ModelManager {
 public:
  ModelManager(core::App& app, ModelManagerOptions options = {});
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // ---- Warm-up and status

  // The body of the task "startup.warmModels": loads the AI-search model, then the face
  // model, storing (and sending) the status before, between and after. Never fails as a whole.
  void warmModelsOnStartup();
  // The stored status with the readiness of the engines loaded right now.
  ModelWarmupStatus GetModelWarmupStatus();
  ComponentStatus GetComponentStatus();
  // Opens the folder of "clip" or "ffmpeg", else (and when that has no file) the `bin` folder.
  base::Status RevealComponent(const std::string& name);
  AISearchModelStatus GetAISearchModelStatus();
  // Checks (and so loads) the default face model when its file is present.
  FaceModelStatus GetFaceModelStatus();

  // ---- Model packs and family switches

  // The folder dialog; a chosen folder becomes the setting and resets the smoke result; the
  // status of the folder then set.
  base::Result<seams::PackStatus> PickSigLIP2PackDir();
  base::Status OpenSigLIP2PackDir();
  // Falls back to "clip" first when SigLIP2 is active; a failed fallback changes nothing.
  base::Status ClearSigLIP2PackDir();
  seams::SmokeTestResult RunSigLIP2SmokeTest();
  base::Status SwitchAISearchModel(const std::string& family);
  // The SigLIP2 pack status of the setting (GetCustomModelStatus).
  seams::PackStatus GetCustomModelStatus();

  base::Result<seams::PackStatus> PickFacePackDir();
  base::Status OpenFacePackDir();
  // Falls back to "mobilefacenet" first when Buffalo_L is active.
  base::Status ClearFacePackDir();
  seams::SmokeTestResult RunBuffaloLSmokeTest();
  base::Status SwitchFaceFamily(const std::string& family);

  // ---- Downloads

  // Asks for a folder and downloads the pack's file named fileName ("" or blanks: every
  // file, in table order) into it, with progress events; a cancel answers an empty result.
  // Registered as a busy operation for the whole call, so a self-update waits.
  base::Result<DownloadModelFilesResult> DownloadSigLIP2ModelFiles(const std::string& fileName);
  base::Result<DownloadModelFilesResult> DownloadBuffaloModelFiles(const std::string& fileName);

 private:
  struct DownloadKind;
  base::Result<DownloadModelFilesResult> downloadPack(const DownloadKind& k, const std::vector<DownloadEntry>& table,
                                                      const std::string& fileName);
  struct PackKind;
  static const PackKind kSigLIP2Pack;
  static const PackKind kBuffaloLPack;
  void resetSmoke(const PackKind& k);
  base::Result<seams::PackStatus> pickPackDir(const PackKind& k);
  base::Status openPackDir(const PackKind& k);
  base::Status clearPackDir(const PackKind& k);
  seams::SmokeTestResult runSmokeTest(const PackKind& k);
  template <typename Option>
  void fillPackOption(const PackKind& k, const std::string& activeFamily, Option& o);

  // A smoke test's outcome together with the pack folder it tested: it counts only while
  // that folder is still the setting.
  struct SmokeRecord {
    bool passed = false;
    std::string message;
    std::string dir;
  };

  ModelWarmupStatus normalise(ModelWarmupStatus s) const;
  void storeWarmupStatus(ModelWarmupStatus s);
  ModelIndexStatus sampleIndexStatus(const std::string& modelID);
  bool defaultFaceModelReady();

  core::App& app_;
  const ModelManagerOptions options_;

  std::mutex modelWarmupMu;  // modelWarmupStatus
  ModelWarmupStatus modelWarmupStatus;
  std::mutex siglip2SmokeMu;  // siglip2Smoke
  SmokeRecord siglip2Smoke;
  std::mutex faceBuffaloLSmokeMu;  // faceBuffaloLSmoke
  SmokeRecord faceBuffaloLSmoke;
};

// Binds the manager's operations to the page under their names (older names included).
// models must outlive the registry's calls.
void RegisterModelOperations(core::Bindings& bindings, ModelManager& models);

}  // namespace tolvo::app::models
