/*
 * Answers for AI search until an implementation is installed in the process-wide slot that
 * search() reads. Calls that need an engine, a store or the built-in model fail with a fixed text,
 * while questions about state and clean-up calls give a harmless success. A caller can therefore
 * use the result of search() without first asking whether AI search is there.
 */
#include "app/seams/search.h"

#include "app/seams/internal.h"

namespace tolvo::app::seams {
namespace {

// The three helpers return std::unexpected, which converts to a Status as well as to a Result of
// any value type, so one helper serves both kinds of call.
std::unexpected<base::Error> NoEngine() { return base::Fail(std::string(kSearchEngineUnavailable)); }
std::unexpected<base::Error> NoStore() { return base::Fail(std::string(kVectorStoreUnavailable)); }
std::unexpected<base::Error> NotCarried() { return base::Fail(std::string(kEmbeddedModelUnavailable)); }

}  // namespace

base::Status AISearch::ActiveEngine() { return NoEngine(); }
bool AISearch::ActiveEngineLoaded() { return false; }
base::Result<std::vector<float>> AISearch::EncodeImage(const std::string&, const std::string&) { return NoEngine(); }
base::Result<std::vector<float>> AISearch::EmbedQuery(const std::string&) { return NoEngine(); }
base::Status AISearch::SwitchFamily(const std::string&) { return NoEngine(); }
SmokeTestResult AISearch::RunSigLIP2SmokeTest() { return {false, std::string(kSearchEngineUnavailable)}; }

// The folder is never looked at: dirExists, manifestValid and ready keep their false defaults even
// when dir names a real pack.
PackStatus AISearch::ValidateSigLIP2(const std::string& dir) {
  PackStatus s;
  s.dirSet = !dir.empty();
  s.dir = dir;
  s.issues = {std::string(kSearchEngineUnavailable)};
  return s;
}
std::string AISearch::SampleManifestJSON() { return ""; }

std::string AISearch::ModelPath() { return ""; }
bool AISearch::Available() { return false; }
bool AISearch::TextAvailable() { return false; }
bool AISearch::DefaultModelsEmbedded() { return false; }
base::Status AISearch::EnsureExtracted() { return NotCarried(); }
base::Result<ExtractedTextModel> AISearch::EnsureTextExtracted() { return NotCarried(); }

base::Result<std::unique_ptr<VectorStore>> AISearch::Open(const std::string&, const std::string&) { return NoStore(); }
base::Result<std::unique_ptr<VectorStore>> AISearch::OpenOrCreate(const std::string&, const std::string&) {
  return NoStore();
}
base::Result<std::vector<FileRef>> AISearch::ListMissingRefs(const std::string&, const std::string&,
                                                             const std::vector<FileRef>& refs) {
  // With no store no reference has a row, so the whole list comes back in the caller's order.
  return refs;
}
void AISearch::RemoveEmptyFile(const std::string&, const std::string&) {}
base::Result<IndexStatus> AISearch::IndexStatusFor(const std::string&, const std::string&, int64_t totalRefs) {
  // Complete stays false even for a totalRefs of 0, as IndexStatus asks for a total above 0.
  return IndexStatus{0, totalRefs, false};
}
base::Result<int64_t> AISearch::DeleteFilenamesFromAllModels(const std::string&, const std::vector<std::string>&) {
  // A success with 0 rows, not an error, so a caller can tell "nothing to remove" from a failed
  // removal.
  return 0;
}

void AISearch::IndexUploadedCameraRollVector(const std::string&, const std::string&, int64_t) {}
RouteAnswer AISearch::handleSearch(const RouteRequest&) { return internal::PlainError(503, kSearchRouteUnavailable); }

std::shared_ptr<AISearch> search() { return internal::SlotOf<AISearch>().Get(); }

void Install(std::shared_ptr<AISearch> impl) { internal::SlotOf<AISearch>().Set(std::move(impl)); }

}  // namespace tolvo::app::seams
