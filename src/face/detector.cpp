/*
 * Finds faces by scanning a grey copy of the image with a cascade and turning the clustered hits
 * into scored square boxes. Boxes then pass through overlap removal and a colour check on the
 * original pixels, in that order. If nothing survives, the same chain runs once more on the image
 * turned by 180 degrees, and its boxes are mapped back. The functions share no mutable state; each
 * takes the previous step's list and returns a new one.
 */
#include "face/detector.h"

#include <algorithm>

#include "imaging/codec.h"

namespace tolvo::face {

namespace {

int64_t Area(const Box& b) { return std::max<int64_t>(0, b[2] - b[0]) * std::max<int64_t>(0, b[3] - b[1]); }

// The intersection of two boxes; empty (zero area) when they do not meet.
Box Intersect(const Box& a, const Box& b) {
  return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]), std::min(a[3], b[3])};
}

bool Empty(const Box& b) { return b[0] >= b[2] || b[1] >= b[3]; }

std::vector<uint8_t> Grey(const imaging::Image& img) {
  std::vector<uint8_t> grey(static_cast<size_t>(img.width) * img.height);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = img.at(x, y);
      // The weights add up to 1000, so the result stays within a byte: white gives 255, and pure
      // green gives 587 * 255 / 1000 = 149.
      grey[static_cast<size_t>(y) * img.width + x] = static_cast<uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000);
    }
  }
  return grey;
}

std::vector<FaceDetection> UprightPass(const imaging::Image& img, const std::optional<Cascade>& cascade) {
  return filterDetectionsBySkinTone(img, detectFaceDetectionsInImage(img, cascade));
}

}  // namespace

base::Result<std::vector<FaceDetection>> DetectFaceDetections(const std::string& imagePath) {
  // Checked before decoding: without a usable cascade even an unreadable file gives an empty list
  // and no error.
  if (!CarriedCascadeUnpacked()) return std::vector<FaceDetection>{};
  auto decoded = imaging::DecodeFile(imagePath);
  if (!decoded) return base::Fail(decoded.error());
  return DetectFaceDetectionsInDecoded(decoded->image);
}

std::vector<FaceDetection> DetectFaceDetectionsInDecoded(const imaging::Image& img,
                                                         const std::optional<Cascade>& cascade) {
  if (!cascade || img.empty()) return {};
  std::vector<FaceDetection> dets = UprightPass(img, cascade);
  // The turned pass runs only when the skin filter too has left nothing, so one upright face is
  // enough to skip it.
  if (!dets.empty()) return dets;
  dets = UprightPass(rotate180(img), cascade);
  const int64_t w = img.width, h = img.height;
  for (FaceDetection& d : dets) {
    const Box r = d.Rect;
    // Opposite edges swap places, which keeps left below right and the right edge exclusive. With
    // w = 100, a turned box from x = 10 to 30 becomes 70 to 90.
    d.Rect = {w - r[2], h - r[3], w - r[0], h - r[1]};
  }
  return dets;
}

std::vector<FaceDetection> detectFaceDetectionsInImage(const imaging::Image& img, const std::optional<Cascade>& cascade) {
  if (!cascade || img.empty()) return {};
  const std::vector<uint8_t> grey = Grey(img);
  const GreyImage g{.pixels = grey.data(), .rows = img.height, .cols = img.width, .stride = img.width};
  const ScanParams params{
      .minSize = kMinFaceSize, .maxSize = kMaxFaceSize, .shiftFactor = kShiftFactor, .scaleFactor = kScaleFactor};
  const std::vector<RawHit> hits = ClusterHits(ScanCascade(*cascade, g, params), kHitOverlapThreshold);
  return deduplicateOverlappingDetections(detectionsFromHits(hits, img.width, img.height));
}

