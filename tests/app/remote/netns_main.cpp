// The main of the WebRTC tests: into the namespace first, before any thread exists, then
// GoogleTest.
#include <string>

#include <gtest/gtest.h>

#include "netns.h"

namespace tolvo::app::remote::testing {
namespace {
std::string problem;
}  // namespace

const std::string& NetnsProblem() { return problem; }

}  // namespace tolvo::app::remote::testing

// GLib allocates a buffer in its library constructor that it keeps for the process's life.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

int main(int argc, char** argv) {
  tolvo::app::remote::testing::problem = tolvo::app::remote::testing::EnterLoopbackOnlyNetns();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
