// The re-sync's embedding and face phases. Each is a small object whose steps follow one
// another in Run; the free functions around them hold the failure containment, so an
// exception from a seam ends only its phase and the re-sync goes on.
#include "app/media/resync_ai.h"

#include <exception>
#include <memory>
#include <optional>

#include "aisearch/descriptor.h"
#include "app/seams/faces.h"
#include "app/seams/persons.h"
#include "app/seams/search.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "diag/debuglog.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::app::media {
namespace {

constexpr int kFaceWorkers = 3;
// Missing thumbnails named one by one in the debug log; the rest are only counted.
constexpr int64_t kNamedMissingThumbs = 3;

// Logs a line to the process log and the same line to the debug log.
void LogBoth(const std::string& line) {
  base::LogPrint(line);
  diag::addDebugLogMessage(line);
}

// The thumbnail's embedding; an exception inside the encoder becomes the row's error.
base::Result<std::vector<float>> Encode(seams::AISearch& search, const std::string& thumb,
                                        const std::string& modelID) {
  // Caught per row, so one image the encoder throws on costs that row and not the whole phase.
  try {
    return search.EncodeImage(thumb, modelID);
  } catch (...) {
    return base::Fail(fmt::format("panic: {}", resyncPanicText(std::current_exception())));
  }
}

// Embeds the thumbnails of those album files that have no vector for the active model. Run opens
// the store and fills it, Finish closes it, and the caller must reach Finish even when Run throws.
// Most members are references to the arguments of runResyncEmbeddingPhase, so the object must not
// outlive that call.
class EmbeddingPhase {
 public:
  EmbeddingPhase(const config::Settings& settings, const std::string& albumDir,
                 const std::shared_ptr<db::DB>& database, const std::string& albumName,
                 const ResyncProgressFn& progress, const StopFn& stop, const std::string& thumbDir,
                 std::mutex& countersMu, ResyncResult& result)
      : settings_(settings),
        albumDir_(albumDir),
        database_(database),
        albumName_(albumName),
        progress_(progress),
        stop_(stop),
        thumbDir_(thumbDir),
        countersMu_(countersMu),
        result_(result),
        search_(seams::search()) {}

  void Run() {
    // Set before MissingRefs, which reads it, and kept for the whole phase so that listing,
    // encoding and storing agree on one model.
    modelID_ = aisearch::ActiveDescriptor(settings_).ModelID;
    auto missing = MissingRefs();
    if (!missing) {
      base::Logf("resync: ListMissing embeddings: {}", missing.error());
      diag::addDebugLog("resync: ListMissing embeddings error: {}", missing.error());
      return;
    }
    const auto total = static_cast<int64_t>(missing->size());
    base::Logf("resync: embed phase: {} rows missing embedding for model {} (folder={})", total, modelID_, albumName_);
    diag::addDebugLog("resync: embed phase: {} rows missing embedding (folder={})", total, albumName_);
    // With nothing missing, the phase ends before the encoder is asked for, the store is opened or
    // progress is reported.
    if (total == 0) return;
    // Checked before the store is opened, so an unavailable encoder leaves no new store file
    // behind.
    if (auto engine = search_->ActiveEngine(); !engine) {
      base::Logf("resync: AI search encoder unavailable, skipping embeddings: {}", engine.error());
      diag::addDebugLog("resync: AI search encoder unavailable: {}", engine.error());
      return;
    }
    auto store = search_->OpenOrCreate(albumDir_, modelID_);
    if (!store) {
      base::Logf("resync: open vector db: {}", store.error());
      return;
    }
    // From here on Finish has a store to close, whether the loop ends, is stopped or throws.
    store_ = std::move(*store);
    base::Logf("resync: AI search encoder ready, embedding {} items", total);
    progress_(0, total, "vector");
    for (int64_t i = 0; i < total; ++i) {
      // Asked between rows, so a stop lets the current row finish and keeps what is already
      // stored. An empty stop_ means the phase cannot be stopped.
      if (stop_ && stop_()) break;
      EmbedOne((*missing)[static_cast<size_t>(i)]);
      // Counts rows handled, not rows embedded: of 5 missing rows with 2 thumbnails absent,
      // progress still ends at 5 of 5 while 3 are embedded at most.
      progress_(i + 1, total, "vector");
    }
    LogBoth(fmt::format("resync: embed phase done: embedded={}, thumb_missing={}, total={}", RunEmbedded(),
                        thumbMissing_, total));
  }

