// This desktop's identity towards the signaling service, the back-office and the phones.
// Pure apart from reading the environment and the host name; safe from any thread.
#pragma once

#include <string>

namespace tolvo::app::remote {

// $TOLVO_SIGNALING_DEVICE_ID as it stands when not empty, else "tolvo-desktop-" plus the
// host name, or "tolvo-desktop-pc" when the host name cannot be read or is empty.
std::string getSignalingDeviceID();

}  // namespace tolvo::app::remote
