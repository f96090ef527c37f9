// The CPU profile capture of the diagnostics view: one 15-second profile at a time,
// written into the configuration folder's `diagnostics` folder. The profiler samples the
// whole process, so the one-at-a-time guard is process-wide too. Any thread may call it;
// a second capture while one runs is refused at once.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tolvo::diag {

inline constexpr std::chrono::seconds kCPUProfileDuration{15};

// Profiles the process for `duration`, or less when `shutdown` is given and ends first,
// into a new file "cpu-<random>.pprof" in configDir/diagnostics (created with mode 0700).
// Returns the file's full path; "a CPU capture is already running" while one runs.
base::Result<std::string> CaptureCPUProfile(const std::string& configDir, const base::Context* shutdown,
                                            std::chrono::milliseconds duration = kCPUProfileDuration);

}  // namespace tolvo::diag
