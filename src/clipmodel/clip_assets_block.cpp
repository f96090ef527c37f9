// The carried CLIP assets: each file named at configure time is pulled in whole by the
// assembler; an asset without a file is an empty block.
#include "clipmodel/clip_assets.h"


// Begin and end labels of one block, with the file between them when there is one.
#define TOLVO_BLOCK_LABELS(name, body)                  \
  __asm__(".section .rodata.tolvo_clip_" #name ",\"a\",@progbits\n" \
          ".balign 64\n"                                 \
          "tolvo_clip_" #name "_begin:\n" body           \
          "tolvo_clip_" #name "_end:\n"                  \
          ".previous\n");

#ifdef TOLVO_CLIP_VISION_FILE
TOLVO_BLOCK_LABELS(vision, ".incbin \"" TOLVO_CLIP_VISION_FILE "\"\n")
#else
TOLVO_BLOCK_LABELS(vision, "")
#endif
#ifdef TOLVO_CLIP_TEXT_FILE
TOLVO_BLOCK_LABELS(text, ".incbin \"" TOLVO_CLIP_TEXT_FILE "\"\n")
#else
TOLVO_BLOCK_LABELS(text, "")
#endif
#ifdef TOLVO_CLIP_VOCAB_FILE
TOLVO_BLOCK_LABELS(vocab, ".incbin \"" TOLVO_CLIP_VOCAB_FILE "\"\n")
#else
TOLVO_BLOCK_LABELS(vocab, "")
#endif
#ifdef TOLVO_CLIP_MERGES_FILE
TOLVO_BLOCK_LABELS(merges, ".incbin \"" TOLVO_CLIP_MERGES_FILE "\"\n")
#else
TOLVO_BLOCK_LABELS(merges, "")
#endif

extern "C" const std::byte tolvo_clip_vision_begin[], tolvo_clip_vision_end[];
extern "C" const std::byte tolvo_clip_text_begin[], tolvo_clip_text_end[];
extern "C" const std::byte tolvo_clip_vocab_begin[], tolvo_clip_vocab_end[];
extern "C" const std::byte tolvo_clip_merges_begin[], tolvo_clip_merges_end[];

namespace tolvo::clipmodel {

CLIPAssets CarriedCLIP() {
  return CLIPAssets{
      .vision = {tolvo_clip_vision_begin, tolvo_clip_vision_end},
      .text = {tolvo_clip_text_begin, tolvo_clip_text_end},
      .vocab = {tolvo_clip_vocab_begin, tolvo_clip_vocab_end},
      .merges = {tolvo_clip_merges_begin, tolvo_clip_merges_end},
  };
}

}  // namespace tolvo::clipmodel
