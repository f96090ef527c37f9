// The carried runtime library: the file named by TOLVO_ONNXRUNTIME_LIBRARY at configure
// time, pulled in whole by the assembler so that the build needs no copy of it in source.
#include "clipmodel/carried.h"

#ifndef TOLVO_ONNXRUNTIME_BLOCK_FILE
#error "TOLVO_ONNXRUNTIME_BLOCK_FILE names the runtime library to carry"
#endif

__asm__(
    ".section .rodata.tolvo_onnxruntime,\"a\",@progbits\n"
    ".balign 64\n"
    "tolvo_onnxruntime_block_begin:\n"
    ".incbin \"" TOLVO_ONNXRUNTIME_BLOCK_FILE "\"\n"
    "tolvo_onnxruntime_block_end:\n"
    ".previous\n");

extern "C" const std::byte tolvo_onnxruntime_block_begin[];
extern "C" const std::byte tolvo_onnxruntime_block_end[];

namespace tolvo::clipmodel {

std::span<const std::byte> CarriedRuntime() {
  return {tolvo_onnxruntime_block_begin, tolvo_onnxruntime_block_end};
}

}  // namespace tolvo::clipmodel
