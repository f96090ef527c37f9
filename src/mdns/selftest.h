// The multicast DNS self-test: a while after registering, browse for our own service type
// and log whether anything answered. It only logs; nothing depends on its verdict.
//
// RunSelfTest is the body of the task "mdns.selfTest" and blocks for about 2.3 s; the found
// list it shares with its drain task is guarded by one lock. Safe to run on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mdns/mdns.h"

namespace tolvo::mdns {

struct SelfTestOptions {
  // Starts a named background task ("mdns.selfTest.drain"); empty runs a detached thread.
  std::function<void(std::string name, std::function<void()> fn)> startTask;
  // The debug log (the caller's diag::addDebugLogMessage); empty writes none.
  std::function<void(std::string_view)> debugLog;
  // Makes the browser; empty takes MakeBrowser().
  std::function<base::Result<std::unique_ptr<Browser>>()> makeBrowser;
  // Sleeps; empty takes std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds settle{2000};       // from registering to the start of the browse
  std::chrono::milliseconds verdictAfter{300};  // from the start of the browse to the verdict
  std::chrono::milliseconds browseLimit{5000};  // upper bound of the browse
};

// Browses for serviceType in "local." and logs what it found and the verdict.
void RunSelfTest(const std::string& serviceType, const SelfTestOptions& options = {});

}  // namespace tolvo::mdns
