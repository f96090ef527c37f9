/*
 * Turns an image file into the flat block of floats that the image encoder takes. The data passes
 * along one chain: read, decode, scale the shorter side, cut the centre, normalise. preprocess
 * does all the error checks before the last three steps, which report no errors and rely on a
 * non-empty image. No state is kept between calls.
 */
#include "clipmodel/preprocess.h"

#include <fmt/format.h>

#include "base/files.h"
#include "imaging/codec.h"

namespace tolvo::clipmodel {
namespace {

constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

}  // namespace

// Both sides must be above zero, since the shorter one is the divisor. 640 x 480 gives 640 * 224 /
// 480 = 298 by 224, and centerCrop then starts at x = 37.
Size shortestEdgeSize(int w, int h) {
  if (h < w) return {w * kImageSize / h, kImageSize};
  return {kImageSize, h * kImageSize / w};
}

imaging::Image resizeShortestEdge(const imaging::Image& img) {
  const Size s = shortestEdgeSize(img.width, img.height);
  return imaging::ScaleCatmullRomPremultiplied(img, s.width, s.height);
}

imaging::Image centerCrop(const imaging::Image& img) {
  return imaging::Crop(img, (img.width - kImageSize) / 2, (img.height - kImageSize) / 2, kImageSize, kImageSize);
}

std::vector<float> normalizePixels(const imaging::Image& square) {
  std::vector<float> out(kInputValues);
  constexpr size_t plane = size_t{kImageSize} * kImageSize;
  for (int y = 0; y < kImageSize; ++y) {
    for (int x = 0; x < kImageSize; ++x) {
      const uint8_t* p = square.at(x, y);
      for (int c = 0; c < 3; ++c) {
        // Only the three colour bytes are read, not alpha. A red value of 255 becomes (1 -
        // 0.48145466) / 0.26862954, about 1.93.
        out[c * plane + size_t(y) * kImageSize + x] = (float(p[c]) / 255.0f - kMean[c]) / kStd[c];
      }
    }
  }
  return out;
}

base::Result<std::vector<float>> preprocess(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(fmt::format("clipmodel: open {}: {}", path, data.error().message()));
  // The pixels as stored: the model's embeddings were made without turning the image.
  auto decoded = imaging::Decode(*data, imaging::DecodeOptions{.applyOrientation = false});
  if (!decoded) return base::Fail(fmt::format("clipmodel: decode {}: {}", path, decoded.error().message()));
  if (decoded->image.empty()) return base::Fail(fmt::format("clipmodel: decode {}: image: empty image", path));
  return normalizePixels(centerCrop(resizeShortestEdge(decoded->image)));
}

}  // namespace tolvo::clipmodel
