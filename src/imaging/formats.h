// The per-format halves of the codec, shared between codec.cpp, jpeg.cpp and png.cpp only.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "imaging/codec.h"

namespace tolvo::imaging::detail {

// Decodes JPEG data at the DCT scale the options ask for, as stored (orientation not applied);
// sets fullWidth/fullHeight to the declared size.
base::Result<Decoded> DecodeJPEGStored(std::string_view data, const DecodeOptions& opts);
base::Result<Decoded> DecodePNG(std::string_view data, const DecodeOptions& opts);

// "image: too large: WxH" when w x h exceeds the cap.
base::Status CheckPixelCap(int64_t w, int64_t h, int64_t maxPixels);

}  // namespace tolvo::imaging::detail
