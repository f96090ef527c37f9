// The base's calls into AI search (search engines and the SigLIP2 pack, the built-in CLIP
// model, the album embedding stores, the embedding of uploads and the "/search" route).
// One process-wide implementation; until AI search installs its own, every call gives the
// inert answer of a desktop without a search model. Any thread may call, and Install may
// run while others call: a call in flight keeps the implementation it started with.
//
// Not seams: `Descriptor` and `ActiveDescriptor` are "aisearch/descriptor.h"; `DBPath` and
// `ReadCount` of vectordb are built in that package.
// Lives in App, not here: the lock of the upload vector indexing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/seams/records.h"
#include "base/error.h"

namespace tolvo::app::seams {

// The error of the engine calls while no search engine can be had.
inline constexpr std::string_view kSearchEngineUnavailable = "aisearch: engine unavailable";
// The error of the embedding-store calls while AI search is absent.
inline constexpr std::string_view kVectorStoreUnavailable = "vectordb: unavailable";
// The built-in CLIP model's error when the build does not carry it (clipmodel's own text).
inline constexpr std::string_view kEmbeddedModelUnavailable =
    "clipmodel: embedded default vision model unavailable in this build";
// The body of the 503 answer of "/search" with no usable search model (the route's own text).
inline constexpr std::string_view kSearchRouteUnavailable = "search unavailable";

// One file reference of an album's media database: its row id and stored file name.
struct FileRef {
  int64_t id = 0;
  std::string fileName;
};

// How far an album's embedding store covers its media database for one model.
struct IndexStatus {
  int64_t embedded = 0;
  int64_t total = 0;
  bool complete = false;  // total above 0 and embedded at least total
};

// Where `EnsureTextExtracted` put the built-in text model and the runtime.
struct ExtractedTextModel {
  std::string textModelPath;
  std::string runtimePath;
};

// An open album embedding store for one model; used by one thread at a time.
class VectorStore {
 public:
  virtual ~VectorStore() = default;
  // `Count`: rows of `embeddings`.
  virtual base::Result<int64_t> Count() = 0;
  // `SetEmbedding`: writes or replaces the row of fileName; an empty vector is refused.
  virtual base::Status SetEmbedding(const std::string& fileName, int64_t fileId, const std::vector<float>& vec) = 0;
  // `Close`.
  virtual base::Status Close() = 0;
};

class AISearch {
 public:
  virtual ~AISearch() = default;

  // `ActiveEngine` of aisearch: whether the engine of the configured family can be had (it
  // is built and cached; the engine itself stays inside AI search). Inert: kSearchEngineUnavailable.
  virtual base::Status ActiveEngine();
  // `ActiveEngineLoaded` of aisearch: an engine of the configured family is cached. Inert: false.
  virtual bool ActiveEngineLoaded();
  // `EncodeImage` of aisearch: the image file's embedding by the active engine, refused when
  // that engine's model is not modelID (the store the caller writes into). Inert:
  // kSearchEngineUnavailable.
  virtual base::Result<std::vector<float>> EncodeImage(const std::string& imagePath, const std::string& modelID);
  // `EmbedQuery` of aisearch: the text's embedding. Inert: kSearchEngineUnavailable.
  virtual base::Result<std::vector<float>> EmbedQuery(const std::string& text);
  // `SwitchFamily` of aisearch: stores the setting activeAISearchFamily. Inert: kSearchEngineUnavailable.
  virtual base::Status SwitchFamily(const std::string& family);
  // `RunSigLIP2SmokeTest` of aisearch. Inert: not passed, kSearchEngineUnavailable.
  virtual SmokeTestResult RunSigLIP2SmokeTest();

  // `ValidateSigLIP2` of modelpack. Inert: dir and dirSet from the argument, not ready, the
  // one issue kSearchEngineUnavailable.
  virtual PackStatus ValidateSigLIP2(const std::string& dir);
  // `SampleManifestJSON` of modelpack: the required SigLIP2 manifest. Inert: "".
  virtual std::string SampleManifestJSON();

  // `ModelPath` of clipmodel: the built-in image model's path in `bin`. Inert: "".
  virtual std::string ModelPath();
  // `Available` of clipmodel: the image model and the runtime lie in `bin`. Inert: false.
  virtual bool Available();
  // `TextAvailable` of clipmodel: the text model lies in `bin`. Inert: false.
  virtual bool TextAvailable();
  // `DefaultModelsEmbedded` of clipmodel: the build carries the image and the text model. Inert: false.
  virtual bool DefaultModelsEmbedded();
  // `EnsureExtracted` of clipmodel: writes the image model and runtime once per process.
  // Inert: kEmbeddedModelUnavailable.
  virtual base::Status EnsureExtracted();
  // `EnsureTextExtracted` of clipmodel: the same plus the text model. Inert: kEmbeddedModelUnavailable.
  virtual base::Result<ExtractedTextModel> EnsureTextExtracted();

  // `Open` of vectordb: the album's existing store for the model. Inert: kVectorStoreUnavailable.
  virtual base::Result<std::unique_ptr<VectorStore>> Open(const std::string& albumDir, const std::string& modelID);
  // `OpenOrCreate` of vectordb: opens or creates the store. Inert: kVectorStoreUnavailable.
  virtual base::Result<std::unique_ptr<VectorStore>> OpenOrCreate(const std::string& albumDir,
                                                                  const std::string& modelID);
  // `ListMissingRefs` of vectordb: of refs (the media database's, in its order, read by the
  // caller) those without a row in the store. Inert: all of refs, as with no store.
  virtual base::Result<std::vector<FileRef>> ListMissingRefs(const std::string& albumDir, const std::string& modelID,
                                                             const std::vector<FileRef>& refs);
  // `RemoveEmptyFile` of vectordb: deletes the store file when it holds no rows. Inert: does nothing.
  virtual void RemoveEmptyFile(const std::string& albumDir, const std::string& modelID);
  // `IndexStatusFor` of vectordb; totalRefs is the media database's reference count, read by
  // the caller. Inert: embedded 0 of totalRefs, not complete, as with no store.
  virtual base::Result<IndexStatus> IndexStatusFor(const std::string& albumDir, const std::string& modelID,
                                                   int64_t totalRefs);
  // `DeleteFilenamesFromAllModels` of vectordb: removes those names from every store of the
  // album; the rows removed. Inert: 0.
  virtual base::Result<int64_t> DeleteFilenamesFromAllModels(const std::string& albumDir,
                                                            const std::vector<std::string>& fileNames);

  // `IndexUploadedCameraRollVector` of App: embeds an uploaded file's thumbnail in the task
  // "vector.upload.index". Inert: does nothing.
  virtual void IndexUploadedCameraRollVector(const std::string& deviceId, const std::string& fileName, int64_t rowId);
  // `handleSearch`: the "/search" route, phone checks included. Inert: 503 kSearchRouteUnavailable
  // as plain text.
  virtual RouteAnswer handleSearch(const RouteRequest& req);
};

// AI search in force: the installed one, else the inert default. Never null.
std::shared_ptr<AISearch> search();
// Installs AI search for every later call (once, at start-up); null restores the inert one.
void Install(std::shared_ptr<AISearch> impl);

}  // namespace tolvo::app::seams
