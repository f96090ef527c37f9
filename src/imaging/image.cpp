// Image basics: construction, orientation and cropping.
#include "imaging/image.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tolvo::imaging {

Image::Image(int w, int h)
    : width(std::max(w, 0)), height(std::max(h, 0)), pix(static_cast<size_t>(width) * height * 4, 0) {}

bool Image::Opaque() const {
  // AND-ing whole pixels a block at a time keeps the loop vectorised; a pixel is opaque
  // when its fourth byte stays 0xff.
  constexpr size_t kBlock = 256;
  const size_t n = pix.size() / 4;
  for (size_t i = 0; i < n; i += kBlock) {
    uint32_t all = 0xffffffffu;
    for (size_t j = i, end = std::min(n, i + kBlock); j < end; ++j) {
      uint32_t px;
      std::memcpy(&px, pix.data() + j * 4, 4);
      all &= px;
    }
    uint8_t bytes[4];
    std::memcpy(bytes, &all, 4);
    if (bytes[3] != 0xff) return false;
  }
  return true;
}

namespace {

// Where the pixel (x, y) of the upright image comes from in a w x h image stored with the
// given orientation.
std::pair<int, int> sourceOf(int orientation, int x, int y, int w, int h) {
  switch (orientation) {
    case 2: return {w - 1 - x, y};          // mirrored
    case 3: return {w - 1 - x, h - 1 - y};  // upside down
    case 4: return {x, h - 1 - y};          // mirrored upside down
    case 5: return {y, x};                  // transposed
    case 6: return {y, h - 1 - x};          // needs a quarter turn clockwise
    case 7: return {w - 1 - y, h - 1 - x};  // transversed
    case 8: return {w - 1 - y, x};          // needs a quarter turn counter-clockwise
    default: return {x, y};
  }
}

}  // namespace

Image ApplyOrientation(Image src, int orientation) {
  if (orientation < 2 || orientation > 8 || src.empty()) return src;
  const bool swaps = orientation >= 5;
  Image dst(swaps ? src.height : src.width, swaps ? src.width : src.height);
  for (int y = 0; y < dst.height; ++y) {
    for (int x = 0; x < dst.width; ++x) {
      auto [sx, sy] = sourceOf(orientation, x, y, src.width, src.height);
      std::memcpy(dst.at(x, y), src.at(sx, sy), 4);
    }
  }
  return dst;
}

Image Crop(const Image& src, int x, int y, int w, int h) {
  Image dst(w, h);
  const int x0 = std::max(x, 0), x1 = std::min(x + w, src.width);
  if (x0 >= x1) return dst;
  for (int dy = 0; dy < dst.height; ++dy) {
    const int sy = y + dy;
    if (sy < 0 || sy >= src.height) continue;
    std::memcpy(dst.at(x0 - x, dy), src.at(x0, sy), static_cast<size_t>(x1 - x0) * 4);
  }
  return dst;
}

}  // namespace tolvo::imaging
