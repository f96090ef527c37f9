/*
 * Runs face indexing in background tasks, in two ways. An album job resolves its engine, folders
 * and file names on the caller's thread into a JobPlan, claims the app's face-index run and then
 * indexes, reports progress and links the faces to the phone's persons. Uploaded camera roll files
 * instead collect per device in uploadFaceBatchQueue, which a single runner task drains batch by
 * batch. Uploads give way to album jobs: while a run is active they are neither queued nor
 * indexed.
 */
#include "app/faces/jobs.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <thread>

#include "app/albums/folder_stats.h"
#include "app/faces/faces.h"
#include "app/media/resync_helpers.h"
#include "app/seams/albums.h"
#include "app/seams/faces.h"
#include "app/seams/persons.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "diag/activity.h"
#include "face/facedb.h"
#include "face/index.h"
#include "face/paths.h"
#include "facerec/descriptor.h"

namespace tolvo::app::faces {
namespace {

// The face-index job's indexing workers, as the re-sync's face phase has them.
constexpr int kJobWorkers = 3;

// Runs fn when it goes out of scope, on every way out, exceptions included.
template <typename F>
class Finally {
 public:
  // Copying is deleted so that f_ runs once. It runs in a destructor, which is noexcept by
  // default, so an exception that leaves f_ ends the process.
  explicit Finally(F f) : f_(std::move(f)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { f_(); }

 private:
  F f_;
};

// Rethrowing is how the type behind an exception_ptr is reached. The pointer must not be null, so
// call this with std::current_exception() inside a catch block.
std::string panicText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// What one job works on.
struct JobPlan {
  std::string deviceId;
  std::string album;
  bool clear = false;
  // Held for the whole job, so the engine stays alive even if the cache moves on to another one.
  std::shared_ptr<seams::FaceEngine> engine;
  // Taken from the engine above, so that clearing and indexing concern the same model even when
  // the settings change meanwhile.
  std::string modelID;
  // Where the images are read; the same as albumDir for the phone's own album and for a memory
  // album without a usable source folder.
  std::string sourceDir;
  std::string albumDir;
  std::string thumbDir;
  std::vector<std::string> names;
};

}  // namespace

// ---- uploadFaceBatchQueue

bool uploadFaceBatchQueue::enqueue(const std::string& deviceId, const std::string& fileName) {
  // True tells the caller to start the runner. The flag is set under the same lock, so of two
  // uploads arriving together only one gets true. Names are not deduplicated: a file queued twice
  // counts twice in remaining.
  std::lock_guard lock(mu);
  pending[deviceId].push_back(fileName);
  ++remaining;
  if (running) return false;
  running = true;
  return true;
}

std::map<std::string, std::vector<std::string>> uploadFaceBatchQueue::take() {
  std::lock_guard lock(mu);
  std::map<std::string, std::vector<std::string>> out;
  out.swap(pending);
  // Cleared under the lock that saw the queue empty. Were it cleared later, a file queued in
  // between would get false from enqueue and wait with no runner to take it.
  if (out.empty()) running = false;
  return out;
}

// Loops until a take finds nothing. Files that arrive during the pause or while a batch is worked
// on form the next batches, one per device. The batch function must not throw: that would skip the
// subtraction and leave running set with no runner.
void uploadFaceBatchQueue::run(std::chrono::milliseconds pause, const BatchFn& batch) {
  for (;;) {
    std::this_thread::sleep_for(pause);
    auto batches = take();
    if (batches.empty()) return;
    for (const auto& [deviceId, files] : batches) {
      batch(deviceId, files);
      std::lock_guard lock(mu);
      // Lowered only after the batch, so the status still counts files in hand. With 3 files of
      // one phone and 2 of another it shows 5, then 2 after the first batch, then nothing.
      remaining -= static_cast<int64_t>(files.size());
    }
  }
}

std::string uploadFaceBatchQueue::activityStatus() const {
  std::lock_guard lock(mu);
  if (remaining <= 0) return "";
  return fmt::format("Upload face processing: {} files pending completion", remaining);
}

bool uploadFaceBatchQueue::runnerExists() const {
  std::lock_guard lock(mu);
  return running;
}

// ---- FaceJobs

FaceJobs::FaceJobs(core::App& app, seams::FaceIndexing& faces, FaceJobsOptions options)
    : app_(app), faces_(faces), options_(options) {}

base::Status FaceJobs::StartFaceIndex(const std::string& deviceId, const std::string& albumName) {
  return startFaceIndex(deviceId, albumName, false);
}

base::Status FaceJobs::StartFaceIndexClear(const std::string& deviceId, const std::string& albumName) {
  return startFaceIndex(deviceId, albumName, true);
}

void FaceJobs::StopFaceIndex() { app_.faceIndex().requestStop(); }

// Every refusal comes before the run is claimed, so an error return leaves no claim behind.
base::Status FaceJobs::startFaceIndex(const std::string& deviceId, const std::string& albumName, bool clear) {
  auto engine = faces_.ActiveEngine();
  if (!engine) return base::FailWrap("face recognition unavailable: ", engine.error());
  auto plan = std::make_shared<JobPlan>();
  plan->deviceId = deviceId;
  plan->album = albumName;
  plan->clear = clear;
  plan->engine = *engine;
  plan->modelID = (*engine)->ModelID();

  devicectx::Manager* mgr = app_.deviceManager();
  std::shared_ptr<db::DB> database;
  std::shared_ptr<db::DB> statsDB;  // none for the phone's own album
  if (albumName == "default") {
    // A missing manager is turned into a null context, so it gives the same "not found" answer as
    // an unknown device.
    auto ctx = mgr ? mgr->Get(deviceId) : base::Result<std::shared_ptr<devicectx::Ctx>>(nullptr);
    if (!ctx || !*ctx) return base::Fail("device " + base::Quote(deviceId) + " not found");
    plan->albumDir = plan->sourceDir = (*ctx)->Path;
    plan->thumbDir = (*ctx)->ThumbDir;
    database = (*ctx)->DB;
  } else {
    auto sub =
        mgr ? mgr->GetSubfolder(deviceId, albumName) : base::Result<std::shared_ptr<devicectx::SubfolderCtx>>(nullptr);
    if (!sub || !*sub) return base::Fail("folder " + base::Quote(albumName) + " not found");
    const devicectx::SubfolderCtx& album = **sub;
    auto albumsSeam = seams::albums();
    const std::string recorded = album.SourcePath();
    plan->sourceDir = albumsSeam->recoverSubfolderSourcePath(deviceId, albumName, recorded);
    if (plan->sourceDir.empty()) {
      // An empty recovered path normally falls back to the album folder. The job is refused only
      // when all three hold: the recorded source is missing, the album folder has no media files,
      // and yet the album has indexed rows, whose images could then not be read.
      if (albumsSeam->albumSourcePathMissing(recorded, album.Path) && media::CountMediaFilesInDir(album.Path) == 0 &&
          albumsSeam->memoryAlbumHasIndexedRows(album.Path)) {
        return base::Fail("memory album source folder is missing; use Relocate source folder before face indexing");
      }
      plan->sourceDir = album.Path;
    }
    plan->albumDir = album.Path;
    plan->thumbDir = album.ThumbDir;
    database = album.DB;
    statsDB = album.DB;
  }

  // A missing database or a failed listing is no refusal: it is logged and the job goes on with an
  // empty name list.
  auto rows =
      database ? database->ListAll() : base::Result<std::vector<db::BackedUpFile>>(base::Fail("no media database"));
  if (!rows) {
    base::Logf("face index: ListAll {}: {}", base::Quote(albumName), rows.error());
  } else {
    for (const db::BackedUpFile& f : *rows) plan->names.push_back(f.Filename);
  }

  // A refused claim still answers success; no task starts and no event is sent. From here on, the
  // task's finish step is what releases the run.
  if (!app_.claimFaceIndex(deviceId, albumName)) return {};

  auto refresh = albums::refreshMemoryAlbumStatsAfter(app_.settings(), statsDB, plan->albumDir, plan->sourceDir);
  // The task outlives this call, so it shares ownership of the plan and takes the refresh by
  // value; the FaceJobs itself must outlive the task.
  app_.startTask("face.index", [this, plan, refresh = std::move(refresh)] {
    const JobPlan& p = *plan;
    // Every way out: the statistics refreshed, the folder size stale, the run released and
    // the page told, so that a job that throws does not leave the run marked active.
    bool refreshed = false;
    // The statistics are normally refreshed right after indexing, and the call in finish then does
    // nothing. If the job throws earlier, the call in finish is the one that counts.
    auto refreshOnce = [&] {
      if (refreshed) return;
      refreshed = true;
      refresh();
    };
    Finally finish([&] {
      refreshOnce();
      app_.invalidateStorageSize(p.deviceId);
      // Released before faceIndexComplete is sent, so that a page which starts the next run on
      // that event does not meet this run's claim.
      app_.releaseFaceIndex();
      app_.emit("faceIndexComplete", base::Json{{"deviceId", p.deviceId}, {"folder", p.album}});
      app_.EmitUIRefresh();
    });
    auto emitProgress = [&](int64_t done, int64_t total, const std::string& phase) {
      app_.emit(
          "faceIndexProgress",
          base::Json{
              {"done", done}, {"total", total}, {"folder", p.album}, {"deviceId", p.deviceId}, {"phase", phase}});
    };

    if (p.clear) {
      // A failed clear is only logged, and the indexing then runs over whatever faces remain.
      if (auto st = face::ClearFaceIndex(p.albumDir, p.modelID); !st) {
        base::Logf("face index clear folder={} model={}: {}", base::Quote(p.album), base::Quote(p.modelID), st.error());
      }
    }
    // Each callback stores its half of the state and gets the other half back, the counts callback
    // the phase and the phase callback the counts, so every progress event carries both. The
    // lambdas refer to locals of this task, so they must not be called after IndexAlbum returns.
    auto st = faces_.IndexAlbum(
        p.sourceDir, p.albumDir, p.thumbDir, p.names, p.engine, kJobWorkers,
        [&](int64_t done, int64_t total) { emitProgress(done, total, app_.setFaceIndexCounts(done, total)); },
        [&](const std::string& phase) {
          const auto [done, total] = app_.setFaceIndexPhase(phase);
          emitProgress(done, total, phase);
        },
        [&] { return app_.faceIndexStopRequested(); });
    // Done before the global linking, so the album's figures need not wait for it.
    refreshOnce();
    if (!st) {
      // A stop comes back as this error and is logged as a stop, not as a failure; either way the
      // linking is skipped.
      if (st.error().Is(seams::kErrFaceClusteringCanceled)) {
        base::Logf("face index stopped folder={}", base::Quote(p.album));
      } else {
        base::Logf("face index failed folder={}: {}", base::Quote(p.album), st.error());
      }
      return;
    }
    // A stop may also be requested after the indexing has already succeeded.
    if (app_.faceIndexStopRequested()) return;
    const auto [done, total] = app_.setFaceIndexPhase("resolving_global");
    emitProgress(done, total, "resolving_global");
    if (auto linked = seams::persons()->resolveGlobalFacesForAlbum(p.deviceId, p.album); !linked) {
      base::Logf("global faces: resolve album device={} folder={}: {}", base::Quote(p.deviceId), base::Quote(p.album),
                 linked.error());
    }
  });
  return {};
}

void FaceJobs::IndexUploadedCameraRollFace(const std::string& deviceId, const std::string& fileName) {
  const std::string id = base::TrimSpace(deviceId);
  const std::string name = base::TrimSpace(fileName);
  if (id.empty() || name.empty()) return;
  devicectx::Manager* mgr = app_.deviceManager();
  if (!mgr) return;
  auto ctx = mgr->Get(id);
  if (!ctx || !*ctx) return;
  const facerec::Descriptor desc = facerec::ActiveDescriptor(app_.settings());
  // Uploads only extend an index that exists: without a face database for the active model, the
  // file is left to a full album job.
  if (!base::FileExists(face::DBPath((*ctx)->Path, desc.ModelID))) return;
  if (app_.faceIndex().running()) return;
  // Must stay the last check, because once enqueue returns true the queue counts on a runner being
  // started.
  if (!uploadFaceQueue.enqueue(id, name)) return;
  app_.startTask("face.upload.index", [this] {
    uploadFaceQueue.run(options_.uploadPause, [this](const std::string& d, const std::vector<std::string>& files) {
      indexUploadedFaceBatch(d, files);
    });
  });
}

// Catches whatever the batch throws, so the runner can go on to its remaining files and its count
// stays right. The storage size is marked stale on every way out.
void FaceJobs::indexUploadedFaceBatch(const std::string& deviceId, const std::vector<std::string>& files) {
  Finally stale([&] { app_.invalidateStorageSize(deviceId); });
  try {
    indexBatch(deviceId, files);
  } catch (...) {
    crashlog::ReportPanic("face.upload.index", panicText(std::current_exception()));
  }
}

void FaceJobs::indexBatch(const std::string& deviceId, const std::vector<std::string>& files) {
  // Asked again because an album job may have started since the files were queued. Files of a
  // batch that returns early are not put back.
  if (app_.faceIndex().running()) return;
  devicectx::Manager* mgr = app_.deviceManager();
  if (!mgr) return;
  auto ctxResult = mgr->Get(deviceId);
  if (!ctxResult || !*ctxResult) return;
  const devicectx::Ctx& ctx = **ctxResult;
  auto engine = faces_.ActiveEngine();
  if (!engine) {
    base::Logf("face upload index: engine unavailable device={}: {}", deviceId, engine.error());
    return;
  }
  facerec::Descriptor desc = facerec::ActiveDescriptor(app_.settings());
  // The descriptor of the engine in hand replaces the one from the settings, which may have
  // changed between the two calls; the clean-up below must open the database of the model that
  // does the indexing.
  if (auto shared = std::dynamic_pointer_cast<SharedFaceEngine>(*engine)) desc = shared->engine()->Descriptor();

  bool indexed = false;
  {
    diag::ActivityScope activity(fmt::format("Indexing uploaded faces: {} files", files.size()));
    for (const std::string& file : files) {
      // Checked before each file, so a batch gives way to an album job after at most the file in
      // hand.
      if (app_.faceIndex().running()) return;
      // A file queued after a repair keeps its name, which the damaged bytes' faces and mark
      // still hold; without removing them the indexing would skip the repaired file. A new
      // upload never reuses a stored name, so for it this removes nothing.
      auto fdb = face::NewFaceDB(ctx.Path, desc.ModelID, desc.ClusterMetric, desc.ClusterThreshold,
                                 desc.ClusterCentroidThreshold);
      if (fdb) {
        // A failed removal or open is only logged, and the file is still handed to the indexing.
        if (auto removed = (*fdb)->DeleteSourceFilenames({file}); !removed) {
          base::Logf("face upload index: clear earlier faces device={} file={}: {}", deviceId, file, removed.error());
        }
        (void)(*fdb)->Close();
      } else {
        base::Logf("face upload index: clear earlier faces device={} file={}: {}", deviceId, file, fdb.error());
      }
      // The phone's folder is both source and album here. One file needs one worker, and the empty
      // callbacks mean no progress events and no stop check.
      auto st = faces_.IndexAlbum(ctx.Path, ctx.Path, ctx.ThumbDir, {file}, *engine, 1, nullptr, nullptr, nullptr);
      if (!st) {
        base::Logf("face upload index: device={} file={}: {}", deviceId, file, st.error());
        continue;
      }
      indexed = true;
    }
  }
  // Linking runs once per batch rather than per file: with 12 files of which 10 succeed it runs
  // once, and with none it is skipped along with the page refresh.
  if (!indexed) return;
  if (auto linked = seams::persons()->resolveGlobalFacesForAlbum(deviceId, "default"); !linked) {
    base::Logf("face upload index: resolve global device={} batch={}: {}", deviceId, files.size(), linked.error());
  }
  app_.EmitUIRefresh();
}

}  // namespace tolvo::app::faces
