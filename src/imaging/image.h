// In-memory RGBA images and the operations that turn one image into another: EXIF
// orientation and resampling (Catmull-Rom and approximate bilinear, with the arithmetic the
// existing thumbnails were made with). Images are plain values; the functions are pure and
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvo::imaging {

// 8-bit RGBA pixels with straight (not premultiplied) alpha, rows top to bottom, four bytes
// per pixel, no padding between rows.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  Image() = default;
  // A width x height image of transparent black.
  Image(int w, int h);

  bool empty() const { return width <= 0 || height <= 0; }
  uint8_t* at(int x, int y) { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* at(int x, int y) const { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
  // True when every pixel has alpha 255.
  bool Opaque() const;
};

// Turns an image stored with EXIF orientation 1..8 upright; any other value leaves it as is.
Image ApplyOrientation(Image src, int orientation);

// Scales the whole of src to w x h with the Catmull-Rom kernel (support 2, B=0, C=0.5),
// separable, widened when shrinking so every source pixel counts. Empty when w or h <= 0.
Image ScaleCatmullRom(const Image& src, int w, int h);

// The same scaling with the pixels left premultiplied, as a drawing over a transparent
// canvas holds them: a transparent pixel reads as black. For a model that takes the colour
// values as they are, not for an encoder.
Image ScaleCatmullRomPremultiplied(const Image& src, int w, int h);

// A rectangle of pixels: its top-left corner and its size.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The region of ScaleCatmullRom(ApplyOrientation(src, orientation), w, h) that Crop would
// copy, pixel for pixel, without building the turned or the whole scaled image: src is read
// as stored, only the kept part is filtered, and opaque images are filtered without alpha.
// Parts of the region outside the w x h image stay transparent black.
Image ScaleCatmullRomRegion(const Image& src, int orientation, int w, int h, const Rect& region);

// Scales the whole of src to w x h by approximate bilinear interpolation of the two nearest
// source pixels on each axis (no widening when shrinking). Empty when w or h <= 0.
Image ScaleApproxBiLinear(const Image& src, int w, int h);

// Copies the w x h rectangle at (x, y) of src into a new image; parts outside src stay
// transparent black.
Image Crop(const Image& src, int x, int y, int w, int h);

}  // namespace tolvo::imaging
