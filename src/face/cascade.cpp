/*
 * Finds candidate face windows in a grey image and merges those that overlap. UnpackCascade turns
 * the stored bytes into flat arrays and checks their size, so that ClassifyWindow can index them
 * without further checks. ScanCascade slides windows of growing size over the image and keeps
 * those ClassifyWindow accepts; ClusterHits then joins the raw hits into one hit per group. The
 * cascade is only read after unpacking, and no function keeps state between calls apart from the
 * once-built carried cascade.
 */
#include "face/cascade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace tolvo::face {

namespace {

// Builds the value from the highest byte down, so the result does not depend on the machine's byte
// order: bytes 01 02 00 00 give 513.
int32_t ReadI32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<uint32_t>(p[i]);
  return static_cast<int32_t>(v);
}

// The bits are copied with memcpy because reading an integer through a float pointer is undefined
// behaviour.
float ReadF32(const std::byte* p) {
  const uint32_t bits = static_cast<uint32_t>(ReadI32(p));
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

std::optional<Cascade> UnpackCascade(std::span<const std::byte> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  Cascade c;
  c.depth = ReadI32(bytes.data() + 8);
  c.trees = ReadI32(bytes.data() + 12);
  // The depth limit comes before the shift below and keeps the sizes derived from it small.
  if (c.depth < 1 || c.depth > 16 || c.trees < 0) return std::nullopt;
  const size_t leaves = size_t{1} << c.depth;
  const size_t nodes = leaves - 1;
  // At depth 6 there are 64 leaves and 63 nodes, so a tree takes 252 + 256 + 4 = 512 bytes.
  const size_t perTree = nodes * 4 + leaves * 4 + 4;
  // The division comes first, so a huge declared tree count is turned down before the
  // multiplication could overflow. The second test then demands an exact fit, with no bytes left
  // over.
  if ((bytes.size() - 16) / perTree < static_cast<size_t>(c.trees) ||
      bytes.size() - 16 != perTree * static_cast<size_t>(c.trees)) {
    return std::nullopt;
  }
  c.tests.resize(nodes * 4 * c.trees);
  c.leaves.resize(leaves * c.trees);
  c.thresholds.resize(c.trees);
  const std::byte* p = bytes.data() + 16;
  for (int t = 0; t < c.trees; ++t) {
    for (size_t i = 0; i < nodes * 4; ++i) c.tests[t * nodes * 4 + i] = static_cast<int8_t>(std::to_integer<uint8_t>(p[i]));
    p += nodes * 4;
    for (size_t i = 0; i < leaves; ++i) c.leaves[t * leaves + i] = ReadF32(p + 4 * i);
    p += leaves * 4;
    c.thresholds[t] = ReadF32(p);
    p += 4;
  }
  return c;
}

std::optional<float> ClassifyWindow(const Cascade& cascade, const GreyImage& img, int row, int col, int size) {
  // Size 100 at row 60 gives r = 15360 and half = 12800, so the window spans rows 10 to 110 and
  // needs an image of at least 111 rows.
  const int64_t r = int64_t{256} * row;
  const int64_t c = int64_t{256} * col;
  const int64_t half = int64_t{128} * size;
  // Test offsets are int8, from -128 to 127, so offset * size never reaches beyond half. This one
  // check therefore keeps all pixel reads below inside the image.
  if ((r + half) / 256 >= img.rows || (r - half) / 256 < 0 || (c + half) / 256 >= img.cols || (c - half) / 256 < 0) {
    return std::nullopt;
  }
  // Without a tree there is no last threshold to subtract at the end.
  if (cascade.trees == 0) return std::nullopt;
  const size_t nodes = (size_t{1} << cascade.depth) - 1;
  const int leaves = 1 << cascade.depth;
  auto pixel = [&](int64_t y, int64_t x) { return img.pixels[(y / 256) * img.stride + x / 256]; };
  float o = 0;
  for (int t = 0; t < cascade.trees; ++t) {
    const int8_t* tests = cascade.tests.data() + t * nodes * 4;
    // Nodes are numbered as in a heap: node i leads to 2i or 2i + 1. At depth 2, outcomes 1 then 0
    // go 1, 3, 6, and 6 - 4 picks leaf 2.
    int idx = 1;
    for (int level = 0; level < cascade.depth; ++level) {
      const int8_t* test = tests + (idx - 1) * 4;
      const uint8_t a = pixel(r + int64_t{test[0]} * size, c + int64_t{test[1]} * size);
      const uint8_t b = pixel(r + int64_t{test[2]} * size, c + int64_t{test[3]} * size);
      idx = 2 * idx + (a <= b ? 1 : 0);
    }
    o += cascade.leaves[t * leaves + (idx - leaves)];
    // The score carries over from tree to tree, and a score equal to the threshold is rejected.
    // Most of the saving comes from leaving here early.
    if (o <= cascade.thresholds[t]) return std::nullopt;
  }
  // Above zero, since the last tree let the score through only when it was higher than this
  // threshold.
  return o - cascade.thresholds[cascade.trees - 1];
}

std::vector<RawHit> ScanCascade(const Cascade& cascade, const GreyImage& img, const ScanParams& params) {
  std::vector<RawHit> hits;
  for (int s = params.minSize; s <= params.maxSize;) {
    // Size 24 with a shift factor of 0.1 gives 2.4, hence a step of 2; the floor of 1 keeps the
    // loops moving for small sizes.
    const int step = std::max(static_cast<int>(params.shiftFactor * s), 1);
    // An image too small for the window makes the upper limit fall below the start, so the loop
    // does not run.
    for (int r = s / 2 + 1; r <= img.rows - s / 2 - 1; r += step) {
      for (int c = s / 2 + 1; c <= img.cols - s / 2 - 1; c += step) {
        if (auto q = ClassifyWindow(cascade, img, r, c, s)) hits.push_back({r, c, s, *q});
      }
    }
    // With a factor of 1.1 the sizes run 24, 26, 28, 30. Rounding can also end the scan: 9 times
    // 1.1 comes back to 9.
    const int next = static_cast<int>(s * params.scaleFactor);
    if (next <= s) break;  // a scale factor of 1 or below would never end
    s = next;
  }
  return hits;
}

namespace {

// Two squares of size 100 whose centres lie 50 columns apart share 100 x 50 = 5000, giving 5000 /
// 15000, about 0.33. Squares that do not meet give 0.
double Overlap(const RawHit& a, const RawHit& b) {
  const double r1 = a.row, c1 = a.col, s1 = a.size;
  const double r2 = b.row, c2 = b.col, s2 = b.size;
  const double overRow = std::max(0.0, std::min(r1 + s1 / 2, r2 + s2 / 2) - std::max(r1 - s1 / 2, r2 - s2 / 2));
  const double overCol = std::max(0.0, std::min(c1 + s1 / 2, c2 + s2 / 2) - std::max(c1 - s1 / 2, c2 - s2 / 2));
  const double inter = overRow * overCol;
  return inter / (s1 * s1 + s2 * s2 - inter);
}

// Follows parents up to the root, which is its own parent, and points visited entries at their
// grandparent so that later walks are shorter.
size_t Find(std::vector<size_t>& parent, size_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

}  // namespace

std::vector<RawHit> ClusterHits(const std::vector<RawHit>& hits, double overlapThreshold) {
  const size_t n = hits.size();
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t{0});
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (Overlap(hits[i], hits[j]) > overlapThreshold) {
        const size_t a = Find(parent, i), b = Find(parent, j);
        // The lower index becomes the root, so a component's root is its first hit.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
  }
  struct Sum {
    int64_t row = 0, col = 0, size = 0, n = 0;
    float q = 0;
  };
  std::vector<Sum> sums(n);
  std::vector<size_t> order;  // component roots in the order of their first hit
  for (size_t i = 0; i < n; ++i) {
    const size_t root = Find(parent, i);
    if (sums[root].n == 0) order.push_back(root);
    Sum& s = sums[root];
    s.row += hits[i].row;
    s.col += hits[i].col;
    s.size += hits[i].size;
    s.q += hits[i].q;
    ++s.n;
  }
  std::vector<RawHit> out;
  out.reserve(order.size());
  for (size_t root : order) {
    const Sum& s = sums[root];
    // The means drop their fraction (rows 10 and 11 give 10), while q stays a sum, so a group of
    // many hits scores higher than a lone one.
    out.push_back({static_cast<int>(s.row / s.n), static_cast<int>(s.col / s.n), static_cast<int>(s.size / s.n), s.q});
  }
  return out;
}

const std::optional<Cascade>& CarriedCascadeUnpacked() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // reference returned stays good until the program ends.
  static const std::optional<Cascade> cascade = UnpackCascade(CarriedCascade());
  return cascade;
}

}  // namespace tolvo::face
