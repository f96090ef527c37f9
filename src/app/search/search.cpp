/*
 * Serves the search seam by passing each call to the CLIP model, the active engines or vectordb
 * and turning the results into the seam's own types. Uploaded files take a longer path: a queueing
 * call turns away files that cannot be indexed, then a background task checks again, encodes the
 * thumbnail and writes the vector. The model id ties these steps together, because a vector may
 * enter only the store of the model that made it and the active family can change in between.
 */
#include "app/search/search.h"

#include <fmt/format.h>

#include "app/search/route.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "db/db.h"
#include "diag/activity.h"
#include "modelpack/modelpack.h"
#include "vectordb/store.h"

namespace tolvo::app::search {
namespace {

// An open album store as the seam hands it out.
class StoreHandle final : public seams::VectorStore {
 public:
  explicit StoreHandle(vectordb::VectorDB store) : store_(std::move(store)) {}
  base::Result<int64_t> Count() override { return store_.Count(); }
  base::Status SetEmbedding(const std::string& fileName, int64_t fileId, const std::vector<float>& vec) override {
    return store_.SetEmbedding(fileName, fileId, vec);
  }
  base::Status Close() override { return store_.Close(); }

 private:
  vectordb::VectorDB store_;
};

// Moves the opened store onto the heap behind the seam's interface, so the caller owns it. A
// failed open passes its error on and makes no handle.
base::Result<std::unique_ptr<seams::VectorStore>> Handed(base::Result<vectordb::VectorDB> store) {
  if (!store) return base::Fail(store.error());
  return std::make_unique<StoreHandle>(std::move(*store));
}

}  // namespace

// options.settings and options.runtime must not be null, since both are dereferenced here. Members
// are built in the order the class declares them: clip_ needs *runtime_, and engines_ needs
// settings_, *runtime_ and clip_, so declaring engines_ earlier would hand it members that are not
// built yet.
AISearch::AISearch(AISearchOptions options)
    : settings_(*options.settings),
      deviceMgr_(std::move(options.deviceMgr)),
      app_(options.app),
      runtime_(std::move(options.runtime)),
      clip_(*runtime_, options.clip),
      engines_(settings_, *runtime_, clip_) {}

// Reports only whether an active engine can be had; the engine itself stays behind the seam.
base::Status AISearch::ActiveEngine() {
  auto eng = engines_.ActiveEngine();
  if (!eng) return base::Fail(eng.error());
  return {};
}

bool AISearch::ActiveEngineLoaded() { return engines_.ActiveEngineLoaded(); }

base::Result<std::vector<float>> AISearch::EncodeImage(const std::string& imagePath, const std::string& modelID) {
  auto eng = engines_.ActiveEngine();
  if (!eng) return base::Fail(eng.error());
  // A vector goes only into the store of the model that made it: a caller that chose its
  // store before a family switch gets nothing to write.
  const std::string active = (*eng)->Descriptor().ModelID;
  // The id comes from the very engine that encodes below, so a family switch after this check
  // cannot pair the vector with the wrong model.
  if (active != modelID) {
    return base::Fail(fmt::format("aisearch: active model is {}, not {}", active, modelID));
  }
  return (*eng)->EncodeImage(imagePath);
}

base::Result<std::vector<float>> AISearch::EmbedQuery(const std::string& text) { return engines_.EmbedQuery(text); }

base::Status AISearch::SwitchFamily(const std::string& family) { return engines_.SwitchFamily(family); }

seams::SmokeTestResult AISearch::RunSigLIP2SmokeTest() {
  auto r = engines_.RunSigLIP2SmokeTest();
  return {r.passed, std::move(r.message)};
}

seams::PackStatus AISearch::ValidateSigLIP2(const std::string& dir) {
  modelpack::PackStatus st = modelpack::ValidateSigLIP2(dir);
  seams::PackStatus out{.dirSet = st.DirSet,
                        .dir = st.Dir,
                        .dirExists = st.DirExists,
                        .files = {},
                        .manifestValid = st.ManifestValid,
                        .ready = st.Ready,
                        .id = st.ID,
                        .displayName = st.DisplayName,
                        .embeddingDim = st.EmbeddingDim,
                        .issues = st.Issues};
  // The file entries have a type of their own on each side, so they are rebuilt one by one in the
  // order the check lists them.
  for (const auto& f : st.Files) out.files.push_back({f.Name, f.Present, f.Purpose});
  return out;
}

std::string AISearch::SampleManifestJSON() { return modelpack::SampleManifestJSON(); }

void AISearch::IndexUploadedCameraRollVector(const std::string& deviceId, const std::string& fileName,
                                             int64_t rowId) {
  // A name of blanks only becomes empty and is refused below. The trimmed name both forms the
  // thumbnail path and is the name stored with the vector.
  const std::string name = base::TrimSpace(fileName);
  if (deviceId.empty() || name.empty() || rowId <= 0 || app_ == nullptr || !deviceMgr_) return;
  auto ctx = deviceMgr_->Get(deviceId);
  if (!ctx || !*ctx) return;
  // The task carries this id with it; indexUploadedVector compares it with the engine active when
  // the task runs and so notices a switch made while it waited.
  const std::string modelID = engines_.activeDescriptor().ModelID;
  // An upload adds to an existing store but does not start one: an album without a store for this
  // model is left alone here, and the task uses Open rather than OpenOrCreate.
  if (!vectordb::Exists((*ctx)->Path, modelID)) return;
  // The suffix follows the full file name, extension included: "a.jpg" is looked up as
  // "a.jpg.thumb".
  const std::string thumb = base::JoinPath((*ctx)->ThumbDir, name + ".thumb");
  if (!base::FileExists(thumb)) return;
  diag::ActivityHandle activity = diag::beginActivity("Upload AI indexing queued or running");
  // The closure holds copies because the caller's strings may be gone when it runs.
  // shared_from_this requires that a shared_ptr already owns this object, otherwise it throws. The
  // phone's context is not captured; the task looks it up again.
  crashlog::StartTask("vector.upload.index", [self = shared_from_this(), activity, deviceId, modelID, thumb, name,
                                              rowId] {
    // Declared before the lock: on every way out the lock goes first, then the folder size
    // is marked and the activity ends.
    struct Finish {
      AISearch& s;
      const std::string& id;
      const diag::ActivityHandle& done;
      // Its references point at copies held by the closure, which outlive this local. Being a
      // destructor, it also runs when indexUploadedVector returns early, so the activity does not
      // stay open after a skipped or failed file.
      ~Finish() {
        s.app_->invalidateStorageSize(id);
        done();
      }
    } finish{*self, deviceId, activity};
    // Queued uploads take turns here, so only one of these tasks at a time encodes and writes.
    std::lock_guard lock(self->app_->uploadVectorIndexMu());
    self->indexUploadedVector(deviceId, modelID, thumb, name, rowId);
  });
}

// Runs inside the queued task with uploadVectorIndexMu held. Time may have passed since queueing,
// so the phone, the store and the active model are all checked again; a change in one of them ends
// the work without a log line.
void AISearch::indexUploadedVector(const std::string& deviceId, const std::string& modelID, const std::string& thumb,
                                   const std::string& fileName, int64_t rowId) {
  auto ctx = deviceMgr_->Get(deviceId);
  if (!ctx || !*ctx) return;
  const std::string& albumDir = (*ctx)->Path;
  if (!vectordb::Exists(albumDir, modelID)) return;
  auto eng = engines_.ActiveEngine();
  // A family switched since the upload was queued: this vector belongs to no store here.
  if (eng && (*eng)->Descriptor().ModelID != modelID) return;
  // A missing engine is folded into the same error as a failed encoding, so the one log branch
  // below covers both.
  base::Result<std::vector<float>> vec = eng ? (*eng)->EncodeImage(thumb) : base::Fail(eng.error());
  if (!vec) {
    base::Logf("vector upload index: encode unavailable device={} file={} model={}: {}", deviceId, fileName, modelID,
               vec.error());
    return;
  }
  auto store = vectordb::Open(albumDir, modelID);
  if (!store) {
    base::Logf("vector upload index: open db device={} file={} model={}: {}", deviceId, fileName, modelID,
               store.error());
    return;
  }
  // The UI is refreshed only when the vector was written. A failed write is logged and still goes
  // on to the Close below.
  if (auto st = store->SetEmbedding(fileName, rowId, *vec); !st) {
    base::Logf("vector upload index: set embedding device={} file={} model={}: {}", deviceId, fileName, modelID,
               st.error());
  } else {
    app_->EmitUIRefresh();
  }
  (void)store->Close();
}

seams::RouteAnswer AISearch::handleSearch(const seams::RouteRequest& req) {
  // The manager is passed as a raw pointer and may be null, in which case the route treats every
  // phone as unknown.
  return search::handleSearch(SearchRouteDeps{settings_, engines_, deviceMgr_.get()}, req);
}

std::string AISearch::ModelPath() { return clip_.ModelPath(); }
bool AISearch::Available() { return clip_.Available(); }
bool AISearch::TextAvailable() { return clip_.TextAvailable(); }
bool AISearch::DefaultModelsEmbedded() { return clip_.DefaultModelsEmbedded(); }
base::Status AISearch::EnsureExtracted() { return clip_.EnsureExtracted(); }

base::Result<seams::ExtractedTextModel> AISearch::EnsureTextExtracted() {
  auto paths = clip_.EnsureTextExtracted();
  if (!paths) return base::Fail(paths.error());
  return seams::ExtractedTextModel{.textModelPath = paths->textModelPath, .runtimePath = paths->runtimePath};
}

base::Result<std::unique_ptr<seams::VectorStore>> AISearch::Open(const std::string& albumDir,
                                                                 const std::string& modelID) {
  return Handed(vectordb::Open(albumDir, modelID));
}

base::Result<std::unique_ptr<seams::VectorStore>> AISearch::OpenOrCreate(const std::string& albumDir,
                                                                         const std::string& modelID) {
  return Handed(vectordb::OpenOrCreate(albumDir, modelID));
}

base::Result<std::vector<seams::FileRef>> AISearch::ListMissingRefs(const std::string& albumDir,
                                                                    const std::string& modelID,
                                                                    const std::vector<seams::FileRef>& refs) {
  // vectordb takes its own reference type, so ids and names are copied over for the call and the
  // missing ones are turned back afterwards, in the order vectordb returned them.
  std::vector<db::FileRef> album;
  album.reserve(refs.size());
  for (const auto& r : refs) album.push_back({r.id, r.fileName});
  auto missing = vectordb::ListMissingRefs(albumDir, modelID, album);
  if (!missing) return base::Fail(missing.error());
  std::vector<seams::FileRef> out;
  out.reserve(missing->size());
  for (auto& r : *missing) out.push_back({r.ID, std::move(r.Filename)});
  return out;
}

void AISearch::RemoveEmptyFile(const std::string& albumDir, const std::string& modelID) {
  vectordb::RemoveEmptyFile(albumDir, modelID);
}

base::Result<seams::IndexStatus> AISearch::IndexStatusFor(const std::string& albumDir, const std::string& modelID,
                                                          int64_t totalRefs) {
  auto st = vectordb::IndexStatusFor(albumDir, modelID, totalRefs);
  if (!st) return base::Fail(st.error());
  return seams::IndexStatus{.embedded = st->Embedded, .total = st->Total, .complete = st->Complete};
}

base::Result<int64_t> AISearch::DeleteFilenamesFromAllModels(const std::string& albumDir,
                                                            const std::vector<std::string>& fileNames) {
  return vectordb::DeleteFilenamesFromAllModels(albumDir, fileNames);
}

}  // namespace tolvo::app::search
