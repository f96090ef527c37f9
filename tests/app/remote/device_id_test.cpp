/*
 * Checks that a non-empty environment variable is returned byte for byte as the device ID, spaces
 * included, and that otherwise the ID is built from the host name.
 */
#include "app/remote/device_id.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tolvo::app::remote {
namespace {

TEST(SignalingDeviceID, EnvironmentWinsUntrimmedElseHostName) {
  setenv("TOLVO_SIGNALING_DEVICE_ID", " my-desk ", 1);
  EXPECT_EQ(getSignalingDeviceID(), " my-desk ");

  // Set but empty must behave like unset below.
  setenv("TOLVO_SIGNALING_DEVICE_ID", "", 1);
  auto host = platform::Hostname();
  ASSERT_TRUE(host);
  EXPECT_EQ(getSignalingDeviceID(), host->empty() ? "tolvo-desktop-pc" : "tolvo-desktop-" + *host);
  unsetenv("TOLVO_SIGNALING_DEVICE_ID");
  EXPECT_EQ(getSignalingDeviceID(), host->empty() ? "tolvo-desktop-pc" : "tolvo-desktop-" + *host);
}

}  // namespace
}  // namespace tolvo::app::remote