std::vector<FaceDetection> detectionsFromHits(const std::vector<RawHit>& hits, int width, int height) {
  std::vector<FaceDetection> out;
  for (const RawHit& hit : hits) {
    if (hit.q < 15.0f) continue;
    // For size 100 at col 200, row 30 in a 220 x 300 image, side is 80, left 160 and top 0 (raised
    // from -10). The right edge would be 240, so side shrinks to 60 and the box is {160, 0, 220,
    // 60}. Left and top do not move when the side shrinks, so the box stays square but is no
    // longer centred on the hit.
    int64_t side = static_cast<int64_t>(static_cast<double>(hit.size) * 0.8);
    const int64_t left = std::max<int64_t>(0, hit.col - side / 2);
    const int64_t top = std::max<int64_t>(0, hit.row - side / 2);
    if (left + side > width) side = width - left;
    if (top + side > height) side = height - top;
    if (side < kMinFaceSize) continue;
    FaceDetection d;
    d.Rect = {left, top, left + side, top + side};
    d.Score = std::min(hit.q / 100.0f, 1.0f);
    out.push_back(d);
  }
  return out;
}

std::vector<Box> deduplicateOverlappingRects(const std::vector<Box>& boxes) {
  if (boxes.size() < 2) return boxes;
  std::vector<bool> kept(boxes.size(), true);
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (!kept[i]) continue;
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      if (!kept[j]) continue;
      const Box inter = Intersect(boxes[i], boxes[j]);
      if (Empty(inter)) continue;
      const int64_t ai = Area(boxes[i]), aj = Area(boxes[j]), ia = Area(inter);
      const int64_t uni = ai + aj - ia;
      // Two 100 x 100 boxes shifted by 40 pixels share 6000 of 14000 pixels, about 0.43, and one
      // goes. Shifted by 50 they share 5000 of 15000, about 0.33, and both stay.
      if (uni <= 0 || static_cast<double>(ia) / static_cast<double>(uni) <= 0.4) continue;
      if (aj > ai) {
        kept[i] = false;
        // Box i is gone, so it must not remove further boxes; box j gets its own turn later.
        break;
      }
      kept[j] = false;
    }
  }
  std::vector<Box> out;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (kept[i]) out.push_back(boxes[i]);
  }
  return out;
}

std::vector<FaceDetection> deduplicateOverlappingDetections(const std::vector<FaceDetection>& dets) {
  if (dets.size() < 2) return dets;
  std::vector<Box> boxes;
  boxes.reserve(dets.size());
  for (const FaceDetection& d : dets) boxes.push_back(d.Rect);
  std::vector<FaceDetection> out;
  for (const Box& b : deduplicateOverlappingRects(boxes)) {
    // The first detection with this box is the right one: of equal boxes that have an area, the
    // overlap rule keeps the earliest.
    auto it = std::find_if(dets.begin(), dets.end(), [&](const FaceDetection& d) { return d.Rect == b; });
    out.push_back(*it);
  }
  return out;
}

std::vector<FaceDetection> filterDetectionsBySkinTone(const imaging::Image& img, const std::vector<FaceDetection>& dets) {
  std::vector<FaceDetection> out;
  for (const FaceDetection& d : dets) {
    if (isSkinLike(img, d.Rect)) out.push_back(d);
  }
  return out;
}

bool isSkinLike(const imaging::Image& img, const Box& box) {
  const Box clip = Intersect(box, Box{0, 0, img.width, img.height});
  // Besides rejecting boxes outside the image, this keeps the pixel count n used for the means
  // above zero.
  if (Empty(clip)) return false;
  double r = 0, g = 0, b = 0;
  for (int64_t y = clip[1]; y < clip[3]; ++y) {
    for (int64_t x = clip[0]; x < clip[2]; ++x) {
      const uint8_t* p = img.at(static_cast<int>(x), static_cast<int>(y));
      r += p[0];
      g += p[1];
      b += p[2];
    }
  }
  const double n = static_cast<double>(Area(clip));
  r /= n;
  g /= n;
  b /= n;
  // Mean red 100 allows mean green up to 115.
  if (g > r * 1.15) return false;
  if (g > 100 && r < 80 && b < 80) return false;
  return true;
}

imaging::Image rotate180(const imaging::Image& img) {
  imaging::Image out(img.width, img.height);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* src = img.at(img.width - 1 - x, img.height - 1 - y);
      std::copy(src, src + 4, out.at(x, y));
    }
  }
  return out;
}

}  // namespace tolvo::face
