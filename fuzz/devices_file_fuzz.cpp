// The device registry's two files as the program finds them: any bytes in `devices.json`
// and, after the first NUL byte of the input, in `dropped_devices.json`. Loading either
// takes the list or reports why not with an empty list; the dropped list answers without
// failing; and a phone's next contact writes a list that reads back the same.
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "devices/devices.h"
#include "fuzz_input.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view devicesText = input.substr(0, nul);
  std::string_view droppedText = nul == std::string_view::npos ? std::string_view("null") : input.substr(nul + 1);

  const std::string& dir = tolvo::fuzz::ScratchDir();
  namespace devices = tolvo::devices;
  using tolvo::base::JoinPath;
  if (!tolvo::base::WriteFileAtomic(JoinPath(dir, devices::kDevicesFileName), devicesText)) std::abort();
  if (!tolvo::base::WriteFileAtomic(JoinPath(dir, devices::kDroppedDevicesFileName), droppedText)) std::abort();

  auto clock = [] { return int64_t{1'700'000'000}; };
  std::vector<devices::Device> after;
  {
    devices::Registry registry(dir, {clock});
    auto list = registry.List();
    if (!registry.loadStatus() && !list.empty()) std::abort();
    for (const auto& d : list) (void)registry.IsDropped(d.ID);
    (void)registry.IsDropped("phone-1");
    registry.RegisterOrTouch("phone-1", "Pixel");
    after = registry.List();
  }
  devices::Registry reread(dir, {clock});
  if (!reread.loadStatus() || reread.List() != after) std::abort();
  return 0;
}
