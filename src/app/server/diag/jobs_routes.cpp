// The job-control routes: the web UI and the phone start a re-sync or a face-index run of one
// album and ask the re-sync, the face indexing or the album Drive sync to stop. The jobs
// themselves belong to the re-sync run control and to the face-indexing and Drive-sync
// subsystems; these handlers only pass the request on and report the outcome.
#include <string>

#include "app/core/views.h"
#include "app/media/resync_helpers.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/server/diag/routes.h"
#include "app/server/phone/protocol.h"
#include "base/json.h"
#include "base/strings.h"
#include "diag/debuglog.h"

namespace tolvo::app::server::diag {

namespace {

void AllowAnyOrigin(ResponseWriter& w) { w.header().Set("Access-Control-Allow-Origin", "*"); }

// {"message": message, "ok": true}, keys in byte order as a map writes them.
void Ok(ResponseWriter& w, std::string_view message) {
  WriteJSON(w, base::Json{{"message", std::string(message)}, {"ok", true}});
}

// "clear" asks for a fresh index with exactly "1" or "true" in any letter case.
bool ClearRequested(const Request& r) {
  std::string clear = r.Query("clear");
  return clear == "1" || base::EqualFold(clear, "true");
}

class JobRoutes {
 public:
  JobRoutes(core::ResyncControl& resync, const devices::Registry& devices) : resync_(resync), devices_(devices) {}

  // Any method: the web UI sends POST, but the method is not tested.
  void handleResync(ResponseWriter& w, Request& r) {
    std::string deviceId = phone::getDeviceId(r);
    if (phone::respondIfDropped(w, devices_, deviceId)) return;
    std::string folder = r.Query("folder");
    if (folder.empty()) folder = std::string(media::kDefaultAlbum);
    tolvo::diag::addDebugLog("HTTP: POST /resync from {} → starting directory re-scan (device={}, folder={})", r.remoteAddr(),
                      deviceId, folder);
    if (auto started = resync_.ResyncFolder(deviceId, folder); !started) {
      Error(w, started.error().message(), 500);
      return;
    }
    Ok(w, "Re-sync started");
  }

  void handleFaceIndex(ResponseWriter& w, Request& r) {
    AllowAnyOrigin(w);
    if (!AllowMethods(w, r, {"POST"})) return;
    std::string deviceId = phone::getDeviceId(r);
    if (phone::respondIfDropped(w, devices_, deviceId)) return;
    std::string folder = r.Query("folder");
    if (folder.empty()) {
      Error(w, "folder query parameter required", 400);
      return;
    }
    tolvo::diag::addDebugLog("HTTP: POST /face_index from {} → starting face index (device={}, folder={})", r.remoteAddr(),
                      deviceId, folder);
    const auto faces = seams::faces();
    base::Status started =
        ClearRequested(r) ? faces->StartFaceIndexClear(deviceId, folder) : faces->StartFaceIndex(deviceId, folder);
    if (!started) {
      Error(w, started.error().message(), 500);
      return;
    }
    Ok(w, "Face index started");
  }

  void handleResyncStop(ResponseWriter& w, Request& r) {
    stop(
        w, r, "HTTP: POST /resync/stop from {} → stopping re-sync", [this] { resync_.StopResync(); },
        "Re-sync stop requested");
  }
  void handleFaceIndexStop(ResponseWriter& w, Request& r) {
    stop(
        w, r, "HTTP: POST /face_index/stop from {} → stopping face index", [] { seams::faces()->StopFaceIndex(); },
        "Face index stop requested");
  }
  void handleDriveSyncStop(ResponseWriter& w, Request& r) {
    stop(
        w, r, "HTTP: POST /drive_sync/stop from {} → stopping drive sync",
        [] { seams::drive()->StopDriveSyncForFolder(); }, "Drive sync stop requested");
  }

 private:
  // A stop only sets its job's flag, also when no job runs; no device or album is named.
  template <typename StopFn>
  void stop(ResponseWriter& w, Request& r, fmt::format_string<const std::string&> logLine, StopFn&& setStopFlag,
            std::string_view answer) {
    AllowAnyOrigin(w);
    if (!AllowMethods(w, r, {"POST"})) return;
    tolvo::diag::addDebugLog(logLine, r.remoteAddr());
    setStopFlag();
    Ok(w, answer);
  }

  core::ResyncControl& resync_;
  const devices::Registry& devices_;
};

}  // namespace

void RegisterJobRoutes(Router& router, core::ResyncControl& resync, const devices::Registry& devices) {
  auto routes = std::make_shared<JobRoutes>(resync, devices);
  const RouteOptions uiOnly{.uiOnlyStateChange = true};
  auto bind = [&routes](void (JobRoutes::*handler)(ResponseWriter&, Request&)) -> Handler {
    return [routes, handler](ResponseWriter& w, Request& r) { ((*routes).*handler)(w, r); };
  };
  router.Handle("/resync", bind(&JobRoutes::handleResync), uiOnly);
  router.Handle("/resync/stop", bind(&JobRoutes::handleResyncStop), uiOnly);
  router.Handle("/face_index", bind(&JobRoutes::handleFaceIndex), uiOnly);
  router.Handle("/face_index/stop", bind(&JobRoutes::handleFaceIndexStop), uiOnly);
  router.Handle("/drive_sync/stop", bind(&JobRoutes::handleDriveSyncStop), uiOnly);
}

}  // namespace tolvo::app::server::diag
