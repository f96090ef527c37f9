// AI search as installed into the search seam: the album embedding stores of vectordb and the
// built-in CLIP model's extraction and status. The engines, the SigLIP2 pack, the "/search"
// route and the embedding of uploads keep the seam's inert answers until they are built.
//
// main makes the one AISearch of the process after NewApp, over the ONNX Runtime set-up that
// face indexing owns and the carried CLIP assets, and installs it before the local server
// starts; it lives until the process ends. Every method is safe from any thread (see
// clipmodel::CLIPModel and vectordb for their locks); a store handed out is used by one
// thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/seams/search.h"
#include "clipmodel/clip.h"
#include "clipmodel/runtime.h"

namespace tolvo::app::search {

struct AISearchOptions {
  // The runtime set-up every engine of the process shares; kept alive by the AISearch.
  std::shared_ptr<clipmodel::Runtime> runtime;
  clipmodel::CLIPAssets clip;  // the carried CLIP assets; empty blocks: not carried
};

class AISearch final : public seams::AISearch {
 public:
  explicit AISearch(AISearchOptions options);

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

  // The built-in CLIP model of the process.
  clipmodel::CLIPModel& clip() { return clip_; }

 private:
  const std::shared_ptr<clipmodel::Runtime> runtime_;
  clipmodel::CLIPModel clip_;
};

}  // namespace tolvo::app::search
