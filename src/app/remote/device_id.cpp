/*
 * Chooses the desktop's signaling id; a non-empty environment variable wins, and the host name is
 * then not read at all.
 */
#include "app/remote/device_id.h"

#include <cstdlib>

#include "platform/platform.h"

namespace tolvo::app::remote {

std::string getSignalingDeviceID() {
  if (const char* id = std::getenv("TOLVO_SIGNALING_DEVICE_ID"); id != nullptr && *id != '\0') return id;
  auto host = platform::Hostname();
  if (!host || host->empty()) return "tolvo-desktop-pc";
  return "tolvo-desktop-" + *host;
}

}  // namespace tolvo::app::remote
