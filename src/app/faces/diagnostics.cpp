/*
 * Builds diagnostic reports on face grouping for an album or a phone, writes the album reports as
 * HTML pages and opens finished pages on request. Three of the album reports share one run that
 * finds the album, opens its face database, builds, writes, logs and returns JSON; the embedding
 * probe follows its own path because it also needs the source photos and the face engine. The
 * cluster report is not read-only: it re-clusters the album first. The page's operations reach all
 * this through the seam, so InstallFaceDiagnostics must have run before one of them is called.
 */
#include "app/faces/diagnostics.h"

#include <functional>
#include <type_traits>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "app/albums/names.h"
#include "app/faces/faces.h"
#include "app/seams/albums.h"
#include "app/seams/faces.h"
#include "app/seams/persons.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "face/clusterreport.h"
#include "face/facedb.h"
#include "face/mergedebug.h"
#include "face/nearest.h"
#include "facerec/descriptor.h"
#include "facerec/probe.h"
#include "globalfaces/globalfaces.h"

namespace tolvo::app::faces {

namespace {

// These texts go to the user when a page is opened before its report was made. They spell the file
// name out, so a changed page name must be changed here too.
constexpr std::string_view kMergeNotFound = "face_merge_debug.html not found — run Face merge debug first";
constexpr std::string_view kNearestNotFound = "face_nearest_debug.html not found — run Nearest 20 first";
constexpr std::string_view kClusterNotFound = "face_cluster_report.html not found — run Cluster report first";
constexpr std::string_view kProbeNotFound = "face_embed_probe.html not found — run Embed probe first";
// The UI asks for the nearest 20.
constexpr int kNearestCount = 20;

constexpr std::string_view kGlobalNotFound = "global_face_report.html not found - run Global face report first";

// Returned as a bare unexpected value, so it fits functions that give a record as well as those
// that give only a status.
std::unexpected<base::Error> folderNotFound(const std::string& folder) {
  return base::Fail(fmt::format("folder {} not found", base::Quote(folder)));
}

std::unexpected<base::Error> deviceNotFound(const std::string& deviceId) {
  return base::Fail(fmt::format("device {} not found", base::Quote(deviceId)));
}

// For a folder name that has already been matched. An error of the manager is passed on as it is
// and not turned into "folder not found".
base::Result<FaceDebugAlbum> albumNamed(devicectx::Manager& mgr, const std::string& deviceId, const std::string& name) {
  auto sub = mgr.GetSubfolder(deviceId, name);
  if (!sub) return base::Fail(sub.error());
  return FaceDebugAlbum{name, *sub};
}

// The album's face database for the active face model; the caller closes it.
base::Result<std::unique_ptr<face::FaceDB>> openActiveFaceDB(core::App& app, const std::string& albumDir) {
  // The model id and the clustering values come from one descriptor, so the database is opened
  // with the metric and thresholds that belong to the active model.
  const facerec::Descriptor d = facerec::ActiveDescriptor(app.settings());
  return face::OpenFaceDB(albumDir, d.ModelID, d.ClusterMetric, d.ClusterThreshold, d.ClusterCentroidThreshold);
}

// Closes the handle on every way out of a run.
struct FaceDBCloser {
  // A reference to the caller's pointer, so the closer must be declared after it: locals are
  // destroyed in reverse order, and the close then runs while the database still exists.
  std::unique_ptr<face::FaceDB>& db;
  ~FaceDBCloser() {
    if (db) (void)db->Close();
  }
};

// The cached engine of the active family as face indexing holds it.
base::Result<std::shared_ptr<facerec::Engine>> activeFaceEngine() {
  auto engine = seams::faces()->ActiveEngine();
  if (!engine) return base::Fail(engine.error());
  // The seam hands out an interface; only a SharedFaceEngine carries the inner engine needed here.
  // An engine of another kind is reported as unavailable.
  auto shared = std::dynamic_pointer_cast<SharedFaceEngine>(*engine);
  if (!shared) return base::Fail(std::string(seams::kFaceEngineUnavailable));
  return shared->engine();
}

}  // namespace

// Accepts what a user may type for an album: its folder name, the name before clean-up, or a
// display name. Folder names are tried first and compared exactly; display names come second and
// ignore case. So "trip" does not match the folder "Trip" by its name, but does find a row
// displayed as "Trip". The result carries the real folder name, not the typed one.
base::Result<FaceDebugAlbum> resolveFaceDebugSubfolder(devicectx::Manager* mgr, const std::string& deviceId,
                                                        const std::string& folder) {
  const std::string trimmed = base::TrimSpace(folder);
  // The Camera Roll is refused here, as is a name made only of spaces.
  if (trimmed.empty() || trimmed == albums::kDefaultAlbumName) return base::Fail("memory album folder name required");
  if (mgr == nullptr) return folderNotFound(folder);
  std::vector<std::string> wanted{trimmed};
  // The cleaned form may equal the typed one; the duplicate does no harm, as the list is only
  // searched.
  if (std::string clean = albums::sanitizeFolderName(trimmed); !clean.empty()) wanted.push_back(std::move(clean));
  auto isWanted = [&](const std::string& name) { return std::ranges::find(wanted, name) != wanted.end(); };

  auto listed = mgr->ListSubfolders(deviceId);
  if (!listed) {
    // Without a listing there is nothing to compare with, so the trimmed name is tried directly.
    // The cleaned form and the display names are not tried on this path.
    auto sub = mgr->GetSubfolder(deviceId, trimmed);
    if (sub && *sub) return FaceDebugAlbum{trimmed, *sub};
    return folderNotFound(folder);
  }
  for (const auto& name : *listed) {
    if (isWanted(name)) return albumNamed(*mgr, deviceId, name);
  }
  auto phone = mgr->Get(deviceId);
  // The album database is a last resort. If the phone, its database or the rows cannot be had, the
  // search ends in the same "not found" as a name without a match.
  if (phone && *phone && (*phone)->AlbumsDB) {
    auto rows = (*phone)->AlbumsDB->ListFolders();
    if (rows) {
      for (const auto& row : *rows) {
        // The names in the rows are trimmed before the comparison, as the typed one was. The first
        // matching row wins, so with two albums of the same display name the order of the rows
        // decides.
        if (isWanted(row.Name) || base::EqualFold(base::TrimSpace(row.DisplayName), trimmed) ||
            base::EqualFold(base::TrimSpace(row.OriginDisplayName), trimmed)) {
          return albumNamed(*mgr, deviceId, row.Name);
        }
      }
    }
  }
  return folderNotFound(folder);
}

namespace {

// One run of an album face report: find the album, open its face database for the active
// model (closed on every way out), build, name the phone and the album, write the page
// (only now, so a failed run keeps the last page), log the text and hand back the record.
template <typename Report>
struct AlbumReportRun {
  // Put before lookup errors only; errors from opening, building or writing are passed on without
  // it.
  std::string_view prefix;  // of a failed album lookup
  const char* page;         // in the configuration folder
  // A std::function because the builders capture the request's crop names. Writing and logging
  // need no such data and are plain function pointers.
  std::function<base::Result<Report>(face::FaceDB& db, const std::string& folder)> build;
  base::Status (*write)(const std::string& path, Report* report, const std::string& facesDir);
  void (*log)(const Report* report);
};

// The template lets the reports share one order of steps; a report type must have DeviceID and
// Folder fields and a face::ToJSON overload.
template <typename Report>
base::Result<base::OrderedJson> runAlbumReport(core::App& app, const std::string& deviceId,
                                               const std::string& albumName, const AlbumReportRun<Report>& run) {
  auto album = resolveFaceDebugSubfolder(app.deviceMgr().get(), deviceId, albumName);
  if (!album) return base::FailWrap(run.prefix, album.error());
  // The resolved album's path is used, so a run started with a display name opens the right
  // folder.
  auto opened = openActiveFaceDB(app, album->ctx->Path);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<face::FaceDB> db = std::move(*opened);
  // From here on, each return closes the database, including those after a failed build or write.
  FaceDBCloser closer{db};
  auto report = run.build(*db, album->folder);
  if (!report) return base::Fail(report.error());
  // Set before the page is written, so that the page, the log and the returned record can show
  // them.
  report->DeviceID = deviceId;
  report->Folder = album->folder;
  // The cluster report's text names the album, so it is composed only now.
  if constexpr (std::is_same_v<Report, face::ClusterReport>) report->LogText = report->formatText();
  // The file name is fixed for each kind of report, so a run for another album replaces the page
  // of the last one.
  const std::string page = base::JoinPath(app.configDir(), run.page);
  if (auto st = run.write(page, &*report, db->FacesDir()); !st) return base::Fail(st.error());
  run.log(&*report);
  return face::ToJSON(*report);
}

}  // namespace

// The two crop names are captured by reference, which holds because the run calls the builder
// before it returns.
base::Result<base::OrderedJson> FaceDiagnostics::DebugFaceMerge(const std::string& deviceId,
                                                                const std::string& albumName,
                                                                const std::string& cropA, const std::string& cropB) {
  return runAlbumReport<face::MergeDebugReport>(
      app_, deviceId, albumName,
      {.prefix = "face merge debug: ",
       .page = kFaceMergeDebugHTML,
       .build = [&](face::FaceDB& db, const std::string&) { return db.AnalyzeFaceMerge(cropA, cropB); },
       .write = face::WriteMergeDebugHTML,
       .log = face::LogMergeDebugReport});
}

base::Result<base::OrderedJson> FaceDiagnostics::DebugFaceNearest(const std::string& deviceId,
                                                                  const std::string& albumName,
                                                                  const std::string& crop) {
  // Differs from the merge run only in its parts: one crop is compared with the album's faces, and
  // the count is fixed here and not taken from the page.
  return runAlbumReport<face::FaceNearestReport>(
      app_, deviceId, albumName,
      {.prefix = "face nearest debug: ",
       .page = kFaceNearestDebugHTML,
       .build = [&](face::FaceDB& db, const std::string&) { return db.NearestFaces(crop, kNearestCount); },
       .write = face::WriteFaceNearestHTML,
       .log = face::LogFaceNearestReport});
}

base::Result<base::OrderedJson> FaceDiagnostics::DebugFaceClusterReport(const std::string& deviceId,
                                                                        const std::string& albumName) {
  auto build = [&](face::FaceDB& db, const std::string& folder) -> base::Result<face::ClusterReport> {
    // This step must succeed, since the report describes the new clusters. An error is returned as
    // "recluster: " and the cause, and no page is written.
    if (auto st = db.ReclusterAllWithProgress({}, {}); !st) return base::FailWrap("recluster: ", st.error());
    // A failure here is only logged: the report can still be built without fresh thumbnails.
    if (auto synced = db.SyncUniqueThumbnails(); !synced) {
      base::Logf("face cluster report: sync unique: {}", synced.error());
    }
    // The re-cluster gave every person a new cluster id and new unique crops; the phone's
    // persons must point at those, whatever the report does next.
    if (auto st = seams::persons()->resolveGlobalFacesForAlbum(deviceId, folder); !st) {
      base::Logf("face cluster report: resolve global faces: {}", st.error());
    }
    // Built last, so that it reads the groups as the re-cluster left them. Its text is filled in
    // by the shared run once the album's name is known.
    return db.BuildClusterReport();
  };
  return runAlbumReport<face::ClusterReport>(app_, deviceId, albumName,
                                             {.prefix = "face cluster report: ",
                                              .page = kFaceClusterReportHTML,
                                              .build = build,
                                              .write = face::WriteClusterReportHTML,
                                              .log = face::LogClusterReport});
}

base::Result<base::OrderedJson> FaceDiagnostics::DebugFaceEmbedProbe(const std::string& deviceId,
                                                                     const std::string& albumName,
                                                                     const std::string& crop) {
  // Repeats the lookup of the shared run, but no face database is held open while the probe works.
  auto album = resolveFaceDebugSubfolder(app_.deviceMgr().get(), deviceId, albumName);
  if (!album) return base::FailWrap("face embed probe: ", album.error());
  // The stored source path is only the starting point; the album code may recover another. An
  // empty result means there are no photos to probe, and the run ends before the engine is needed.
  const std::string sourceDir =
      seams::albums()->recoverSubfolderSourcePath(deviceId, album->folder, album->ctx->SourcePath());
  if (sourceDir.empty()) return base::Fail("face embed probe: album has no source path");
  // The engine is handed over as a function, so it is not asked for before the probe itself calls
  // it.
  auto report = facerec::ProbeFaceEmbedding(facerec::ActiveDescriptor(app_.settings()), activeFaceEngine,
                                            album->ctx->Path, sourceDir, crop, app_.configDir());
  if (!report) return base::Fail(report.error());
  report->DeviceID = deviceId;
  report->Folder = album->folder;
  const std::string page = base::JoinPath(app_.configDir(), kFaceEmbedProbeHTML);
  std::string facesDir;
  {
    // The database is opened only to learn where the face crops lie, and is closed again before
    // the page is written. If it cannot be opened, the probe's result is lost and no page is
    // written.
    auto opened = openActiveFaceDB(app_, album->ctx->Path);
    if (!opened) return base::Fail(opened.error());
    facesDir = (*opened)->FacesDir();
    (void)(*opened)->Close();
  }
  if (auto st = facerec::WriteEmbedProbeHTML(page, &*report, facesDir); !st) return base::Fail(st.error());
  // Filled in only after the write has succeeded, so a path in the log or the returned record
  // stands for a page that was written.
  report->HTMLPath = page;
  facerec::LogEmbedProbeReport(&*report);
  return facerec::ToJSON(*report);
}

// Works on the phone's own store of persons, so it needs neither an album nor a face model. A
// missing device manager gives the same error as an unknown phone.
base::Result<base::OrderedJson> FaceDiagnostics::DebugGlobalFaceReport(const std::string& deviceId) {
  auto* mgr = app_.deviceMgr().get();
  if (mgr == nullptr) return deviceNotFound(deviceId);
  auto phone = mgr->Get(deviceId);
  if (!phone || !*phone) return deviceNotFound(deviceId);
  auto store = globalfaces::DB::Open((*phone)->Path);
  if (!store) return base::Fail(store.error());
  // The result is kept and tested only after the store is closed, so a failed report does not
  // leave the store open.
  auto report = (*store)->BuildReport();
  (void)(*store)->Close();
  if (!report) return base::Fail(report.error());
  // The reply holds just these three fields, in this order, and not the whole report.
  base::OrderedJson out = base::OrderedJson::object();
  out["HTMLPath"] = report->HTMLPath;
  out["Persons"] = report->Persons;
  out["Links"] = report->Links;
  return out;
}

base::Status FaceDiagnostics::openIfExists(const std::string& path, std::string_view notFound) {
  auto exists = base::PathExists(path);
  // A check that fails counts as a missing page, so the user is told to run the report first. The
  // opener is called only for a path that was found.
  if (!exists || !*exists) return base::Fail(std::string(notFound));
  return openFolder_(path);
}

base::Status FaceDiagnostics::openConfigPage(const char* file, std::string_view notFound) {
  // Without this test the page would be looked for under its bare file name, outside a known
  // folder.
  if (app_.configDir().empty()) return base::Fail("config dir not set");
  return openIfExists(base::JoinPath(app_.configDir(), file), notFound);
}

// These four differ only in the page and the text for a missing one, which must name the same
// report.
base::Status FaceDiagnostics::OpenFaceMergeDebugHTML() { return openConfigPage(kFaceMergeDebugHTML, kMergeNotFound); }
base::Status FaceDiagnostics::OpenFaceNearestDebugHTML() {
  return openConfigPage(kFaceNearestDebugHTML, kNearestNotFound);
}
base::Status FaceDiagnostics::OpenFaceClusterReportHTML() {
  return openConfigPage(kFaceClusterReportHTML, kClusterNotFound);
}
base::Status FaceDiagnostics::OpenFaceEmbedProbeHTML() { return openConfigPage(kFaceEmbedProbeHTML, kProbeNotFound); }

base::Status FaceDiagnostics::OpenGlobalFaceReportHTML(const std::string& deviceId) {
  auto* mgr = app_.deviceMgr().get();
  if (mgr == nullptr) return deviceNotFound(deviceId);
  auto phone = mgr->Get(deviceId);
  if (!phone || !*phone) return deviceNotFound(deviceId);
  // This page lies in the phone's folder, not in the configuration folder, so the phone is looked
  // up first and an unset configuration folder does not matter. The path comes from the layout
  // alone; the store is not opened.
  return openIfExists(globalfaces::Layout((*phone)->Path).ReportPath, kGlobalNotFound);
}

void InstallFaceDiagnostics(core::App& app, PageOpener openFolder) {
  // The seam shares ownership of the object; app is only borrowed and must outlive it.
  seams::Install(std::make_shared<FaceDiagnostics>(app, std::move(openFolder)));
}

void RegisterFaceDiagnosticsOperations(core::Bindings& b) {
  using S = std::string;
  // The lambdas ask the seam for the object at each call and hold nothing, so registering may come
  // before the install. The last two arguments are the two crops, in the order DebugFaceMerge
  // takes them.
  b.Bind<S, S, S, S>("DebugFaceMerge", [](const S& id, const S& folder, const S& a, const S& c) {
    return seams::facediag()->DebugFaceMerge(id, folder, a, c);
  });
  b.Bind<S, S, S>("DebugFaceNearest", [](const S& id, const S& folder, const S& crop) {
    return seams::facediag()->DebugFaceNearest(id, folder, crop);
  });
  b.Bind<S, S>("DebugFaceClusterReport",
               [](const S& id, const S& folder) { return seams::facediag()->DebugFaceClusterReport(id, folder); });
  b.Bind<S, S, S>("DebugFaceEmbedProbe", [](const S& id, const S& folder, const S& crop) {
    return seams::facediag()->DebugFaceEmbedProbe(id, folder, crop);
  });
  b.Bind<S>("DebugGlobalFaceReport", [](const S& id) { return seams::facediag()->DebugGlobalFaceReport(id); });
  b.Bind<>("OpenFaceMergeDebugHTML", [] { return seams::facediag()->OpenFaceMergeDebugHTML(); });
  b.Bind<>("OpenFaceNearestDebugHTML", [] { return seams::facediag()->OpenFaceNearestDebugHTML(); });
  b.Bind<>("OpenFaceClusterReportHTML", [] { return seams::facediag()->OpenFaceClusterReportHTML(); });
  b.Bind<>("OpenFaceEmbedProbeHTML", [] { return seams::facediag()->OpenFaceEmbedProbeHTML(); });
  b.Bind<S>("OpenGlobalFaceReportHTML", [](const S& id) { return seams::facediag()->OpenGlobalFaceReportHTML(id); });
}

}  // namespace tolvo::app::faces
