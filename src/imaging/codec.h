// Decoding JPEG and PNG data (the format told by its first bytes, never by a file name) and
// encoding JPEG and PNG. A decoded JPEG is turned upright by its EXIF orientation. Pure
// functions over their inputs, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "imaging/image.h"

namespace tolvo::imaging {

// The default pixel cap: 100 megapixels.
inline constexpr int64_t kMaxPixels = 100'000'000;

struct DecodeOptions {
  // When above 0, a JPEG is decoded with the smallest DCT scaling whose scaled short side
  // is still at least this many pixels (full size when none is); PNG ignores it.
  int minShortSide = 0;
  // Refuse images whose declared size exceeds this many pixels ("image: too large: WxH"),
  // before any pixel memory is allocated.
  int64_t maxPixels = kMaxPixels;
  // When false, a JPEG's pixels stay as stored and Decoded::orientation tells how to turn
  // them upright, for a caller that turns only a smaller result (ScaleCatmullRomRegion).
  bool applyOrientation = true;
};

struct Decoded {
  Image image;          // upright pixels, possibly reduced by DCT scaling
  std::string format;   // "jpeg" or "png"
  int fullWidth = 0;    // the upright size the file declares, before any DCT scaling
  int fullHeight = 0;
  int orientation = 1;  // the EXIF orientation image still has: 1 unless applyOrientation was false
};

// "jpeg", "png", or an empty text for anything else (GIF, WebP, HEIC, unknown bytes).
std::string_view DetectFormat(std::string_view data);

// Decodes JPEG or PNG data. Errors: "image: unknown format" for other data,
// "image: too large: WxH" above the pixel cap, "invalid JPEG format: ..." and
// "png: invalid format: ..." for broken data. The pixels may take over the memory of
// recycled, an image the caller is done with: a run of decodes that hands each result back
// spares a fresh allocation, its zeroing and its page faults per image.
base::Result<Decoded> Decode(std::string_view data, const DecodeOptions& opts = {}, Image recycled = {});

// Reads and decodes a file; an unreadable file gives "open <path>: <cause>" and data of an
// unknown format is refused after reading only its first bytes. recycled as for Decode.
base::Result<Decoded> DecodeFile(const std::string& path, const DecodeOptions& opts = {}, Image recycled = {});

// Baseline JPEG with 4:2:0 chroma subsampling at quality 1..100; alpha is composed onto black.
base::Result<std::string> EncodeJPEG(const Image& img, int quality);

// PNG with the library's default settings: 8-bit RGB when the image is opaque, else RGBA.
base::Result<std::string> EncodePNG(const Image& img);

}  // namespace tolvo::imaging
