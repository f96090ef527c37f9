// The base's calls into global persons (the phone's person store linked across albums, its
// rebuild job and the eleven face and person routes of the local server).
// One process-wide implementation; until global persons installs its own, every call gives
// the inert answer of a desktop without a person store. Any thread may call, and Install
// may run while others call: a call in flight keeps the implementation it started with.
//
// Lives in App, not here: the rebuild's state (GlobalFacesRebuild of app/core/jobs.h, with
// its own lock), which computes the progress record below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/seams/records.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::seams {

// The error of the rebuild calls while global persons is absent.
inline constexpr std::string_view kGlobalPersonsUnavailable = "global faces unavailable";
// The body of the 503 answer of every face and person route while global persons is absent.
inline constexpr std::string_view kGlobalFacesRouteUnavailable = "Global faces unavailable";

// The person-store rebuild's progress as the page and the status snapshot read it.
struct GlobalFacesRebuildProgress {
  int64_t done = 0;
  int64_t total = 0;
  int64_t failed = 0;
  bool running = false;
  bool stopRequested = false;
  std::string deviceId;
  std::string current;
  int64_t elapsedSeconds = 0;  // since the last rebuild started; 0 before any
  int64_t etaSeconds = -1;     // -1 before any rebuild
  std::string error;
  bool canceled = false;
};

// The progress as a map (keys in byte order): "canceled", "current", "deviceId", "done",
// "elapsedSeconds", "error", "etaSeconds", "failed", "running", "stopRequested", "total".
base::Json ToJSON(const GlobalFacesRebuildProgress& p);

class GlobalPersons {
 public:
  virtual ~GlobalPersons() = default;

  // `resolveGlobalFacesForAlbum` of App: links the album's persons to the phone's persons.
  // Inert: does nothing, no error.
  virtual base::Status resolveGlobalFacesForAlbum(const std::string& deviceId, const std::string& albumName);
  // When the phone's person store exists: opens it, removes the person links of the named
  // albums (`RemoveAlbumLinksForAlbums`) and closes it; the error of the open or of the
  // removal. Album removal calls it. Inert: no store, nothing to remove, no error.
  virtual base::Status RemoveAlbumLinksForAlbums(const std::string& deviceId, const std::vector<std::string>& albumNames);
  // `GetGlobalFacesRebuildProgress` of App. Inert: the record before any rebuild (all zero,
  // etaSeconds -1).
  virtual GlobalFacesRebuildProgress GetGlobalFacesRebuildProgress();
  // `StartGlobalFacesRebuild` of App: rebuilds the phone's person store in the background.
  // Inert: kGlobalPersonsUnavailable.
  virtual base::Status StartGlobalFacesRebuild(const std::string& deviceId);
  // `StopGlobalFacesRebuild` of App: asks a running rebuild to stop. Inert: does nothing.
  virtual void StopGlobalFacesRebuild();
  // `RebuildGlobalFaces` of App: StartGlobalFacesRebuild, then the progress.
  // Inert: kGlobalPersonsUnavailable.
  virtual base::Result<GlobalFacesRebuildProgress> RebuildGlobalFaces(const std::string& deviceId);

  // The routes below each take the whole request, phone checks included.
  // Inert, for all eleven: 503 kGlobalFacesRouteUnavailable as plain text.

  // `handleFaceThumbnail`: GET "/face/{device}/{album}/{crop path}", an album face crop.
  virtual RouteAnswer handleFaceThumbnail(const RouteRequest& req);
  // `handleFacesClusters`: GET "/api/faces/clusters", the album's persons.
  virtual RouteAnswer handleFacesClusters(const RouteRequest& req);
  // `handleFaceClusterMedia`: GET "/api/faces/cluster/{id}/media", one album person's media.
  virtual RouteAnswer handleFaceClusterMedia(const RouteRequest& req);
  // `handleGlobalFaceThumbnail`: GET "/global-face/{device}/{album}/{image path}".
  virtual RouteAnswer handleGlobalFaceThumbnail(const RouteRequest& req);
  // `handleGlobalFacesClusters`: GET "/api/faces/global/clusters", one page of the phone's persons.
  virtual RouteAnswer handleGlobalFacesClusters(const RouteRequest& req);
  // `handleGlobalFaceSimilarity`: GET "/api/faces/global/similarity", two persons' score.
  virtual RouteAnswer handleGlobalFaceSimilarity(const RouteRequest& req);
  // `handleGlobalFaceFilter`: GET "/api/faces/global/filter", the media showing the persons.
  virtual RouteAnswer handleGlobalFaceFilter(const RouteRequest& req);
  // `handleGlobalFacePersonMedia`: GET "/api/faces/global/person/{id}/media".
  virtual RouteAnswer handleGlobalFacePersonMedia(const RouteRequest& req);
  // `handleGlobalFaceName`: POST "/api/faces/global/name", names a person.
  virtual RouteAnswer handleGlobalFaceName(const RouteRequest& req);
  // `handleGlobalFaceMerge`: POST "/api/faces/global/merge", records a manual merge.
  virtual RouteAnswer handleGlobalFaceMerge(const RouteRequest& req);
  // `handleGlobalFaceMerges`: GET / DELETE "/api/faces/global/merges", lists or removes merges.
  virtual RouteAnswer handleGlobalFaceMerges(const RouteRequest& req);
};

// Global persons in force: the installed one, else the inert default. Never null.
std::shared_ptr<GlobalPersons> persons();
// Installs global persons for every later call (once, at start-up); null restores the inert one.
void Install(std::shared_ptr<GlobalPersons> impl);

}  // namespace tolvo::app::seams
