// A build configured without a runtime library carries none: every engine build answers
// the "unavailable on this platform" error.
#include "clipmodel/carried.h"

namespace tolvo::clipmodel {

std::span<const std::byte> CarriedRuntime() { return {}; }

}  // namespace tolvo::clipmodel
