// The local server's route table: every HTTP route of the desktop mounted on one router,
// with the request log wrapped around it. The route groups bring their own handlers; the
// face, person and search routes, which later subsystems serve through their seams, are
// adapted here, and the adapter keeps the table's promises for them (method, dropped phone,
// contact, Access-Control-Allow-Origin) whether or not that subsystem has landed.
//
// The table is built once before serving; the handler it gives may then run on any number
// of connection threads at once. Everything in RouteTableDeps outlives the handler.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/seams/records.h"
#include "app/server/http.h"
#include "app/server/request_log.h"
#include "app/server/router.h"

namespace tolvo::devicectx {
class Manager;
}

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
class App;
class DeviceStatusBook;
}  // namespace tolvo::app::core

namespace tolvo::app::server::diag {
class UdpSniffer;
}  // namespace tolvo::app::server::diag

namespace tolvo::app::server::bootstrap {

// The route patterns in the order of registration.
inline constexpr std::array<std::string_view, 42> kRoutePatterns = {
    "/",
    "/health",
    "/status",
    "/devices",
    "/devices/drop",
    "/devices/repair",
    "/folders",
    "/folder_display_name",
    "/albums_hierarchy",
    "/albums_hierarchy_restore",
    "/memory_folders",
    "/upload",
    "/sync",
    "/backed_up",
    "/search",
    "/api/models",
    "/favorites",
    "/thumbnail/",
    "/videoproxy/",
    "/videotinyproxy/",
    "/file/",
    "/delete_orphan",
    "/resync",
    "/resync/stop",
    "/face_index",
    "/face_index/stop",
    "/drive_sync/stop",
    "/face/",
    "/api/faces/clusters",
    "/api/faces/cluster/",
    "/global-face/",
    "/api/faces/global/clusters",
    "/api/faces/global/similarity",
    "/api/faces/global/filter",
    "/api/faces/global/person/",
    "/api/faces/global/name",
    "/api/faces/global/merge",
    "/api/faces/global/merges",
    "/debug",
    "/db",
    "/network",
    "/__tolvo_dev__/echo-bytes",
};

// What the route table's handlers work with; all of it outlives the server.
struct RouteTableDeps {
  // Handed to each route group as the components and views it names.
  app::core::App& app;
  app::core::DeviceStatusBook& status;
  const config::Settings& settings;                        // the active models of the album and model routes
  devices::Registry& devices;                              // the phones that talk to us, and the dropped ones
  const ffmpeg::Tools& tools;                              // the video previews of uploads, the debug log's tool state
  std::shared_ptr<devicectx::Manager> deviceMgr;           // shared by every route that touches a phone's storage
  std::shared_ptr<NetworkLog> requests;                    // filled by the request log, read by "/network"
  std::shared_ptr<app::server::diag::UdpSniffer> sniffer;  // switched by "/network"
};

// Registers every route of the table on router.
void mountRouteTable(Router& router, const RouteTableDeps& deps);

// The server's handler: a new router with the whole table, wrapped by the request log.
Handler buildServerHandler(const RouteTableDeps& deps);

// What the table promises for a route that a seam serves; the adapter enforces it before
// and after the seam's own handler runs.
struct SeamRouteRule {
  std::string_view pattern;
  std::vector<std::string_view> methods;  // the methods served; others get 405
  bool methodsAfterPhoneChecks = false;   // the method is tested once the phone passed its checks
  bool methodInHandler = false;           // the handler tests the method itself, after its own checks
  bool phoneInPath = false;               // the phone is the first path segment after the pattern
  bool contact = false;                   // the request renews the phone's last contact
  bool corsOnSuccess = false;             // a 2xx answer carries Access-Control-Allow-Origin "*"
};

// A seam's route handler, looked up at request time (a seam may be installed later).
using SeamHandler = std::function<seams::RouteAnswer(const seams::RouteRequest&)>;

// The handler of a seam route: 405 for a wrong method tested first; for a usable phone id,
// the 410 answer of a dropped phone, the contact when the rule counts it and the method test
// after the phone checks; then the seam's answer, with the CORS header added on success.
// status and devices outlive the handler.
Handler adaptSeamRoute(SeamRouteRule rule, SeamHandler handler, app::core::DeviceStatusBook& status,
                       const devices::Registry& devices);

// A seam's view of the request, its body read whole (at most limit bytes).
base::Result<seams::RouteRequest> toRouteRequest(Request& r, size_t limit);

// Writes a seam's answer as it stands: its headers, status and body.
void writeRouteAnswer(ResponseWriter& w, const seams::RouteAnswer& answer);

}  // namespace tolvo::app::server::bootstrap
