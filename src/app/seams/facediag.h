// The base's calls into face diagnostics (the merge check, nearest faces, the cluster
// report, the embedding probe and the global person report, each also written as a page).
// One process-wide implementation; until face diagnostics installs its own, every call fails
// with kFaceDiagnosticsUnavailable. Any thread may call, and Install may run while others
// call: a call in flight keeps the implementation it started with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::seams {

// The error of every face diagnostics call while face diagnostics is absent.
inline constexpr std::string_view kFaceDiagnosticsUnavailable = "face diagnostics unavailable";

// Reports are the records' JSON forms as the page reads them ("logText", "htmlPath", ...).
class FaceDiagnostics {
 public:
  virtual ~FaceDiagnostics() = default;

  // `DebugFaceMerge` of App: compares two face crops of an album; the merge check's report.
  // Inert: kFaceDiagnosticsUnavailable.
  virtual base::Result<base::OrderedJson> DebugFaceMerge(const std::string& deviceId, const std::string& albumName,
                                                         const std::string& cropA, const std::string& cropB);
  // `DebugFaceNearest` of App: the 20 faces nearest to a crop; the nearest-faces report.
  // Inert: kFaceDiagnosticsUnavailable.
  virtual base::Result<base::OrderedJson> DebugFaceNearest(const std::string& deviceId, const std::string& albumName,
                                                           const std::string& crop);
  // `DebugFaceClusterReport` of App: re-clusters and reports the album's persons; the
  // cluster report. Inert: kFaceDiagnosticsUnavailable.
  virtual base::Result<base::OrderedJson> DebugFaceClusterReport(const std::string& deviceId,
                                                                 const std::string& albumName);
  // `OpenFaceMergeDebugHTML` of App: shows the merge check's page. Inert: kFaceDiagnosticsUnavailable.
  virtual base::Status OpenFaceMergeDebugHTML();
  // `OpenFaceNearestDebugHTML` of App: shows the nearest-faces page. Inert: kFaceDiagnosticsUnavailable.
  virtual base::Status OpenFaceNearestDebugHTML();
  // `OpenFaceClusterReportHTML` of App: shows the cluster report's page. Inert: kFaceDiagnosticsUnavailable.
  virtual base::Status OpenFaceClusterReportHTML();
  // `DebugFaceEmbedProbe` of App: the embedding-pipeline probe of one crop; the probe's
  // report. Inert: kFaceDiagnosticsUnavailable.
  virtual base::Result<base::OrderedJson> DebugFaceEmbedProbe(const std::string& deviceId,
                                                              const std::string& albumName, const std::string& crop);
  // `OpenFaceEmbedProbeHTML` of App: shows the embedding probe's page. Inert: kFaceDiagnosticsUnavailable.
  virtual base::Status OpenFaceEmbedProbeHTML();
  // `DebugGlobalFaceReport` of App: the phone's global person report. Inert: kFaceDiagnosticsUnavailable.
  virtual base::Result<base::OrderedJson> DebugGlobalFaceReport(const std::string& deviceId);
  // `OpenGlobalFaceReportHTML` of App: shows the phone's global person report page. Inert:
  // kFaceDiagnosticsUnavailable.
  virtual base::Status OpenGlobalFaceReportHTML(const std::string& deviceId);
};

// Face diagnostics in force: the installed one, else the inert default. Never null.
std::shared_ptr<FaceDiagnostics> facediag();
// Installs face diagnostics for every later call (once, at start-up); null restores the inert one.
void Install(std::shared_ptr<FaceDiagnostics> impl);

}  // namespace tolvo::app::seams
