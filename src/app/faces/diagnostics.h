// Face diagnostics as installed into the facediag seam: the developer reports over one
// memory album's face database (the cluster report, the merge check, the nearest faces, the
// embedding probe) and the phone's global person report, each written as a self-contained
// page, and the openers that show a page an earlier run left.
//
// main makes the one FaceDiagnostics of the process after NewApp, over that App, and
// installs it before the window shell binds the page; it lives until the process ends. It
// keeps no state of its own: every call runs on the caller's thread, opens and closes its own
// face database or person store handle and overwrites one page file, so calls may run from
// any thread at once (two runs of one report race only for who writes its page last).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/core/app.h"
#include "app/core/bindings.h"
#include "app/seams/facediag.h"
#include "base/error.h"
#include "base/json.h"
#include "devicectx/devicectx.h"

namespace tolvo::app::faces {

// The pages, in the configuration folder unless said otherwise.
inline constexpr const char* kFaceMergeDebugHTML = "face_merge_debug.html";
inline constexpr const char* kFaceNearestDebugHTML = "face_nearest_debug.html";
inline constexpr const char* kFaceClusterReportHTML = "face_cluster_report.html";
inline constexpr const char* kFaceEmbedProbeHTML = "face_embed_probe.html";

// The memory album that a typed folder text names: its folder name and its context.
struct FaceDebugAlbum {
  std::string folder;
  std::shared_ptr<devicectx::SubfolderCtx> ctx;
};

// Finds the album by its folder name, its cleaned folder name or, failing both, the
// registry's display name or origin display name (any letter case). Blank and exactly
// "default" (the phone's own album) are refused: "memory album folder name required";
// nothing found: "folder %q not found" with the text as given. The typed text reaches the
// album folder only through GetSubfolder, which refuses names that would leave the phone's
// Albums folder.
base::Result<FaceDebugAlbum> resolveFaceDebugSubfolder(devicectx::Manager* mgr, const std::string& deviceId,
                                                        const std::string& folder);

// Shows a page in the desktop's browser without waiting (platform::OpenFolder in main).
using PageOpener = std::function<base::Status(const std::string& path)>;

class FaceDiagnostics final : public seams::FaceDiagnostics {
 public:
  FaceDiagnostics(core::App& app, PageOpener openFolder) : app_(app), openFolder_(std::move(openFolder)) {}

  // The merge check of two crops of the album against the clustering gates.
  base::Result<base::OrderedJson> DebugFaceMerge(const std::string& deviceId, const std::string& albumName,
                                                 const std::string& cropA, const std::string& cropB) override;
  // The album's 20 faces nearest to the crop.
  base::Result<base::OrderedJson> DebugFaceNearest(const std::string& deviceId, const std::string& albumName,
                                                   const std::string& crop) override;
  // Re-clusters the album, rebuilds its unique crops and relinks its persons into the
  // phone's store (the old cluster ids are gone), then reports the clusters.
  base::Result<base::OrderedJson> DebugFaceClusterReport(const std::string& deviceId,
                                                         const std::string& albumName) override;
  // Re-detects and re-embeds one stored face of the album with the active Buffalo_L engine
  // and compares it with the stored embedding; the aligned crop goes to the configuration
  // folder. Refused before any model is loaded when the album has no usable source folder.
  base::Result<base::OrderedJson> DebugFaceEmbedProbe(const std::string& deviceId, const std::string& albumName,
                                                      const std::string& crop) override;
  // The store's report page, rewritten; the record {"HTMLPath", "Persons", "Links"}.
  base::Result<base::OrderedJson> DebugGlobalFaceReport(const std::string& deviceId) override;

  // Each fails with "config dir not set" without a configuration folder and with the page's
  // "not found" text before the first run; otherwise the opener's answer.
  base::Status OpenFaceMergeDebugHTML() override;
  base::Status OpenFaceNearestDebugHTML() override;
  base::Status OpenFaceClusterReportHTML() override;
  base::Status OpenFaceEmbedProbeHTML() override;
  // The phone's global_face_report.html; "device %q not found" without a phone context.
  base::Status OpenGlobalFaceReportHTML(const std::string& deviceId) override;

 private:
  base::Status openConfigPage(const char* file, std::string_view notFound);
  base::Status openIfExists(const std::string& path, std::string_view notFound);

  core::App& app_;
  PageOpener openFolder_;
};

// Makes the one FaceDiagnostics over app and installs it into the seam.
void InstallFaceDiagnostics(core::App& app, PageOpener openFolder);

// Registers the ten bound operations, each calling face diagnostics in force:
// DebugFaceMerge (device, folder, crop A, crop B), DebugFaceNearest (device, folder, crop),
// DebugFaceClusterReport (device, folder), DebugFaceEmbedProbe (device, folder, crop),
// DebugGlobalFaceReport (device), OpenFaceMergeDebugHTML, OpenFaceNearestDebugHTML,
// OpenFaceClusterReportHTML, OpenFaceEmbedProbeHTML, OpenGlobalFaceReportHTML (device).
void RegisterFaceDiagnosticsOperations(core::Bindings& bindings);

}  // namespace tolvo::app::faces
