// The WebRTC tests run in a network namespace of their own that holds only the loopback
// interface, so that ICE, UPnP and STUN traffic cannot leave the machine. The test
// program's main enters it before anything starts a thread.
#pragma once

#include <string>

namespace tolvo::app::remote::testing {

// Enters a fresh network namespace (as root directly, otherwise inside a new user
// namespace) and brings its loopback interface up; "" on success, else why not.
std::string EnterLoopbackOnlyNetns();
// What EnterLoopbackOnlyNetns said at the test program's start; tests skip with it when it
// is not "".
const std::string& NetnsProblem();

}  // namespace tolvo::app::remote::testing