  // Closes the store and, when this phase stored nothing, drops an empty store file.
  void Finish() {
    // Null when Run returned before opening a store, or when Finish has already been here.
    if (!store_) return;
    // Moved out before anything that may throw. If Close or RemoveEmptyFile throws, the second
    // Finish from the caller's handler finds store_ null and does not close the store twice.
    const std::unique_ptr<seams::VectorStore> store = std::move(store_);
    (void)store->Close();
    // Tests this phase's own count, not result_.Embedded, which the caller owns and may have
    // filled from elsewhere. The store is closed by now, so the file is no longer held open
    // through it.
    if (embedded_ == 0) search_->RemoveEmptyFile(albumDir_, modelID_);
  }

 private:
  // Takes all rows of the album's database and lets the search seam pick those without an
  // embedding for modelID_. The file names are moved out of rows, which is not used afterwards.
  base::Result<std::vector<seams::FileRef>> MissingRefs() {
    auto rows = database_->ListAllFileRefs();
    if (!rows) return base::Fail(rows.error());
    std::vector<seams::FileRef> refs;
    refs.reserve(rows->size());
    for (auto& r : *rows) refs.push_back(seams::FileRef{r.ID, std::move(r.Filename)});
    return search_->ListMissingRefs(albumDir_, modelID_, refs);
  }

  // Reads the shared result under the caller's mutex, so the figure in the closing log line is the
  // result's total and can differ from embedded_.
  int64_t RunEmbedded() {
    std::lock_guard lock(countersMu_);
    return result_.Embedded;
  }

  // Handles one row; a missing thumbnail, a failed encode or a failed write is noted and ends just
  // this row, and the loop goes on.
  void EmbedOne(const seams::FileRef& ref) {
    // The suffix is added to the full file name, extension included: "IMG_1.jpg" is looked up as
    // "IMG_1.jpg.thumb".
    const std::string thumb = base::JoinPath(thumbDir_, ref.fileName + ".thumb");
    if (thumbnail::PreviewMissing(thumb, thumbnail::PreviewKind::kImage)) {
      thumbMissing_ += 1;
      // The counter is raised first, so the 1st to 3rd missing thumbnails are named and the 4th
      // shows up just in the closing total.
      if (thumbMissing_ <= kNamedMissingThumbs) {
        diag::addDebugLog("resync: embed skip {}: thumb missing at {}", ref.fileName, thumb);
      }
      return;
    }
    auto vec = Encode(*search_, thumb, modelID_);
    if (!vec) {
      base::Logf("resync: embed {}: {}", ref.fileName, vec.error());
      diag::addDebugLog("resync: embed failed {}: {}", ref.fileName, vec.error());
      return;
    }
    if (auto st = store_->SetEmbedding(ref.fileName, ref.id, *vec); !st) {
      base::Logf("resync: SetEmbedding {}: {}", ref.fileName, st.error());
      return;
    }
    // Both counts rise after the write has succeeded, so embedded_ at 0 means this phase stored
    // nothing, which Finish relies on. The lock is for result_ alone; embedded_ is private to the
    // phase.
    embedded_ += 1;
    std::lock_guard lock(countersMu_);
    result_.Embedded += 1;
  }

