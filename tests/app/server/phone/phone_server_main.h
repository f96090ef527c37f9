// The body of a program that serves the phone routes alone on a free port of 127.0.0.1 (the
// request log, router, phone routes, App and device storage, without the rest of the
// start-up). Shared by the crash test's server and the HTTP upload benchmark; runs on the
// calling thread until the process is killed.
#pragma once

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
#include "ffmpeg/ffmpeg.h"
#include "phone_deps.h"

namespace tolvo::app::server::testing {

// Runs `program CONFIG_DIR LIBRARY_DIR PORT_FILE`: writes the port into PORT_FILE once it
// listens, then serves; returns the exit code (2 for a wrong command line).
inline int ServePhoneRoutesMain(const char* program, int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CONFIG_DIR LIBRARY_DIR PORT_FILE\n", program);
    return 2;
  }
  const std::string configDir = argv[1], library = argv[2], portFile = argv[3];
  config::Settings settings(configDir);
  if (!settings.loadStatus()) return 1;
  devices::Registry devices(configDir);
  if (!devices.loadStatus()) return 1;
  const ffmpeg::Tools tools;  // the real sources, as the desktop has them
  auto deviceMgr = std::make_shared<devicectx::Manager>(library);
  auto app = core::NewApp(library, configDir, settings, devices, tools, nullptr, deviceMgr);
  core::DeviceStatusBook status(*app);
  status.loadSafeStatus();

  auto router = std::make_shared<Router>();
  phone::RegisterPhoneRoutes(*router, std::make_shared<phone::PhoneRoutes>(PhoneDepsOf(*app, status, deviceMgr)));
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = Server::Listen(options, networkLogMiddleware(std::make_shared<NetworkLog>(), RouterHandler(router)));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().what());
    return 1;
  }
  if (!base::WriteFileAtomic(portFile, std::to_string((*server)->port()))) return 1;
  auto served = (*server)->Serve();
  return served ? 0 : 1;
}

}  // namespace tolvo::app::server::testing
