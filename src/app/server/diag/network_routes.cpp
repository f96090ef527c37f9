// "/network": the page that the developer view polls. It shows what reached the server (the
// request log), what multicast DNS traffic the sniffer saw, the action log and this
// computer's IPv4 addresses, and its POST switches clear the logs and start or stop the sniffer.
#include <utility>

#include "app/server/diag/routes.h"
#include "app/server/diag/udp_sniffer.h"
#include "base/json.h"
#include "diag/debuglog.h"

namespace tolvo::app::server::diag {

namespace {

// The query switches act only on exactly "1".
bool Switch(const Request& r, std::string_view key) { return r.Query(key) == "1"; }

base::Json RequestItems(const std::vector<networkEntry>& entries) {
  base::Json items = base::Json::array();
  for (const networkEntry& e : entries) {
    items.push_back(base::Json{{"code", e.Code},
                               {"datetime", e.Datetime},
                               {"direction", "incoming"},
                               {"method", e.Method},
                               {"result", e.Result},
                               {"url", e.URL}});
  }
  return items;
}

base::Json UdpItems(const std::vector<udpLogEntry>& entries) {
  base::Json items = base::Json::array();
  for (const udpLogEntry& e : entries) {
    items.push_back(base::Json{{"contentHex", e.ContentHex},
                               {"datetime", e.Datetime},
                               {"direction", e.Direction == udpOutgoing ? "outgoing" : "incoming"},
                               {"from", e.From},
                               {"fullContentHex", e.FullContentHex},
                               {"size", e.Size}});
  }
  return items;
}

class NetworkRoute {
 public:
  explicit NetworkRoute(NetworkRouteDeps deps) : deps_(std::move(deps)) {}

  void handleNetwork(ResponseWriter& w, Request& r) {
    w.header().Set("Access-Control-Allow-Origin", "*");
    w.header().Set("Content-Type", "application/json");
    if (r.method() == "POST") runActions(r);

    base::Json out = base::Json::object();
    out["actionItems"] = base::Json(tolvo::diag::getActionLogs());
    out["items"] = RequestItems(deps_.requests->getNetworkLogs());
    std::vector<std::string> ips = getLocalIPsForDisplay();
    out["localIPs"] = ips.empty() ? base::Json(nullptr) : base::Json(ips);
    out["snifferRunning"] = deps_.sniffer->isUdpSnifferRunning();
    out["udpItems"] = UdpItems(deps_.sniffer->getUdpLogs());
    WriteJSON(w, out);
  }

 private:
  // In this order, so that a request with both switches leaves the sniffer stopped.
  void runActions(const Request& r) {
    if (Switch(r, "clear")) {
      deps_.requests->clearNetworkLogs();
      deps_.sniffer->clearUdpLogs();
      tolvo::diag::clearActionLogs();
    }
    if (Switch(r, "startSniffer")) deps_.sniffer->startUdpSniffer();
    if (Switch(r, "stopSniffer")) deps_.sniffer->stopUdpSniffer();
  }

  NetworkRouteDeps deps_;
};

}  // namespace

void RegisterNetworkRoutes(Router& router, NetworkRouteDeps deps) {
  auto route = std::make_shared<NetworkRoute>(std::move(deps));
  router.Handle(
      "/network", [route](ResponseWriter& w, Request& r) { route->handleNetwork(w, r); },
      RouteOptions{.uiOnlyStateChange = true});
}

}  // namespace tolvo::app::server::diag
