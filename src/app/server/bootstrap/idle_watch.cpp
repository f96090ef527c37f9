// The idle watch. The silence is measured against the phone's last contact as the status
// book records it; a phone in the live records but not in the registry is never looked at.
#include "app/server/bootstrap/idle_watch.h"

#include <string>
#include <string_view>

#include "app/core/device_records.h"
#include "app/core/device_status.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "devices/devices.h"
#include "diag/debuglog.h"

namespace tolvo::app::server::bootstrap {

namespace {

// The statuses that say a phone is talking to us right now.
bool isLiveStatus(std::string_view s) {
  return s == "Connected" || s == "File received!" || s == "Uploading to drive upon request";
}

void revertToNotConnected(core::DeviceStatusBook& status, const std::string& id) {
  const std::string silence = base::FormatDuration(kIdleTimeout);
  base::Logf("Tolvo Desktop: No client activity for {} (device {}), reverting to Not Connected", silence, id);
  tolvo::diag::addDebugLog("Idle: No client activity for {} (device {}) → Not Connected", silence, id);
  tolvo::diag::addActionLogMessage("Idle timeout (no HTTP for extended period) → Action: set status Not Connected");
  status.SetStatus(id, "Not Connected");
}

}  // namespace

int idleSweep(const devices::Registry& devices, const core::DeviceRecords& records, core::DeviceStatusBook& status,
              std::chrono::system_clock::time_point now) {
  int reverted = 0;
  for (const devices::Device& d : devices.List()) {
    auto seen = status.GetLastClientSeen(d.ID);
    if (seen == std::chrono::system_clock::time_point{}) continue;
    if (now - seen < kIdleTimeout) continue;
    auto record = records.get(d.ID);  // a copy, taken under the records' read lock
    if (!record || !isLiveStatus(record->status)) continue;
    revertToNotConnected(status, d.ID);
    ++reverted;
  }
  return reverted;
}

void watchIdleDevices(const base::Context& ctx, const devices::Registry& devices, const core::DeviceRecords& records,
                      core::DeviceStatusBook& status, const IdleWatchOptions& options) {
  auto now = options.now ? options.now : [] { return std::chrono::system_clock::now(); };
  while (!ctx.WaitFor(options.period)) idleSweep(devices, records, status, now());
}

}  // namespace tolvo::app::server::bootstrap
