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
  seams::GlobalFacesRebuildProgress GetGlobalFacesRebuildProgress() override;
  // Refused while a rebuild runs, for any phone; starts the job's thread and returns.
  base::Status StartGlobalFacesRebuild(const std::string& deviceId) override;
  // Asks a running rebuild to stop before its next album.
  void StopGlobalFacesRebuild() override;
  base::Result<seams::GlobalFacesRebuildProgress> RebuildGlobalFaces(const std::string& deviceId) override;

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

// Registers StartGlobalFacesRebuild, StopGlobalFacesRebuild, GetGlobalFacesRebuildProgress
// and RebuildGlobalFaces, each calling global persons in force.
void RegisterGlobalFacesOperations(core::Bindings& bindings);

}  // namespace tolvo::app::faces
