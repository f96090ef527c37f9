// The CLIP assets this build carries, as immutable byte blocks of the executable: the files
// named by the build options TOLVO_CLIP_VISION_MODEL, TOLVO_CLIP_TEXT_MODEL, TOLVO_CLIP_VOCAB
// and TOLVO_CLIP_MERGES, each block empty when its option was. Defined by the asset target
// a program links (the program's own, or the tests' fixtures, or none at all).
#pragma once

#include "clipmodel/clip.h"

namespace tolvo::clipmodel {

CLIPAssets CarriedCLIP();

}  // namespace tolvo::clipmodel
