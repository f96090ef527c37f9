// The "/search" route of the local server: the phone's text ranked against the image
// vectors of one album, or of all its albums, by the active model.
//
// Stateless: every request reads the settings, opens and closes its own stores (and the
// phone's album registry when the phone's context has none), and shares only the engine
// cache with other requests, so requests may run concurrently. The server's adapter has
// already answered other methods (405) and dropped phones (410), and counted the contact.
#pragma once

#include <memory>

#include "aisearch/active.h"
#include "app/seams/records.h"
#include "config/config.h"
#include "devicectx/devicectx.h"

namespace tolvo::app::search {

struct SearchRouteDeps {
  config::Settings& settings;
  aisearch::ActiveEngines& engines;
  devicectx::Manager* deviceMgr;  // may be null: every phone is then unknown
};

// The route's answer: 200 with the JSON answer object, or the plain-text errors 400
// "missing q", 400 "X-Tolvo-Device-Id header or device query param required", 404 "device
// not found", 404 "folder not found", 503 "search unavailable", 500 "Internal server error".
seams::RouteAnswer handleSearch(const SearchRouteDeps& deps, const seams::RouteRequest& req);

// The query parameters as the route reads them.
struct SearchParams {
  std::string q;       // trimmed
  bool global = false;  // "scope" "global", trimmed, any letter case
  std::string folder;   // "default" when absent or empty
  int64_t limit = 200;  // 1..1000
  float minScore = 0;   // the valid "min_score", else the default for the active family
};
SearchParams parseSearchParams(const seams::RouteRequest& req, const config::Settings& settings,
                               const aisearch::Family& family);

}  // namespace tolvo::app::search
