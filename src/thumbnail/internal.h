// The centre-crop geometry of thumbnails, shared by photo.cpp and its tests only.
// A pure function, safe from any thread.
#pragma once

#include "base/error.h"

namespace tolvo::thumbnail::internal {

struct CropPlan {
  int scaledWidth = 0;   // the image scaled so its short side is the thumbnail size
  int scaledHeight = 0;
  int xOffset = 0;       // where the centred square starts in the scaled image
  int yOffset = 0;
};

// The scale and crop for a w x h image and a square of size pixels; "invalid image
// dimensions" when w or h is 0 or less.
base::Result<CropPlan> PlanCenterCrop(int w, int h, int size);

}  // namespace tolvo::thumbnail::internal
