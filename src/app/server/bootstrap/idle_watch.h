// The idle watch (task "idle.deviceWatch"): every 5 s, a registered phone that has been
// silent for 90 s or more while it showed "Connected", "File received!" or "Uploading to
// drive upon request" falls back to "Not Connected". Only the routes that count as contact
// renew a phone's last contact, so a phone that calls nothing else goes back after 90 s.
//
// idleSweep reads the registry and the live records under their own locks and changes a
// status only through the status book; it may run on any thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace tolvo::devices {
class Registry;
}  // namespace tolvo::devices

namespace tolvo::app::core {
class DeviceRecords;
class DeviceStatusBook;
}  // namespace tolvo::app::core

namespace tolvo::app::server::bootstrap {

inline constexpr std::chrono::seconds kIdleWatchPeriod{5};
inline constexpr std::chrono::seconds kIdleTimeout{90};

struct IdleWatchOptions {
  // The clock the silence is measured with; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds period = kIdleWatchPeriod;
};

// One pass over the device registry in registry order at time now: a phone with a recorded
// contact at least kIdleTimeout old and one of the three live statuses is set to "Not
// Connected" (logged, debug-logged, action-logged, "status" sent). Returns how many were.
int idleSweep(const devices::Registry& devices, const core::DeviceRecords& records, core::DeviceStatusBook& status,
              std::chrono::system_clock::time_point now);

// The task body: a pass every period until ctx is done (the first one a period after start).
void watchIdleDevices(const base::Context& ctx, const devices::Registry& devices, const core::DeviceRecords& records,
                      core::DeviceStatusBook& status, const IdleWatchOptions& options);

}  // namespace tolvo::app::server::bootstrap
