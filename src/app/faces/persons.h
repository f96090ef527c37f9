// Global persons as installed into the persons seam: the resolve of one album into the
// phone's person store (with its report), and the device-wide rebuild job that empties the
// store and resolves every album of the phone again.
//
// main makes the one GlobalPersons of the process after NewApp, over that App, and installs
// it before the local server starts; it lives until the process ends. The rebuild's state is
// App's (globalFacesRebuild(), under its own lock, held only to read or change the fields,
// never during a resolve or while an event is sent). Every method is safe from any thread;
// the rebuild runs on a thread of its own, one at a time in the whole program.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/core/bindings.h"
#include "app/seams/persons.h"
#include "base/json.h"
#include "globalfaces/globalfaces.h"

namespace tolvo::app::faces {

// The albums a rebuild goes through.
struct GlobalFacesRebuildFolders {
  std::string phoneDir;
  std::vector<std::string> albums;  // "default" first
};

class GlobalPersons final : public seams::GlobalPersons {
 public:
  explicit GlobalPersons(core::App& app) : app_(app) {}
  // Waits for a rebuild thread still running (App must outlive this object).
  ~GlobalPersons() override;
  GlobalPersons(const GlobalPersons&) = delete;
  GlobalPersons& operator=(const GlobalPersons&) = delete;

  // Links the album's local persons (of the active face model) into the phone's store and
  // rewrites the report. An empty device or album id does nothing.
  base::Status resolveGlobalFacesForAlbum(const std::string& deviceId, const std::string& albumName) override;
  // Album removal: the removed albums' person links, when the phone has a person store (a
  // phone without one gets none made).
  base::Status RemoveAlbumLinksForAlbums(const std::string& deviceId, const std::vector<std::string>& albumNames) override;
  seams::GlobalFacesRebuildProgress GetGlobalFacesRebuildProgress() override;
  // Refused while a rebuild runs, for any phone; starts the job's thread and returns.
  base::Status StartGlobalFacesRebuild(const std::string& deviceId) override;
  // Asks a running rebuild to stop before its next album.
  void StopGlobalFacesRebuild() override;
  base::Result<seams::GlobalFacesRebuildProgress> RebuildGlobalFaces(const std::string& deviceId) override;

  // The face and person routes (person_routes.cpp). The route table has already answered
  // a wrong method and a dropped phone with a usable id; each handler reads the raw phone
  // id itself, refuses ids that would leave their folder, and opens and closes its own
  // face database and store handles.
  seams::RouteAnswer handleFaceThumbnail(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleFacesClusters(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleFaceClusterMedia(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleGlobalFaceThumbnail(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleGlobalFacesClusters(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleGlobalFaceSimilarity(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleGlobalFaceFilter(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleGlobalFacePersonMedia(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleGlobalFaceName(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleGlobalFaceMerge(const seams::RouteRequest& req) override;
  seams::RouteAnswer handleGlobalFaceMerges(const seams::RouteRequest& req) override;

  // The media files that show the links' local persons, one reference per (album, file),
  // in link order; albums and face databases that cannot be had only shorten the list.
  std::vector<base::Json> globalFaceMediaRefsForLinks(const std::string& deviceId, const std::string& phoneDir,
                                                      const std::vector<globalfaces::Link>& links);
  // A crop link of the person alone (not its merge group), "" when none of its crops is on
  // disk.
  std::string globalFacePersonThumbnailURL(globalfaces::DB& store, const std::string& deviceId,
                                           const std::string& phoneDir, const std::string& baseURL, int64_t id);
  // The candidates ("album/crop path") whose crops are on disk, cleaned, once each.
  std::vector<std::string> filterAvailableGlobalFaceThumbs(const std::string& deviceId, const std::string& phoneDir,
                                                           const std::vector<std::string>& paths);
  bool globalFaceThumbExists(const std::string& deviceId, const std::string& phoneDir, const std::string& path);

  base::Result<GlobalFacesRebuildFolders> collectGlobalFacesRebuildFolders(const std::string& deviceId);
  // The job's body (on its own thread): empties the store, then resolves album after album.
  void runGlobalFacesRebuild(const std::string& deviceId, const std::string& phoneDir,
                             const std::vector<std::string>& albums);

 private:
  void emitGlobalFacesRebuildProgress(core::UIEvent event);
  // Ends the job with message as its error ("" for none), then the event and the size.
  void finishRebuild(const std::string& deviceId, const std::string& message);

  core::App& app_;
  std::mutex workerMu_;  // worker_
  std::thread worker_;   // the last rebuild's thread
};

// Whether the album folder has a face database for the model: the per-model file, or the
// legacy faces.db for the model that owns it. Resolves and listings look first, since
// opening creates the file, and for the phone's own album that file turns on face
// indexing of later uploads.
base::Result<bool> hasFaceDB(const std::string& albumDir, const std::string& modelID);

// A media reference's identity: its album id and file name joined by one zero byte.
std::string globalFaceRefKey(const base::Json& ref);
// The references of all lists in order, the first of each key kept.
std::vector<base::Json> unionGlobalFaceRefs(const std::vector<std::vector<base::Json>>& lists);
// The references of the first list whose key is in every list, in its order.
std::vector<base::Json> intersectGlobalFaceRefs(const std::vector<std::vector<base::Json>>& lists);

// Registers StartGlobalFacesRebuild, StopGlobalFacesRebuild, GetGlobalFacesRebuildProgress
// and RebuildGlobalFaces, each calling global persons in force.
void RegisterGlobalFacesOperations(core::Bindings& bindings);

}  // namespace tolvo::app::faces
