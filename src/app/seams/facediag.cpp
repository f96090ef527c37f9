/*
 * Refuses every face diagnostics call with the same error until an implementation is installed.
 * Callers take the object from facediag() and call through it; Install swaps the object in the
 * shared slot, whose overrides then replace the bodies here. Arguments are ignored, so even
 * invalid ones get the unavailable error.
 */
#include "app/seams/facediag.h"

#include "app/seams/internal.h"

namespace tolvo::app::seams {
namespace {

// A std::unexpected converts to both base::Status and base::Result, so one helper serves the
// report calls and the page calls.
std::unexpected<base::Error> Unavailable() { return base::Fail(std::string(kFaceDiagnosticsUnavailable)); }

}  // namespace

base::Result<base::OrderedJson> FaceDiagnostics::DebugFaceMerge(const std::string&, const std::string&,
                                                                const std::string&, const std::string&) {
  return Unavailable();
}
base::Result<base::OrderedJson> FaceDiagnostics::DebugFaceNearest(const std::string&, const std::string&,
                                                                  const std::string&) {
  return Unavailable();
}
base::Result<base::OrderedJson> FaceDiagnostics::DebugFaceClusterReport(const std::string&, const std::string&) {
  return Unavailable();
}
base::Status FaceDiagnostics::OpenFaceMergeDebugHTML() { return Unavailable(); }
base::Status FaceDiagnostics::OpenFaceNearestDebugHTML() { return Unavailable(); }
base::Status FaceDiagnostics::OpenFaceClusterReportHTML() { return Unavailable(); }
base::Result<base::OrderedJson> FaceDiagnostics::DebugFaceEmbedProbe(const std::string&, const std::string&,
                                                                     const std::string&) {
  return Unavailable();
}
base::Status FaceDiagnostics::OpenFaceEmbedProbeHTML() { return Unavailable(); }
base::Result<base::OrderedJson> FaceDiagnostics::DebugGlobalFaceReport(const std::string&) { return Unavailable(); }
base::Status FaceDiagnostics::OpenGlobalFaceReportHTML(const std::string&) { return Unavailable(); }

std::shared_ptr<FaceDiagnostics> facediag() { return internal::SlotOf<FaceDiagnostics>().Get(); }

// The Install overloads differ only in pointer type, so where several seam headers are included a
// bare nullptr is ambiguous; pass a typed null pointer.
void Install(std::shared_ptr<FaceDiagnostics> impl) { internal::SlotOf<FaceDiagnostics>().Set(std::move(impl)); }

}  // namespace tolvo::app::seams
