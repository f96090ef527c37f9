// The ONNX Runtime library that this build carries, as one immutable byte block of the
// executable (empty when the build was configured without one). Linked only by the programs
// that carry it; tests hand their own blocks to clipmodel::Runtime.
#pragma once

#include <cstddef>
#include <span>

namespace tolvo::clipmodel {

std::span<const std::byte> CarriedRuntime();

}  // namespace tolvo::clipmodel
