#include "app/search/search.h"

#include "db/db.h"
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

base::Result<std::unique_ptr<seams::VectorStore>> Handed(base::Result<vectordb::VectorDB> store) {
  if (!store) return base::Fail(store.error());
  return std::make_unique<StoreHandle>(std::move(*store));
}

}  // namespace

AISearch::AISearch(AISearchOptions options) : runtime_(std::move(options.runtime)), clip_(*runtime_, options.clip) {}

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
