// The built-in image model's input made from an image file: decoded as JPEG or PNG (found by
// its first bytes; no EXIF orientation is applied), its shorter side scaled to 224 with
// Catmull-Rom, the centre 224 x 224 cut out, and each premultiplied 8-bit value normalised
// per channel. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "imaging/image.h"

namespace tolvo::clipmodel {

inline constexpr int kImageSize = 224;
// Values of one model input: 3 channels of 224 x 224, channel after channel, row by row.
inline constexpr size_t kInputValues = 3 * kImageSize * kImageSize;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The size resizeShortestEdge scales w x h to: (w * 224 / h) x 224 when h < w, else
// 224 x (h * 224 / w), both divisions truncating.
Size shortestEdgeSize(int w, int h);

// The whole image scaled to shortestEdgeSize into a new RGBA image over a transparent
// canvas; the pixels are premultiplied (transparent counts as black).
imaging::Image resizeShortestEdge(const imaging::Image& img);

// The 224 x 224 square at ((w - 224) / 2, (h - 224) / 2), copied as it is.
imaging::Image centerCrop(const imaging::Image& img);

// The normalised values of a 224 x 224 image: (v / 255 - mean[c]) / std[c] at
// c * 50176 + y * 224 + x.
std::vector<float> normalizePixels(const imaging::Image& square);

// The model input of the image file. Errors: "clipmodel: open <path>: <cause>",
// "clipmodel: decode <path>: <cause>" (also for an image of zero width or height).
base::Result<std::vector<float>> preprocess(const std::string& path);

}  // namespace tolvo::clipmodel
