// Tolvo Desktop's entry point. The start-up of the launcher and the application process
// comes with the desktop shell; until then the program says what it is and exits.
#include <cstdio>

#include "app/remote/device_id.h"
#include "config/config.h"

int main() {
  std::printf("Tolvo Desktop (desktop id %s, configuration folder %s)\n",
              tolvo::app::getSignalingDeviceID().c_str(), tolvo::config::DefaultConfigDir().c_str());
  std::puts("The backup server and the window are not part of this build yet.");
  return 0;
}
