// The album re-sync engine: brings one album's media database in line with the media files
// in its folder (duplicates of the Camera Roll, rows of vanished files, rows for new files with
// a date and a SHA-256), makes the missing previews, runs the AI phases and deletes previews
// whose media file is gone.
//
// RunResyncWithOptions runs on its caller's thread plus its own thumbnail worker tasks and
// keeps no state between runs; any number of runs may go at once. It calls the ResyncHost and
// the progress function from several threads at once (see ResyncHost).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/media/upload_integrity.h"
#include "base/json.h"
#include "db/db.h"
#include "devicectx/devicectx.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::ffmpeg {
class Tools;
}  // namespace tolvo::ffmpeg

namespace tolvo::app::media {

// The counters of one run.
struct ResyncResult {
  int64_t Added = 0;              // rows inserted for files found without a row
  int64_t Removed = 0;            // rows deleted because their file is no longer listed
  int64_t ThumbnailsCreated = 0;  // thumbnails made by the workers for newly added files
  int64_t ThumbnailsRemoved = 0;  // orphan thumbnails plus orphan micro thumbnails deleted
  int64_t DriveUploaded = 0;      // new Camera Roll thumbnails that reached Drive
  int64_t Deduped = 0;            // duplicate Camera Roll rows deleted with their files
  int64_t Embedded = 0;           // embeddings stored by the embedding phase

  bool operator==(const ResyncResult&) const = default;
};

// The result as the blocking entries hand it to the UI: {"Added":..,...,"Embedded":..}.
base::OrderedJson ToJSON(const ResyncResult& r);

// How a run ends: CatalogOnly stops after the video proxies (no AI phases, no orphan clean-up).
struct ResyncOptions {
  bool CatalogOnly = false;
};

// One job of the thumbnail queue and one element of the run's video list.
struct thumbnailJob {
  std::string filename;  // the name as listed
  std::string fullPath;  // scan folder joined with the name
  std::string ext;       // the name's extension with its dot, lower case; "" when none
};

// The run's channel to the UI: progress(done, total, phase word). An empty phase leaves the
// shown phase as it is. Called from the run's thread and, in the face phase, from the face
// indexing's workers, so it must be safe for concurrent calls.
using ResyncProgressFn = std::function<void(int64_t done, int64_t total, std::string_view phase)>;

// What a run needs of the application object. App implements it over its components; every
// method may be called from any thread at once.
class ResyncHost {
 public:
  virtual ~ResyncHost() = default;

  // The device context manager (`deviceMgr`); null when App has none.
  virtual devicectx::Manager* deviceManager() = 0;
  // The settings store: the thumbnail worker count and the active face and search models.
  virtual const config::Settings& settings() const = 0;
  // The FFmpeg set-up that makes the video previews and dates the videos.
  virtual const ffmpeg::Tools& tools() const = 0;
  // True when App has its window-shell context and the phone's Drive status (`GetStatus` of
  // the Drive seam) is anything but "Not Connected".
  virtual bool driveConnected(const std::string& deviceId) = 0;
  // Sends a UI event carrying one JSON object; dropped while the window-shell context is unset.
  virtual void emit(std::string_view event, const base::Json& payload) = 0;
  // Sends "refreshUI" without payload; dropped likewise.
  virtual void emitRefreshUI() = 0;
  // `invalidateStorageSize` of App: marks the library's and the phone's folder sizes dirty.
  virtual void invalidateStorageSize(const std::string& deviceId) = 0;

  // App's face-index run, which the face phase borrows. Each call takes the run's lock once
  // and never holds it on return.

  // When no face-index run is active: marks one running for this album (stop request
  // cleared, done and total 0, phase "indexing") and returns true; else changes nothing.
  virtual bool claimFaceIndex(const std::string& deviceId, const std::string& albumName) = 0;
  // Clears the running and stop-requested flags and the phase word; the rest stays.
  virtual void releaseFaceIndex() = 0;
  // Stores done and total; returns the phase word.
  virtual std::string setFaceIndexCounts(int64_t done, int64_t total) = 0;
  // Stores the phase word; returns (done, total).
  virtual std::pair<int64_t, int64_t> setFaceIndexPhase(const std::string& phase) = 0;
  // Whether the user asked face indexing to stop.
  virtual bool faceIndexStopRequested() = 0;
};

// The text of a caught exception as a panic value ("unknown exception" for a non-standard one).
std::string resyncPanicText(const std::exception_ptr& e);

// The thumbnail worker count for a parallelism setting: clamped to 1..10.
int resyncThumbnailWorkers(int parallelism);

// Re-syncs one album and returns its counters; never fails as a whole (failures are logged).
// scanDir holds the media (the device folder for the Camera Roll "default"), thumbDir is the
// album's ".thumbnails" folder, albumDir its managed folder ("" means scanDir). progress is
// required; stop may be empty (never stops).
ResyncResult RunResyncWithOptions(const std::string& scanDir, const std::string& thumbDir, const std::string& albumDir,
                                  const std::shared_ptr<db::DB>& database, const std::string& deviceId,
                                  const std::string& albumName, ResyncHost& app, const ResyncProgressFn& progress,
                                  const StopFn& stop, ResyncOptions options);

}  // namespace tolvo::app::media
