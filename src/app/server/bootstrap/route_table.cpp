// The route table: the route groups' registrations and the seam routes' adapters. Patterns
// carry no method; every handler tests its own (the router only matches paths).
#include "app/server/bootstrap/route_table.h"

#include <algorithm>
#include <utility>

#include "app/seams/persons.h"
#include "app/seams/search.h"
#include "app/server/diag/routes.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/phone/protocol.h"
#include "app/server/phone/routes.h"
#include "app/server/routes/albums_routes.h"
#include "app/server/routes/devices_routes.h"
#include "app/server/routes/media_routes.h"
#include "app/server/routes/semantic_routes.h"
#include "app/core/app.h"
#include "app/core/device_status.h"
#include "base/strings.h"

namespace tolvo::app::server::bootstrap {

namespace {

// The seam routes take small JSON bodies at most (a person's name, a merge).
constexpr size_t kSeamBodyLimit = size_t{1} << 20;

constexpr std::string_view kAllowOriginHeader = "Access-Control-Allow-Origin";

// The comparison is exact, so a "HEAD" request does not match a rule that lists only "GET".
bool methodServed(const SeamRouteRule& rule, const Request& r) {
  return std::find(rule.methods.begin(), rule.methods.end(), r.method()) != rule.methods.end();
}

// The phone the path names: the first segment after the pattern, "" when it is not usable.
std::string pathDeviceId(std::string_view path, std::string_view pattern) {
  // A path outside the pattern names no phone.
  if (!base::HasPrefix(path, pattern)) return {};
  std::string_view rest = path.substr(pattern.size());
  // Without a further slash, find gives npos and substr takes the whole rest. For pattern
  // "/face/", the path "/face/abc/7" yields "abc", and so does "/face/abc".
  std::string_view id = rest.substr(0, rest.find('/'));
  return phone::isUsableDeviceId(id) ? std::string(id) : std::string();
}

// Header names are compared without regard to letter case, so a handler that wrote
// "access-control-allow-origin" is recognised too.
bool hasHeader(const seams::RouteAnswer& a, std::string_view name) {
  return std::any_of(a.headers.begin(), a.headers.end(),
                     [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

// "/search", served by AI search.
void mountSearchRoute(Router& router, const RouteTableDeps& deps) {
  // The one rule in this table with contact set: a search by a phone that is not dropped renews
  // its last contact, which the idle watch measures silence against.
  SeamRouteRule rule{.pattern = "/search", .methods = {"GET"}, .contact = true};
  // The seam is looked up inside the lambda, on each request, so an AI search installed after the
  // table was built is still reached.
  router.Handle(std::string(rule.pattern),
                adaptSeamRoute(rule, [](const seams::RouteRequest& req) { return seams::search()->handleSearch(req); },
                               deps.status, deps.devices));
}

using PersonsMethod = seams::RouteAnswer (seams::GlobalPersons::*)(const seams::RouteRequest&);

// The eleven face and person routes, served by global persons.
void mountPersonRoutes(Router& router, const RouteTableDeps& deps) {
  // Pairs a route's rule with the member function that answers it, so a new person route needs
  // only one more row. None of the rows sets contact, so browsing faces does not renew a phone's
  // last contact through the adapter. The two thumbnail routes take the phone from the path and
  // add no CORS header.
  struct Row {
    SeamRouteRule rule;
    PersonsMethod method;
  };
  const Row rows[] = {
      {{.pattern = "/face/", .methods = {"GET"}, .phoneInPath = true}, &seams::GlobalPersons::handleFaceThumbnail},
      {{.pattern = "/api/faces/clusters", .methods = {"GET"}, .corsOnSuccess = true},
       &seams::GlobalPersons::handleFacesClusters},
      {{.pattern = "/api/faces/cluster/", .methods = {"GET"}, .corsOnSuccess = true},
       &seams::GlobalPersons::handleFaceClusterMedia},
      {{.pattern = "/global-face/", .methods = {"GET"}, .phoneInPath = true},
       &seams::GlobalPersons::handleGlobalFaceThumbnail},
      {{.pattern = "/api/faces/global/clusters", .methods = {"GET"}, .corsOnSuccess = true},
       &seams::GlobalPersons::handleGlobalFacesClusters},
      {{.pattern = "/api/faces/global/similarity", .methods = {"GET"}, .corsOnSuccess = true},
       &seams::GlobalPersons::handleGlobalFaceSimilarity},
      {{.pattern = "/api/faces/global/filter", .methods = {"GET"}, .corsOnSuccess = true},
       &seams::GlobalPersons::handleGlobalFaceFilter},
      {{.pattern = "/api/faces/global/person/", .methods = {"GET"}, .corsOnSuccess = true},
       &seams::GlobalPersons::handleGlobalFacePersonMedia},
      {{.pattern = "/api/faces/global/name", .methods = {"POST"}, .corsOnSuccess = true},
       &seams::GlobalPersons::handleGlobalFaceName},
      {{.pattern = "/api/faces/global/merge", .methods = {"POST"}, .corsOnSuccess = true},
       &seams::GlobalPersons::handleGlobalFaceMerge},
      {{.pattern = "/api/faces/global/merges",
        .methods = {"GET", "DELETE"},
        .methodInHandler = true,
        .corsOnSuccess = true},
       &seams::GlobalPersons::handleGlobalFaceMerges},
  };
  for (const Row& row : rows) {
    // Copied out of the row because the lambda outlives the local rows array; capturing row by
    // reference would dangle once this function returns.
    PersonsMethod method = row.method;
    router.Handle(std::string(row.rule.pattern),
                  adaptSeamRoute(
                      row.rule, [method](const seams::RouteRequest& req) { return ((*seams::persons()).*method)(req); },
                      deps.status, deps.devices));
  }
}

}  // namespace

Handler adaptSeamRoute(SeamRouteRule rule, SeamHandler handler, core::DeviceStatusBook& status,
                       const devices::Registry& devices) {
  // The handler owns its rule and the seam's function but holds status and devices by reference.
  // The rule's pattern and methods are string views, so their text must live as long as the
  // handler; the literals used in this file do.
  return [rule = std::move(rule), handler = std::move(handler), &status, &devices](ResponseWriter& w, Request& r) {
    // Tested before the phone is looked at, so a wrong method gets 405 even from a dropped phone
    // and does not count as contact. With methodInHandler, as for "/api/faces/global/merges", the
    // adapter leaves the test to the handler and the listed methods are not consulted here.
    if (!rule.methodsAfterPhoneChecks && !rule.methodInHandler && !methodServed(rule, r)) {
      MethodNotAllowed(w);
      return;
    }
    // An empty id is not refused here: the phone checks are skipped and the seam's handler decides
    // what a request without a phone gets.
    std::string id = rule.phoneInPath ? pathDeviceId(r.path(), rule.pattern) : phone::getDeviceId(r);
    if (!id.empty()) {
      // respondIfDropped has already written the answer when it returns true, so nothing more may
      // be written. It comes before the contact, so a dropped phone does not renew its last
      // contact.
      if (phone::respondIfDropped(w, devices, id)) return;
      // Counted before the seam runs, so a request that the handler then answers with an error
      // still counts as contact.
      if (rule.contact) status.ReportClientActivity(id);
      if (rule.methodsAfterPhoneChecks && !methodServed(rule, r)) {
        MethodNotAllowed(w);
        return;
      }
    }
    // The body is read only after the method and phone checks, so a request refused there costs no
    // body read. The limit is 1 << 20, that is 1048576 bytes; a failed read is answered 400 and
    // the seam is not called.
    auto req = toRouteRequest(r, kSeamBodyLimit);
    if (!req) {
      Error(w, "Bad request", 400);
      return;
    }
    // Replaces whatever the seam would have to work out itself: the id is the one checked above,
    // from the path or from the request as the rule says, and may be empty.
    req->deviceId = id;
    seams::RouteAnswer answer = handler(*req);
    // Integer division picks the 2xx range: 204 / 100 is 2, while 304 / 100 is 3. A header the
    // handler set itself is kept, because writeRouteAnswer adds rather than replaces and a second
    // value would go out beside it. Bare answers are left as they are.
    if (rule.corsOnSuccess && !answer.bare && answer.status / 100 == 2 && !hasHeader(answer, kAllowOriginHeader)) {
      answer.headers.emplace_back(kAllowOriginHeader, "*");
    }
    writeRouteAnswer(w, answer);
  };
}

// Copies the request into plain values, so the seam does not depend on the server's request type.
// deviceId is left unset for the adapter to fill in. If the body cannot be read the whole
// conversion fails, and no partly filled request is returned.
base::Result<seams::RouteRequest> toRouteRequest(Request& r, size_t limit) {
  seams::RouteRequest req;
  req.method = r.method();
  req.path = r.path();
  req.remoteAddr = r.remoteAddr();
  req.query.assign(r.queryValues().begin(), r.queryValues().end());
  req.headers.assign(r.headers().entries().begin(), r.headers().entries().end());
  auto body = r.ReadAll(limit);
  if (!body) return std::unexpected(body.error());
  req.body = std::move(*body);
  return req;
}

void writeRouteAnswer(ResponseWriter& w, const seams::RouteAnswer& answer) {
  // Headers must be in place before WriteHeader sends the status. Add keeps repeated names, so an
  // answer may carry the same header several times.
  for (const auto& [name, value] : answer.headers) w.header().Add(name, value);
  w.WriteHeader(answer.status);
  // An empty body makes no Write call; the answer is then its status and headers alone.
  if (!answer.body.empty()) w.Write(answer.body);
}

void mountRouteTable(Router& router, const RouteTableDeps& deps) {
  // Each group gets the components of App it names, App itself only as the narrow views.
  core::App& app = deps.app;
  diag::RegisterDebugRoutes(router, diag::DebugRouteDeps{.snapshots = app,
                                                         .library = app,
                                                         .sizes = app,
                                                         .ui = app,
                                                         .devices = deps.devices,
                                                         .tools = deps.tools,
                                                         .deviceMgr = deps.deviceMgr});  // "/", "/debug", "/db"
  // The route object is shared, so the handlers registered for it can keep it alive after this
  // function returns.
  phone::RegisterPhoneRoutes(router, std::make_shared<phone::PhoneRoutes>(phone::PhoneRouteDeps{
                                         .records = app.deviceRecords(),
                                         .status = deps.status,
                                         .snapshots = app,
                                         .uploads = app.uploads(),
                                         .resync = app.resync(),
                                         .sizes = app,
                                         .ui = app,
                                         .settings = deps.settings,
                                         .devices = deps.devices,
                                         .tools = deps.tools,
                                         .deviceMgr = deps.deviceMgr,
                                     }));
  routes::RegisterDeviceRoutes(router, routes::DeviceRouteDeps{.library = app,
                                                               .sizes = app,
                                                               .devices = deps.devices,
                                                               .deviceMgr = deps.deviceMgr,
                                                               .removeTree = {}});
  routes::RegisterAlbumRoutes(router, routes::AlbumRouteDeps{.library = app,
                                                             .settings = deps.settings,
                                                             .devices = deps.devices,
                                                             .deviceMgr = deps.deviceMgr});
  routes::RegisterSemanticRoutes(router, routes::SemanticRouteDeps{deps.devices, deps.deviceMgr});
  // Search and the person routes go through adaptSeamRoute, which does their method and phone
  // checks; the other groups register handlers of their own.
  mountSearchRoute(router, deps);
  diag::RegisterModelRoutes(router, deps.settings);
  routes::RegisterMediaRoutes(router, routes::MediaRouteDeps{.sizes = app,
                                                             .ui = app,
                                                             .status = deps.status,
                                                             .devices = deps.devices,
                                                             .deviceMgr = deps.deviceMgr});
  diag::RegisterJobRoutes(router, app, deps.devices);
  mountPersonRoutes(router, deps);
  // Gets the same log that buildServerHandler gives to the middleware, so "/network" shows the
  // requests recorded there.
  diag::RegisterNetworkRoutes(router, diag::NetworkRouteDeps{deps.requests, deps.sniffer});
  diag::RegisterDevEchoRoute(router, deps.status);
}

// The table is filled before the router is wrapped, and the handler then holds the only reference
// left here, so the router lives as long as the handler. The log is the outermost layer: a request
// passes it before routing, including one the adapter answers with 405 or 410.
Handler buildServerHandler(const RouteTableDeps& deps) {
  auto router = std::make_shared<Router>();
  mountRouteTable(*router, deps);
  return networkLogMiddleware(deps.requests, RouterHandler(std::move(router)));
}

}  // namespace tolvo::app::server::bootstrap
