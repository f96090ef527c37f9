// The default face family's detection pass: the carried cascade run over the grey image,
// its hits turned into face boxes, overlapping boxes removed, boxes that do not look like
// skin dropped, and one retry on the image turned upside down when nothing was left.
//
// Pure functions over their inputs and the read-only carried cascade; several face-index
// workers detect at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "face/cascade.h"
#include "face/detection.h"
#include "imaging/image.h"

namespace tolvo::face {

// The detector's fixed settings.
inline constexpr int kMinFaceSize = 24;
inline constexpr int kMaxFaceSize = 1000;
inline constexpr double kShiftFactor = 0.1;
inline constexpr double kScaleFactor = 1.1;
inline constexpr double kHitOverlapThreshold = 0.25;

using Box = std::array<int64_t, 4>;  // left, top, right, bottom (right and bottom exclusive)

// Decodes the file (JPEG or PNG, EXIF orientation applied) and runs
// DetectFaceDetectionsInDecoded. Opening and decoding errors are returned unchanged.
base::Result<std::vector<FaceDetection>> DetectFaceDetections(const std::string& imagePath);

// The pass on an image already decoded upright: the upright run with the skin filter, and
// when that leaves nothing the same on the image turned by 180 degrees, boxes mapped back to
// the upright image. Detections have no keypoints. An unusable cascade finds nothing.
std::vector<FaceDetection> DetectFaceDetectionsInDecoded(const imaging::Image& img,
                                                         const std::optional<Cascade>& cascade = CarriedCascadeUnpacked());

// One run of the cascade on the image, its clustered hits turned into boxes
// (detectionsFromHits) and overlapping boxes removed.
std::vector<FaceDetection> detectFaceDetectionsInImage(const imaging::Image& img,
                                                       const std::optional<Cascade>& cascade = CarriedCascadeUnpacked());

// The box rules for clustered hits, in their order: q below 15 dropped; side = size * 0.8
// rounded toward zero, left/top = centre - side / 2 raised to 0, the side narrowed to end at
// the right edge, then at the bottom; a side below 24 dropped; score q / 100, at most 1.
std::vector<FaceDetection> detectionsFromHits(const std::vector<RawHit>& hits, int width, int height);

// Drops, of two boxes whose intersection over union is above 0.4, the smaller (the later one
// when both are the same size); the kept detections stay in order.
std::vector<FaceDetection> deduplicateOverlappingDetections(const std::vector<FaceDetection>& dets);
std::vector<Box> deduplicateOverlappingRects(const std::vector<Box>& boxes);

// Keeps, in order, the detections whose box passes isSkinLike.
std::vector<FaceDetection> filterDetectionsBySkinTone(const imaging::Image& img, const std::vector<FaceDetection>& dets);

// The box clipped to the image is not empty, and its mean colour is not green-dominated:
// fails when mean green > 1.15 x mean red, or mean green > 100 while mean red and mean blue
// are both below 80.
bool isSkinLike(const imaging::Image& img, const Box& box);

// The image turned by 180 degrees.
imaging::Image rotate180(const imaging::Image& img);

}  // namespace tolvo::face
