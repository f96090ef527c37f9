// AI search as installed into the search seam: the active embedding engine and the family
// switch (aisearch::ActiveEngines), the SigLIP2 pack check, the album embedding stores of
// vectordb, the built-in CLIP model's extraction and status, the "/search" route (route.h)
// and the embedding of uploaded files.
//
// main makes the one AISearch of the process after NewApp, over the settings store, the
// device context manager, App, the ONNX Runtime set-up that face indexing owns and the
// carried CLIP assets, and installs it before the local server starts; it lives until the
// process ends (an upload-embedding task keeps it alive; App must outlive every task). Every method is safe from any
// thread (see aisearch::ActiveEngines, clipmodel::CLIPModel and vectordb for their locks); a
// store handed out is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aisearch/active.h"
#include "app/core/app.h"
#include "app/seams/search.h"
#include "clipmodel/clip.h"
#include "clipmodel/runtime.h"
#include "devicectx/devicectx.h"

namespace tolvo::app::search {

struct AISearchOptions {
  config::Settings* settings = nullptr;  // the settings store; must outlive the AISearch
  std::shared_ptr<devicectx::Manager> deviceMgr;  // the phones' storage; null: no phone is known
  core::App* app = nullptr;  // the upload embedding's lock, folder sizes and UI; null: uploads are not embedded
  // The runtime set-up every engine of the process shares; kept alive by the AISearch.
  std::shared_ptr<clipmodel::Runtime> runtime;
  clipmodel::CLIPAssets clip;  // the carried CLIP assets; empty blocks: not carried
};

class AISearch final : public seams::AISearch, public std::enable_shared_from_this<AISearch> {
 public:
  explicit AISearch(AISearchOptions options);

  base::Status ActiveEngine() override;
  bool ActiveEngineLoaded() override;
  base::Result<std::vector<float>> EncodeImage(const std::string& imagePath, const std::string& modelID) override;
  base::Result<std::vector<float>> EmbedQuery(const std::string& text) override;
  base::Status SwitchFamily(const std::string& family) override;
  seams::SmokeTestResult RunSigLIP2SmokeTest() override;
  seams::PackStatus ValidateSigLIP2(const std::string& dir) override;
  std::string SampleManifestJSON() override;

  std::string ModelPath() override;
  bool Available() override;
  bool TextAvailable() override;
  bool DefaultModelsEmbedded() override;
  base::Status EnsureExtracted() override;
  base::Result<seams::ExtractedTextModel> EnsureTextExtracted() override;

  base::Result<std::unique_ptr<seams::VectorStore>> Open(const std::string& albumDir,
                                                         const std::string& modelID) override;
  base::Result<std::unique_ptr<seams::VectorStore>> OpenOrCreate(const std::string& albumDir,
                                                                 const std::string& modelID) override;
  base::Result<std::vector<seams::FileRef>> ListMissingRefs(const std::string& albumDir, const std::string& modelID,
                                                            const std::vector<seams::FileRef>& refs) override;
  void RemoveEmptyFile(const std::string& albumDir, const std::string& modelID) override;
  base::Result<seams::IndexStatus> IndexStatusFor(const std::string& albumDir, const std::string& modelID,
                                                  int64_t totalRefs) override;
  base::Result<int64_t> DeleteFilenamesFromAllModels(const std::string& albumDir,
                                                    const std::vector<std::string>& fileNames) override;

  // Queues the task "vector.upload.index" when the phone's own album has a store for the
  // active model and the file's thumbnail exists; the task runs under App's
  // uploadVectorIndexMu and writes the vector only while the active model is still the one
  // it was queued for. Returns at once.
  void IndexUploadedCameraRollVector(const std::string& deviceId, const std::string& fileName,
                                     int64_t rowId) override;
  seams::RouteAnswer handleSearch(const seams::RouteRequest& req) override;

  // The built-in CLIP model of the process.
  clipmodel::CLIPModel& clip() { return clip_; }
  // The active engine of the process.
  aisearch::ActiveEngines& engines() { return engines_; }

 private:
  void indexUploadedVector(const std::string& deviceId, const std::string& modelID, const std::string& thumb,
                           const std::string& fileName, int64_t rowId);

  config::Settings& settings_;
  const std::shared_ptr<devicectx::Manager> deviceMgr_;
  core::App* const app_;
  const std::shared_ptr<clipmodel::Runtime> runtime_;
  clipmodel::CLIPModel clip_;
  aisearch::ActiveEngines engines_;
};

}  // namespace tolvo::app::search