  const config::Settings& settings_;
  const std::string& albumDir_;
  const std::shared_ptr<db::DB>& database_;
  const std::string& albumName_;
  const ResyncProgressFn& progress_;
  const StopFn& stop_;
  const std::string& thumbDir_;
  std::mutex& countersMu_;
  ResyncResult& result_;
  // Fetched once at construction and held, so the phase stays with one search object from listing
  // to cleanup.
  const std::shared_ptr<seams::AISearch> search_;
  std::string modelID_;
  std::unique_ptr<seams::VectorStore> store_;
  int64_t embedded_ = 0;
  int64_t thumbMissing_ = 0;
};

// Releases App's face-index state however the face phase ends.
class FaceIndexClaim {
 public:
  // Does not claim anything itself. Build it after claimFaceIndex has returned true, or its
  // destructor would release a claim held by another job. Copying is barred because a copy would
  // release a second time.
  explicit FaceIndexClaim(ResyncHost& app) : app_(app) {}
  FaceIndexClaim(const FaceIndexClaim&) = delete;
  FaceIndexClaim& operator=(const FaceIndexClaim&) = delete;
  ~FaceIndexClaim() { app_.releaseFaceIndex(); }

 private:
  ResyncHost& app_;
};

// Indexes the faces of the named files, links the album's persons into the phone's store, then
// announces completion. It holds references to the arguments of runResyncFacePhase and lives for
// that one statement.
class FacePhase {
 public:
  FacePhase(const StopFn& stop, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
            const ResyncProgressFn& progress, const std::string& scanDir, const std::vector<std::string>& names,
            const std::string& albumDir, const std::string& thumbDir)
      : stop_(stop),
        app_(app),
        deviceId_(deviceId),
        albumName_(albumName),
        progress_(progress),
        scanDir_(scanDir),
        names_(names),
        albumDir_(albumDir),
        thumbDir_(thumbDir) {}

  // Runs with the face-index state already claimed.
  void Run() {
    auto faces = seams::faces();
    auto engine = faces->ActiveEngine();
    // Comes before any progress is reported, so without an engine the listeners see no face phase
    // begin.
    if (!engine) {
      base::Logf("resync: face engine unavailable, skipping face index: {}", engine.error());
      diag::addDebugLog("resync: face engine unavailable: {}", engine.error());
      return;
    }
    base::Logf("resync: face phase: indexing missing faces for model {} (folder={})", (*engine)->ModelID(),
               albumName_);
    diag::addDebugLog("resync: face phase: indexing missing faces (folder={})", albumName_);
    // The opening total is the length of the whole name list; later totals are whatever IndexAlbum
    // reports through its callback.
    const auto total = static_cast<int64_t>(names_.size());
    progress_(0, total, "face");
    EmitProgress(0, total, "indexing");
    // The callbacks capture this, so they must not be called once IndexAlbum has returned and the
    // phase object is gone. The call's own status arrives after the indexing, which is what lets
    // the steps below rely on its outcome.
    auto st = faces->IndexAlbum(
        scanDir_, albumDir_, thumbDir_, names_, *engine, kFaceWorkers,
        [this](int64_t done, int64_t all) { OnProgress(done, all); },
        [this](const std::string& word) { OnPhase(word); }, [this] { return Stopped(); });
    // A cancellation is told apart just for the log wording. Stopped or failed, the phase returns
    // without linking persons and without sending faceIndexComplete.
    if (!st) {
      LogBoth(st.error().Is(seams::kErrFaceClusteringCanceled)
                  ? fmt::format("resync: face index stopped folder={}", albumName_)
                  : fmt::format("resync: face index failed: {}", st.error()));
      return;
    }
    // Linking reads the album's face database, so it follows the indexing. It also precedes the
    // completion event, so listeners that reload on that event find the new links. A failed link
    // does not hold the event back.
    LinkPersons();
    app_.emit("faceIndexComplete", base::Json{{"deviceId", deviceId_}, {"folder", albumName_}});
    app_.emitRefreshUI();
  }

 private:
  void EmitProgress(int64_t done, int64_t total, const std::string& phase) {
    app_.emit("faceIndexProgress", base::Json{{"done", done},
                                              {"total", total},
                                              {"folder", albumName_},
                                              {"deviceId", deviceId_},
                                              {"phase", phase}});
  }

  // The indexing's callbacks: the face-index state first, then the re-sync's progress, never
  // both locks at once.
  void OnProgress(int64_t done, int64_t total) {
    // Stores the counts and gives back the current phase word, so the event carries both although
    // the indexer passed just the numbers.
    const std::string phase = app_.setFaceIndexCounts(done, total);
    progress_(done, total, "face");
    EmitProgress(done, total, phase);
  }

