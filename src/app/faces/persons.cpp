/*
 * Matches one album's local persons into the phone's shared person store, drops links of removed
 * albums, and runs the rebuild that clears the store and resolves album after album on a worker
 * thread. The rebuild's progress sits in App's state: StartGlobalFacesRebuild claims it by setting
 * running, the worker advances it, and finishRebuild gives it up on success, failure or exception.
 * A stop request is a flag the worker reads between albums. The bindings at the end hand these
 * calls to the shell through the persons seam.
 */
#include "app/faces/persons.h"

#include <chrono>
#include <exception>
#include <set>
#include <thread>

#include "albumsdb/albumsdb.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "devicectx/devicectx.h"
#include "diag/activity.h"
#include "face/facedb.h"
#include "face/paths.h"
#include "facerec/descriptor.h"
#include "globalfaces/globalfaces.h"

namespace tolvo::app::faces {

namespace {

// Names the phone's own folder, not a subfolder, so the resolve uses the device path for it
// directly.
constexpr std::string_view kDefaultAlbum = "default";
// Fills the progress's current field from the start of a rebuild until the first album's name
// replaces it, which covers the time spent in ResetAll.
constexpr std::string_view kClearing = "Clearing global faces";

}  // namespace

base::Result<bool> hasFaceDB(const std::string& albumDir, const std::string& modelID) {
  auto perModel = base::PathExists(face::DBPath(albumDir, modelID));
  // A failed check is passed on as an error. Read as "no database", it would let the resolve go on
  // with an empty person list.
  if (!perModel) return base::Fail(perModel.error());
  if (*perModel) return true;
  if (modelID != face::kLegacyModelID) return false;
  return base::PathExists(base::JoinPath(albumDir, "faces.db"));
}

base::Status GlobalPersons::resolveGlobalFacesForAlbum(const std::string& deviceId, const std::string& albumName) {
  // Both handles are declared before cleanup, so its destructor runs while they still exist.
  std::unique_ptr<face::FaceDB> faceDB;
  std::unique_ptr<globalfaces::DB> store;
  auto activity = diag::beginActivity("Matching faces across albums");
  // On every way out: both handles closed, then the size marked dirty, then the activity.
  struct Cleanup {
    std::unique_ptr<face::FaceDB>& faceDB;
    std::unique_ptr<globalfaces::DB>& store;
    core::App& app;
    const std::string& deviceId;
    diag::ActivityHandle& activity;
    ~Cleanup() {
      if (store) (void)store->Close();
      if (faceDB) (void)faceDB->Close();
      // Reached on the early returns below as well, because cleanup is built before the ids are
      // checked.
      app.invalidateStorageSize(deviceId);
      activity();
    }
  } cleanup{faceDB, store, app_, deviceId, activity};

  if (deviceId.empty() || albumName.empty()) return {};
  auto* mgr = app_.deviceMgr().get();
  std::shared_ptr<devicectx::Ctx> ctx;
  if (mgr != nullptr) {
    auto got = mgr->Get(deviceId);
    if (got) ctx = *got;
  }
  // A failed lookup, a null context and an absent manager all end here. Past this point mgr is
  // known to be non-null, since ctx can come from nowhere else, so GetSubfolder needs no test of
  // its own.
  if (!ctx) return base::Fail(fmt::format("device {} not found", base::Quote(deviceId)));
  std::string albumDir;
  if (albumName == kDefaultAlbum) {
    albumDir = ctx->Path;
  } else {
    auto sub = mgr->GetSubfolder(deviceId, albumName);
    if (!sub || !*sub) return base::Fail(fmt::format("folder {} not found", base::Quote(albumName)));
    albumDir = (*sub)->Path;
  }

  // Read once, so the existence check and the open below use the same model even if the settings
  // change in between.
  facerec::Descriptor desc = facerec::ActiveDescriptor(app_.settings());
  std::vector<face::LocalPersonSummary> persons;
  auto has = hasFaceDB(albumDir, desc.ModelID);
  if (!has) return base::Fail(has.error());
  // Without a face database persons stays empty and ResolveAlbum still runs, with an empty list.
  if (*has) {
    auto opened = face::OpenFaceDB(albumDir, desc.ModelID, desc.ClusterMetric, desc.ClusterThreshold,
                                   desc.ClusterCentroidThreshold);
    if (!opened) return base::Fail(opened.error());
    faceDB = std::move(*opened);
    face::LocalPersons listed = faceDB->ListLocalPersonsForGlobal();
    if (listed.error) return base::Fail(*listed.error);
    persons = std::move(listed.persons);
  }

  // The store belongs to the phone's folder, so albums share it. It is opened after the listing
  // has succeeded; a face database that cannot be read therefore leaves it untouched.
  auto opened = globalfaces::DB::Open(ctx->Path);
  if (!opened) return base::Fail(opened.error());
  store = std::move(*opened);
  globalfaces::ResolveResult res = store->ResolveAlbum(albumName, persons);
  if (res.error) return base::Fail(*res.error);
  // The links are already resolved by now, so a failed report is logged and the call still
  // succeeds.
  if (auto rep = store->BuildReport(); !rep) base::Logf("global faces: report after resolve: {}", rep.error());
  base::Logf("global faces: resolved album={} linked={} created={}", base::Quote(albumName), res.Linked, res.Created);
  return {};
}

base::Status GlobalPersons::RemoveAlbumLinksForAlbums(const std::string& deviceId,
                                                      const std::vector<std::string>& albumNames) {
  auto* mgr = app_.deviceMgr().get();
  if (mgr == nullptr) return {};
  auto got = mgr->Get(deviceId);
  if (!got || !*got) return {};
  const std::string phoneDir = (*got)->Path;
  if (!globalfaces::Exists(phoneDir)) return {};
  auto opened = globalfaces::DB::Open(phoneDir);
  if (!opened) return base::Fail(opened.error());
  auto st = (*opened)->RemoveAlbumLinksForAlbums(albumNames);
  // Closed before the removal's result is looked at, so a failed removal closes the store too. The
  // removal's error wins; a close error is returned when the removal succeeded.
  auto closed = (*opened)->Close();
  if (!st) return st;
  return closed;
}

// Destroying a joinable std::thread ends the program, hence the join. It asks for no stop, so it
// can wait through all remaining albums unless StopGlobalFacesRebuild was called earlier.
GlobalPersons::~GlobalPersons() {
  std::lock_guard lock(workerMu_);
  if (worker_.joinable()) worker_.join();
}

seams::GlobalFacesRebuildProgress GlobalPersons::GetGlobalFacesRebuildProgress() {
  return app_.globalFacesRebuild().progress();
}

// The payload is a fresh snapshot taken here, so it may already be newer than the change that led
// to the call. Without a shell context nothing is sent, but the state can still be polled.
void GlobalPersons::emitGlobalFacesRebuildProgress(core::UIEvent event) {
  if (!app_.shellContext()) return;
  app_.Notify(event, seams::ToJSON(GetGlobalFacesRebuildProgress()));
}

base::Result<GlobalFacesRebuildFolders> GlobalPersons::collectGlobalFacesRebuildFolders(const std::string& deviceId) {
  if (base::TrimSpace(deviceId).empty()) return base::Fail("device id required");
  auto* mgr = app_.deviceMgr().get();
  std::shared_ptr<devicectx::Ctx> ctx;
  if (mgr != nullptr) {
    auto got = mgr->Get(deviceId);
    if (got) ctx = *got;
  }
  if (!ctx) return base::Fail(fmt::format("device {} not found", base::Quote(deviceId)));
  GlobalFacesRebuildFolders out;
  out.phoneDir = ctx->Path;
  out.albums.emplace_back(kDefaultAlbum);
  // No value and an empty set differ: no value (no albums database, or its listing failed) turns
  // the filter off, while an empty set drops all subfolders and leaves "default" alone.
  std::optional<std::set<std::string>> registered;
  if (ctx->AlbumsDB) {
    auto rows = ctx->AlbumsDB->ListFolders();
    if (rows) {
      registered.emplace();
      for (const auto& f : *rows) {
        std::string name = base::TrimSpace(f.Name);
        if (name.empty()) continue;
        if (base::HasPrefix(base::ToLowerASCII(base::TrimSpace(f.FullPath)), "semantic://virtual/")) continue;
        if (base::HasPrefix(f.Name, "__semantic__")) continue;
        registered->insert(std::move(name));
      }
    }
  }
  auto folders = mgr->ListSubfolders(deviceId);
  if (folders) {
    for (const auto& f : *folders) {
      std::string name = base::TrimSpace(f);
      if (name.empty()) continue;
      // With a and b on disk and just a registered, the result is "default", a. A failed subfolder
      // listing is no error and yields "default" alone.
      if (registered && !registered->contains(name)) continue;
      out.albums.push_back(std::move(name));
    }
  }
  return out;
}

base::Status GlobalPersons::StartGlobalFacesRebuild(const std::string& deviceId) {
  // Collected before the state is claimed, so an unknown device fails without disturbing the shown
  // progress.
  auto folders = collectGlobalFacesRebuildFolders(deviceId);
  if (!folders) return base::Fail(folders.error());
  // The running test and the claim share one update, so two callers cannot both start. "default"
  // plus two subfolders gives a total of 3.
  bool started = app_.globalFacesRebuild().update([&](core::GlobalFacesRebuildState& s) {
    if (s.running) return false;
    s.done = 0;
    s.total = static_cast<int64_t>(folders->albums.size());
    s.failed = 0;
    s.running = true;
    s.stopRequested = false;
    s.deviceId = deviceId;
    s.current = kClearing;
    s.startedAt = std::chrono::steady_clock::now();
    s.error.clear();
    s.canceled = false;
    return true;
  });
  if (!started) return base::Fail("global faces rebuild is already running");
  emitGlobalFacesRebuildProgress(core::UIEvent::globalFacesRebuildProgress);
  // A plain thread of its own; a crash inside it ends the job, not
  // the program, and is reported like a task's.
  std::lock_guard lock(workerMu_);
  // Assigning over a joinable std::thread would end the program, so the old one is joined first.
  if (worker_.joinable()) worker_.join();  // the last rebuild, already past its end
  // The id and folder list are owned by the lambda, as the caller's references may be gone before
  // the thread ends; self stays valid because the destructor joins.
  worker_ = std::thread([self = this, deviceId, f = std::move(*folders)] {
    try {
      self->runGlobalFacesRebuild(deviceId, f.phoneDir, f.albums);
    } catch (const std::exception& e) {
      crashlog::ReportPanic("runGlobalFacesRebuild", e.what());
      // Clears running, without which later starts would be refused.
      self->finishRebuild(deviceId, e.what());
    } catch (...) {
      crashlog::ReportPanic("runGlobalFacesRebuild", "unknown exception");
      self->finishRebuild(deviceId, "unknown exception");
    }
  });
  return {};
}

// The state is changed before the event goes out, so its snapshot shows the job ended. The counts
// and canceled stay readable until the next start.
void GlobalPersons::finishRebuild(const std::string& deviceId, const std::string& message) {
  app_.globalFacesRebuild().update([&](core::GlobalFacesRebuildState& s) {
    s.running = false;
    s.stopRequested = false;
    s.current.clear();
    s.error = message;
  });
  emitGlobalFacesRebuildProgress(core::UIEvent::globalFacesRebuildComplete);
  app_.invalidateStorageSize(deviceId);
}

void GlobalPersons::runGlobalFacesRebuild(const std::string& deviceId, const std::string& phoneDir,
                                          const std::vector<std::string>& albums) {
  {
    auto store = globalfaces::DB::Open(phoneDir);
    if (!store) return finishRebuild(deviceId, store.error().message());
    // The store is cleared and closed before the loop, where each resolve opens it anew. A failure
    // here ends the job before any album is touched.
    auto st = (*store)->ResetAll();
    (void)(*store)->Close();
    if (!st) return finishRebuild(deviceId, st.error().message());
  }
  auto& state = app_.globalFacesRebuild();
  for (const auto& album : albums) {
    // A stop that arrives during the last album finds no further check, so that job ends with
    // canceled still false.
    bool stop = state.update([&](core::GlobalFacesRebuildState& s) {
      if (!s.stopRequested) return false;
      s.canceled = true;
      return true;
    });
    if (stop) break;
    state.update([&](core::GlobalFacesRebuildState& s) { s.current = album; });
    emitGlobalFacesRebuildProgress(core::UIEvent::globalFacesRebuildProgress);
    if (auto st = resolveGlobalFacesForAlbum(deviceId, album); !st) {
      state.update([](core::GlobalFacesRebuildState& s) { ++s.failed; });
      base::Logf("global faces: rebuild resolve folder={}: {}", base::Quote(album), st.error());
    }
    // Failed albums count as done too: three albums with one failure end at done 3, failed 1, with
    // an empty error.
    state.update([](core::GlobalFacesRebuildState& s) { ++s.done; });
    emitGlobalFacesRebuildProgress(core::UIEvent::globalFacesRebuildProgress);
  }
  finishRebuild(deviceId, "");
}

void GlobalPersons::StopGlobalFacesRebuild() {
  app_.globalFacesRebuild().update([](core::GlobalFacesRebuildState& s) {
    if (s.running) s.stopRequested = true;
  });
}

// Returns a snapshot taken just after the start, not the finished result.
base::Result<seams::GlobalFacesRebuildProgress> GlobalPersons::RebuildGlobalFaces(const std::string& deviceId) {
  if (auto st = StartGlobalFacesRebuild(deviceId); !st) return base::Fail(st.error());
  return GetGlobalFacesRebuildProgress();
}

void RegisterGlobalFacesOperations(core::Bindings& b) {
  b.Bind<std::string>("StartGlobalFacesRebuild",
                      [](const std::string& id) { return seams::persons()->StartGlobalFacesRebuild(id); });
  b.Bind<>("StopGlobalFacesRebuild", [] { seams::persons()->StopGlobalFacesRebuild(); });
  b.Bind<>("GetGlobalFacesRebuildProgress",
           [] { return seams::ToJSON(seams::persons()->GetGlobalFacesRebuildProgress()); });
  b.Bind<std::string>("RebuildGlobalFaces", [](const std::string& id) -> base::Result<base::Json> {
    auto p = seams::persons()->RebuildGlobalFaces(id);
    if (!p) return base::Fail(p.error());
    return seams::ToJSON(*p);
  });
}

}  // namespace tolvo::app::faces
