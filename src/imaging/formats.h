// The per-format halves of the codec, shared between codec.cpp, jpeg.cpp and png.cpp only.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "imaging/codec.h"

namespace tolvo::imaging::detail {

// Decodes JPEG data at the DCT scale the options ask for, as stored (orientation not applied);
// sets fullWidth/fullHeight to the declared size. Both decoders build the pixels in the
// memory of recycled.
base::Result<Decoded> DecodeJPEGStored(std::string_view data, const DecodeOptions& opts, Image recycled);
base::Result<Decoded> DecodePNG(std::string_view data, const DecodeOptions& opts, Image recycled);

// recycled resized to w x h, for a decoder that writes every pixel: the values it starts
// with are whatever the memory held.
inline Image Reshape(Image recycled, int w, int h) {
  recycled.width = w;
  recycled.height = h;
  recycled.pix.resize(static_cast<size_t>(w) * h * 4);
  return recycled;
}

// "image: too large: WxH" when w x h exceeds the cap.
base::Status CheckPixelCap(int64_t w, int64_t h, int64_t maxPixels);

}  // namespace tolvo::imaging::detail
