// The device registry routes of the local server, used by the desktop's web UI: "/devices"
// lists the known phones, "/devices/drop" forgets a phone and deletes everything stored for
// it while it streams its progress as server-sent events, "/devices/repair" takes a dropped
// phone back.
//
// The handlers keep no state; every request runs on its own thread and may run alongside
// any other (two drops of one phone included).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/server/router.h"
#include "base/error.h"

namespace tolvo::devicectx {
class Manager;
}

namespace tolvo::devices {
class Registry;
}  // namespace tolvo::devices

namespace tolvo::app::core {
class FolderSizes;
class LibraryPaths;
}  // namespace tolvo::app::core

namespace tolvo::app::server::routes {

// What the device routes work with; all of it outlives the router.
struct DeviceRouteDeps {
  const app::core::LibraryPaths& library;         // where a dropped phone's folder lies
  app::core::FolderSizes& sizes;                  // the library marked dirty, the dropped folder forgotten
  devices::Registry& devices;                     // the phones listed, dropped and re-paired
  std::shared_ptr<devicectx::Manager> deviceMgr;  // closes a dropped phone's databases
  // Removes a dropped phone's folder with everything still in it, taking what it can and
  // returning the first failure; empty: the real removal (removeTreeNoFollow).
  std::function<base::Status(const std::string& folder)> removeTree;
};

// Registers "/devices", "/devices/drop" and "/devices/repair"; the last two only for the
// desktop's own page (a foreign Origin is refused).
void RegisterDeviceRoutes(Router& router, DeviceRouteDeps deps);

// Removes path and everything below it without following links; a
// missing path is no error. Removes what it can and returns the first failure
// ("unlinkat <path>: <cause>").
base::Status removeTreeNoFollow(const std::string& path);

}  // namespace tolvo::app::server::routes