  void OnPhase(const std::string& word) {
    // The mirror of OnProgress: stores the word and gives back the last counts, so at 40 of 120 a
    // new phase is announced with 40 and 120 rather than zeros.
    const auto [done, total] = app_.setFaceIndexPhase(word);
    progress_(done, total, "face");
    EmitProgress(done, total, word);
  }

  // A stop of the re-sync or of face indexing stops the indexing.
  bool Stopped() {
    // The re-sync's own stop is asked first and may be empty; the face-index stop is read when the
    // first did not answer yes.
    if (stop_ && stop_()) return true;
    return app_.faceIndexStopRequested();
  }

  void LinkPersons() {
    auto st = seams::persons()->resolveGlobalFacesForAlbum(deviceId_, albumName_);
    // The face index itself is complete at this point, so a failed link is logged and the phase
    // still ends as a success.
    if (st) return;
    base::Logf("resync: global faces resolve device={} folder={}: {}", base::Quote(deviceId_),
               base::Quote(albumName_), st.error());
    diag::addDebugLog("resync: global face resolve failed folder={}: {}", albumName_, st.error());
  }

  const StopFn& stop_;
  ResyncHost& app_;
  const std::string& deviceId_;
  const std::string& albumName_;
  const ResyncProgressFn& progress_;
  const std::string& scanDir_;
  const std::vector<std::string>& names_;
  const std::string& albumDir_;
  const std::string& thumbDir_;
};

}  // namespace

void runResyncEmbeddingPhase(const config::Settings& settings, const std::string& albumDir,
                             const std::shared_ptr<db::DB>& database, const std::string& albumName,
                             const ResyncProgressFn& progress, const StopFn& stop, const std::string& thumbDir,
                             std::mutex& countersMu, ResyncResult& result) {
  // Declared outside the try so that the handler can still reach the phase and close its store. It
  // stays empty if the constructor throws.
  std::optional<EmbeddingPhase> phase;
  try {
    phase.emplace(settings, albumDir, database, albumName, progress, stop, thumbDir, countersMu, result);
    phase->Run();
    phase->Finish();
  } catch (...) {
    const std::string what = resyncPanicText(std::current_exception());
    try {
      // Closes the store after a throw in Run. If the throw came from Finish itself, store_ is
      // already null and this call does nothing. The inner try keeps a failing close from leaving
      // the handler and ending the re-sync.
      if (phase) phase->Finish();
    } catch (...) {
      base::Logf("resync: embed phase close failed: {}", resyncPanicText(std::current_exception()));
    }
    base::Logf("resync: embed phase panicked, skipping embeddings: {}", what);
    diag::addDebugLog("resync: embed phase panic (skipped, resync continues): {}", what);
  }
}

void runResyncFacePhase(const StopFn& stop, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                        const ResyncProgressFn& progress, const std::string& scanDir,
                        const std::vector<std::string>& names, const std::string& albumDir,
                        const std::string& thumbDir) {
  try {
    // Asked before the claim, so a re-sync that is already stopped leaves the face-index state
    // alone.
    if (stop && stop()) return;
    // On refusal the return comes before the claim object exists, so the running job's state is
    // not released.
    if (!app.claimFaceIndex(deviceId, albumName)) {
      base::Logf("resync: face phase skipped; face index already running");
      return;
    }
    // Outlives the phase object made on the next line. When Run throws, unwinding releases the
    // state before the handler below logs, so another face index can be claimed from then on.
    FaceIndexClaim claim(app);
    FacePhase(stop, app, deviceId, albumName, progress, scanDir, names, albumDir, thumbDir).Run();
  } catch (...) {
    const std::string what = resyncPanicText(std::current_exception());
    base::Logf("resync: face phase panicked, skipping face index: {}", what);
    diag::addDebugLog("resync: face phase panic (skipped, resync continues): {}", what);
  }
}

}  // namespace tolvo::app::media
