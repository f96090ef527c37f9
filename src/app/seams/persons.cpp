/*
 * Answers for the global persons subsystem until one is installed, and turns rebuild progress into
 * JSON. Album upkeep calls succeed without doing anything, rebuild requests fail with an error,
 * and the route handlers answer 503. persons() and Install share one process-wide slot, so a
 * handler call made after an install reaches the new object.
 */
#include "app/seams/persons.h"

#include "app/seams/internal.h"

namespace tolvo::app::seams {
namespace {

std::unexpected<base::Error> Unavailable() { return base::Fail(std::string(kGlobalPersonsUnavailable)); }
// Routes need a complete HTTP answer rather than a base::Error, so they have a separate text and
// helper; PlainError adds the line end and headers.
RouteAnswer RouteUnavailable() { return internal::PlainError(503, kGlobalFacesRouteUnavailable); }

}  // namespace

// The keys are written by hand, so a field added to the struct stays out of the JSON until it gets
// a line here.
base::Json ToJSON(const GlobalFacesRebuildProgress& p) {
  base::Json j = base::Json::object();
  j["done"] = p.done;
  j["total"] = p.total;
  j["failed"] = p.failed;
  j["running"] = p.running;
  j["stopRequested"] = p.stopRequested;
  j["deviceId"] = p.deviceId;
  j["current"] = p.current;
  j["elapsedSeconds"] = p.elapsedSeconds;
  j["etaSeconds"] = p.etaSeconds;
  j["error"] = p.error;
  j["canceled"] = p.canceled;
  return j;
}

// Reports success so that a caller checking the status can finish its album work; with no global
// persons there are no links to update.
base::Status GlobalPersons::resolveGlobalFacesForAlbum(const std::string&, const std::string&) { return {}; }
base::Status GlobalPersons::RemoveAlbumLinksForAlbums(const std::string&, const std::vector<std::string>&) {
  return {};
}
GlobalFacesRebuildProgress GlobalPersons::GetGlobalFacesRebuildProgress() { return {}; }
base::Status GlobalPersons::StartGlobalFacesRebuild(const std::string&) { return Unavailable(); }
void GlobalPersons::StopGlobalFacesRebuild() {}
// An error, not an empty record, keeps the caller from taking this for a finished rebuild that had
// nothing to do.
base::Result<GlobalFacesRebuildProgress> GlobalPersons::RebuildGlobalFaces(const std::string&) {
  return Unavailable();
}

// The handlers here ignore the request, so a malformed one also gets 503 rather than an answer
// about its parameters.
RouteAnswer GlobalPersons::handleFaceThumbnail(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleFacesClusters(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleFaceClusterMedia(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleGlobalFaceThumbnail(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleGlobalFacesClusters(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleGlobalFaceSimilarity(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleGlobalFaceFilter(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleGlobalFacePersonMedia(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleGlobalFaceName(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleGlobalFaceMerge(const RouteRequest&) { return RouteUnavailable(); }
RouteAnswer GlobalPersons::handleGlobalFaceMerges(const RouteRequest&) { return RouteUnavailable(); }

// The shared pointer keeps its object alive for the caller even if Install replaces it meanwhile.
std::shared_ptr<GlobalPersons> persons() { return internal::SlotOf<GlobalPersons>().Get(); }

void Install(std::shared_ptr<GlobalPersons> impl) { internal::SlotOf<GlobalPersons>().Set(std::move(impl)); }

}  // namespace tolvo::app::seams
