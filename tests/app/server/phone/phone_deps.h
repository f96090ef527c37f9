// The phone routes' deps made from an App (with the settings, registry and FFmpeg set-up it
// was made over) and its status book, as the route table hands
// them over; shared by the fixtures and programs that serve the phone routes without it.
#pragma once

#include <memory>
#include <utility>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/server/phone/routes.h"
#include "devicectx/devicectx.h"

namespace tolvo::app::server::testing {

inline phone::PhoneRouteDeps PhoneDepsOf(core::App& app, core::DeviceStatusBook& status,
                                         std::shared_ptr<devicectx::Manager> deviceMgr) {
  return phone::PhoneRouteDeps{
      .records = app.deviceRecords(),
      .status = status,
      .snapshots = app,
      .uploads = app.uploads(),
      .resync = app.resync(),
      .sizes = app,
      .ui = app,
      .settings = app.settings(),
      .devices = app.deviceRegistry(),
      .tools = app.tools(),
      .deviceMgr = std::move(deviceMgr),
  };
}

}  // namespace tolvo::app::server::testing
