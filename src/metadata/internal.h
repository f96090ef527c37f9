// The dating of media with the ffprobe lookup passed in, for the package's tests.
// Safe from any thread when probe_path is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace tolvo::metadata::internal {

using ProbePathFn = std::function<base::Result<std::string>()>;

// GetMediaDateTaken with probe_path in place of the set-up's FFprobePath.
int64_t GetMediaDateTakenWith(const std::string& path, const std::string& ext, const ProbePathFn& probe_path);

}  // namespace tolvo::metadata::internal
