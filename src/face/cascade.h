// The pixel-intensity-comparison cascade that the default face family detects with: the
// cascade's file format, one scan of a grey image and the joining of overlapping raw hits.
// The frontal-face cascade the program carries (third_party/pico/facefinder) is built into
// the executable.
//
// A Cascade is an immutable value once unpacked; every function here is pure and safe from
// any thread (the carried cascade is unpacked once, on first use, behind a once-guard).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tolvo::face {

// An unpacked cascade: `depth` levels per tree, `trees` trees. Tree t's tests are the
// 2^depth - 1 four-byte tests (r1, c1, r2, c2) at tests[t * 4 * (2^depth - 1) ...], node 1
// first; its leaves are leaves[t * 2^depth ...]; its threshold thresholds[t].
struct Cascade {
  int depth = 0;
  int trees = 0;
  std::vector<int8_t> tests;
  std::vector<float> leaves;
  std::vector<float> thresholds;
};

// Reads the published layout (little-endian): two float32 that detection does not use, int32
// depth, int32 tree count, then per tree its tests, its 2^depth float32 leaves and its
// float32 threshold. nullopt when the bytes are empty, cut short, longer than the trees they
// declare, or declare a depth outside 1..16 or a negative tree count.
std::optional<Cascade> UnpackCascade(std::span<const std::byte> bytes);

// The frontal-face cascade carried by the program, as stored.
std::span<const std::byte> CarriedCascade();

// The carried cascade unpacked; nullopt when it cannot be (never for the carried file).
const std::optional<Cascade>& CarriedCascadeUnpacked();

// A grey image: rows x cols bytes, row r starting at r * stride.
struct GreyImage {
  const uint8_t* pixels = nullptr;
  int rows = 0;
  int cols = 0;
  int stride = 0;
};

// One window that passed every tree: its centre, its size and its confidence q (the score
// after the last tree less that tree's threshold).
struct RawHit {
  int row = 0;
  int col = 0;
  int size = 0;
  float q = 0;
};

// The window at centre (row, col) of size `size`: q when it passes every tree, nullopt when
// it is rejected or does not lie wholly inside the image. Pixel positions are worked out in
// 1/256 pixel units (a test's offset is offset * size / 256 pixels, rounded down).
std::optional<float> ClassifyWindow(const Cascade& cascade, const GreyImage& img, int row, int col, int size);

struct ScanParams {
  int minSize = 24;
  int maxSize = 1000;
  double shiftFactor = 0.1;
  double scaleFactor = 1.1;
};

// Every window of the scan, sizes from minSize while at most maxSize, each next size the
// last times scaleFactor rounded down; per size a step of max(shiftFactor * size, 1) (rounded
// down) and centres from size / 2 + 1 while at most rows (cols) - size / 2 - 1. Hits in
// scan order: size, then row, then column.
std::vector<RawHit> ScanCascade(const Cascade& cascade, const GreyImage& img, const ScanParams& params);

// Joins hits whose overlap is above the threshold, transitively (connected components);
// overlap = intersection area / (s1^2 + s2^2 - intersection area) of the two squares. Each
// component, in the order of its first hit, gives one hit: the integer means of row, column
// and size and the sum of q.
std::vector<RawHit> ClusterHits(const std::vector<RawHit>& hits, double overlapThreshold);

}  // namespace tolvo::face
