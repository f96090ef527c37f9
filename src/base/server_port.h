// The TCP port of the desktop's local server. Phones reach the desktop there, multicast DNS
// announces it, the tray's "Sync Now" posts to it and the debug page names it; all of them
// take it from here. A constant, safe from any thread.
#pragma once

#include <cstdint>

namespace tolvo::base {

inline constexpr uint16_t kServerPort = 8765;

}  // namespace tolvo::base
