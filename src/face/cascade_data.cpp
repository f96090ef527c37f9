// The carried frontal-face cascade: third_party/pico/facefinder, pulled in whole by the
// assembler at build time.
#include "face/cascade.h"

#ifndef TOLVO_FACE_CASCADE_FILE
#error "TOLVO_FACE_CASCADE_FILE names the cascade to carry"
#endif

__asm__(
    ".section .rodata.tolvo_facefinder,\"a\",@progbits\n"
    ".balign 16\n"
    "tolvo_facefinder_begin:\n"
    ".incbin \"" TOLVO_FACE_CASCADE_FILE "\"\n"
    "tolvo_facefinder_end:\n"
    ".previous\n");

extern "C" const std::byte tolvo_facefinder_begin[];
extern "C" const std::byte tolvo_facefinder_end[];

namespace tolvo::face {

std::span<const std::byte> CarriedCascade() { return {tolvo_facefinder_begin, tolvo_facefinder_end}; }

}  // namespace tolvo::face
