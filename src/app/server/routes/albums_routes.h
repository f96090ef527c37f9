// The album list and hierarchy routes of the local server: "/folders" (a phone's albums with
// their counts and sizes, for the web UI and the phone), "/folder_display_name" (the phone
// renames an album in its own tree), "/albums_hierarchy" (both album trees as stored) and
// "/albums_hierarchy_restore" (the desktop's tree copied over the phone's).
//
// The handlers keep no state and take no lock of their own, so any number of requests may
// run at once on the connections' threads; the registries and the context caches guard
// themselves. Registries a phone's context lacks are opened for one request and closed
// before it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "albumsdb/albumsdb.h"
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

namespace tolvo::app::core {
class LibraryPaths;
}  // namespace tolvo::app::core

namespace tolvo::app::server::routes {

// What the album routes work with; all of it outlives the router.
struct AlbumRouteDeps {
  const app::core::LibraryPaths& library;  // the base folder
  const config::Settings& settings;        // the active face and search models of the statistics
  devices::Registry& devices;              // the phones that talk to us, and the dropped ones
  std::shared_ptr<devicectx::Manager> deviceMgr;
};

// Registers "/folders", "/folder_display_name", "/albums_hierarchy" and
// "/albums_hierarchy_restore" (the restore only for the desktop's own page).
void RegisterAlbumRoutes(Router& router, AlbumRouteDeps deps);

// The text by which two album trees are compared: one "|"-joined line per row (every field,
// texts trimmed, the state included) and per link, each group sorted by bytes, the groups
// joined by "\n--\n".
std::string hierarchyCanonicalText(const std::vector<albumsdb::Folder>& folders,
                                   const std::vector<albumsdb::FolderMember>& members);

}  // namespace tolvo::app::server::routes
