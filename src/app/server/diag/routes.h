// The local server's job-control, model and diagnostics routes: start and stop the long album
// jobs, name the active face and search models, and look into the program (the debug log,
// the phone's camera-roll rows, a status page for a browser, the transport echo, and the
// network page with the request log and the multicast sniffer).
//
// Each Register... call adds its routes to a router before serving; the handlers then run
// concurrently on the connections' threads. They keep no state of their own: what they
// change lives in App's components (reached through the narrow views of app/core/views.h), the
// device storage, the diagnostic rings and the sniffer, each behind its own locks.
// Everything handed in through the deps outlives the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/server/request_log.h"
#include "app/server/router.h"

namespace tolvo::devicectx {
class Manager;
}  // namespace tolvo::devicectx

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::devices {
class Registry;
}  // namespace tolvo::devices

namespace tolvo::ffmpeg {
class Tools;
}  // namespace tolvo::ffmpeg

namespace tolvo::app::core {
class DeviceStatusBook;
class FolderSizes;
class LibraryPaths;
class ResyncControl;
class StatusSource;
class UINotifier;
}  // namespace tolvo::app::core

namespace tolvo::app::server::diag {

class UdpSniffer;

// "/resync", "/resync/stop", "/face_index", "/face_index/stop" and "/drive_sync/stop": the
// re-sync through its run control, face indexing and Drive sync through their seams; a
// phone on the dropped list of devices gets 410.
void RegisterJobRoutes(Router& router, app::core::ResyncControl& resync, const devices::Registry& devices);

// "/api/models": the face and search models active in settings, from their descriptors only.
void RegisterModelRoutes(Router& router, const config::Settings& settings);

// What the debug routes work with.
struct DebugRouteDeps {
  app::core::StatusSource& snapshots;             // the status page's snapshot and its first phone
  const app::core::LibraryPaths& library;         // the base folder "/debug" shows
  app::core::FolderSizes& sizes;                  // marked dirty after a deletion in "/db"
  app::core::UINotifier& ui;                      // "refreshUI" after a deletion in "/db"
  const devices::Registry& devices;               // the dropped phones, which get 410
  const ffmpeg::Tools& tools;                     // the FFmpeg set-up the debug log reports on
  std::shared_ptr<devicectx::Manager> deviceMgr;  // shared with every route that touches a phone's storage
};

// "/" (the status page or the service JSON, for every path no other route takes), "/debug"
// (the debug log and tool state) and "/db" (the phone's camera-roll rows, with deletion).
void RegisterDebugRoutes(Router& router, DebugRouteDeps deps);

// "/__tolvo_dev__/echo-bytes": the phone's transport test; the body comes back unchanged and,
// for a phone that names itself, lands in the receive monitor with a small preview.
void RegisterDevEchoRoute(Router& router, app::core::DeviceStatusBook& status);

// The echo preview: "data:image/jpeg;base64," and a JPEG of the image in data scaled down to
// maxSide (approximate bilinear), or "" for data that is not a JPEG or PNG image, too small,
// or whose preview would exceed 512 KiB.
std::string thumbDataURLFromImageBytes(std::string_view data, int maxSide);

// What the network page works with.
struct NetworkRouteDeps {
  std::shared_ptr<NetworkLog> requests;  // the ring the request-log middleware fills
  std::shared_ptr<UdpSniffer> sniffer;
};

// "/network": the request log, the sniffer log, the action log, this computer's IPv4
// addresses and the sniffer's state; POST clears the logs and starts or stops the sniffer.
void RegisterNetworkRoutes(Router& router, NetworkRouteDeps deps);

}  // namespace tolvo::app::server::diag
