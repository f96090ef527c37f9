// The phone routes alone on a free port of 127.0.0.1, for scripts/bench-http-upload.sh: the
// upload path as the product serves it (request log, router, phone routes, App, device
// storage), without the rest of the start-up.
//
//   phone_upload_server CONFIG_DIR LIBRARY_DIR PORT_FILE
//
// Writes the port into PORT_FILE once it listens and serves until it is killed.
#include <cstdio>
#include <memory>
#include <string>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/server/phone/routes.h"
#include "app/server/request_log.h"
#include "app/server/router.h"
#include "app/server/server.h"
#include "base/files.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"

using namespace tolvo;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: phone_upload_server CONFIG_DIR LIBRARY_DIR PORT_FILE\n");
    return 2;
  }
  const std::string configDir = argv[1], library = argv[2], portFile = argv[3];
  if (!config::Init(configDir) || !devices::Init(configDir)) return 1;
  auto deviceMgr = std::make_shared<devicectx::Manager>(library);
  auto app = app::NewApp(library, configDir, nullptr, deviceMgr);
  app::DeviceStatusBook status(*app);
  status.loadSafeStatus();

  auto router = std::make_shared<app::server::Router>();
  app::server::RegisterPhoneRoutes(
      *router, std::make_shared<app::server::PhoneRoutes>(app::server::PhoneRouteDeps{*app, status, deviceMgr}));
  app::server::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = app::server::Server::Listen(
      options, app::server::networkLogMiddleware(std::make_shared<app::server::NetworkLog>(),
                                                 app::server::RouterHandler(router)));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().what());
    return 1;
  }
  if (!base::WriteFileAtomic(portFile, std::to_string((*server)->port()))) return 1;
  auto served = (*server)->Serve();
  return served ? 0 : 1;
}
