// Resampling with the arithmetic the existing thumbnails were made with: pixels are taken as
// 16-bit premultiplied colour, filtered in doubles, clamped and written back as 8-bit values, so
// thumbnails look the way they always have.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace tolvo::imaging {
namespace {

// One pixel as premultiplied 16-bit colour held in doubles.
struct Px {
  double r = 0, g = 0, b = 0, a = 0;
};

// Straight 8-bit RGBA to 16-bit premultiplied: each channel widened by 0x101, scaled by alpha.
Px premultiplied(const uint8_t* p) {
  const uint32_t a = uint32_t{p[3]} * 0x101;
  return {double(uint32_t{p[0]} * 0x101 * a / 0xffff), double(uint32_t{p[1]} * 0x101 * a / 0xffff),
          double(uint32_t{p[2]} * 0x101 * a / 0xffff), double(a)};
}

// Stores 16-bit premultiplied channels as an 8-bit premultiplied pixel (the high bytes),
// then turns that into straight alpha by a 16-bit division, as the encoders want it.
void store(uint8_t* out, uint32_t r16, uint32_t g16, uint32_t b16, uint32_t a16) {
  const uint32_t a8 = a16 >> 8;
  const uint32_t c[3] = {r16 >> 8, g16 >> 8, b16 >> 8};
  if (a8 == 0xff || a8 == 0) {
    for (int i = 0; i < 3; ++i) out[i] = a8 == 0 ? 0 : uint8_t(c[i]);
    out[3] = uint8_t(a8);
    return;
  }
  const uint32_t a = a8 * 0x101;
  for (int i = 0; i < 3; ++i) out[i] = uint8_t(((c[i] * 0x101) * 0xffff / a) >> 8);
  out[3] = uint8_t(a8);
}

// A 0..1 value to 16 bits, rounded and clamped.
uint32_t ftou(double f) {
  const auto i = static_cast<int32_t>(0xffff * f + 0.5);
  if (i > 0xffff) return 0xffff;
  return i > 0 ? uint32_t(i) : 0;
}

double catmullRom(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

constexpr double kSupport = 2;

struct Contrib {
  int coord;
  double weight;
};

// For every destination coordinate, the source coordinates that contribute and their weights.
struct Distrib {
  struct Span {
    size_t begin, end;
    double invTotal;
  };
  std::vector<Span> spans;
  std::vector<Contrib> contribs;
};

Distrib makeDistrib(int dw, int sw) {
  const double scale = double(sw) / dw;
  double halfWidth = kSupport, argScale = 1;
  if (scale > 1) {  // shrinking: widen the kernel so every source pixel is visited
    halfWidth *= scale;
    argScale = 1 / scale;
  }
  Distrib d;
  d.spans.reserve(dw);
  for (int x = 0; x < dw; ++x) {
    const double center = (x + 0.5) * scale - 0.5;
    const int i = std::max(0, static_cast<int>(std::floor(center - halfWidth)));
    const int j = std::max(i, std::min(sw, static_cast<int>(std::ceil(center + halfWidth))));
    const size_t begin = d.contribs.size();
    double total = 0;
    for (int coord = i; coord < j; ++coord) {
      const double t = std::abs((center - coord) * argScale);
      if (t >= kSupport) continue;
      const double w = catmullRom(t);
      if (w == 0) continue;
      total += w;
      d.contribs.push_back({coord, w});
    }
    d.spans.push_back({begin, d.contribs.size(), total == 0 ? 0 : 1 / total});
  }
  return d;
}

}  // namespace

namespace {

// The 8-bit premultiplied pixel itself (the high bytes of the 16-bit values).
void storePremultiplied(uint8_t* out, uint32_t r16, uint32_t g16, uint32_t b16, uint32_t a16) {
  out[0] = uint8_t(r16 >> 8), out[1] = uint8_t(g16 >> 8), out[2] = uint8_t(b16 >> 8), out[3] = uint8_t(a16 >> 8);
}

using StoreFn = void (*)(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t);

Image scaleCatmullRom(const Image& src, int w, int h, StoreFn storePixel) {
  if (w <= 0 || h <= 0 || src.empty()) return Image();
  const Distrib hd = makeDistrib(w, src.width);
  const Distrib vd = makeDistrib(h, src.height);

  // Horizontal pass over every source row into normalised (0..1) premultiplied values.
  std::vector<Px> tmp(static_cast<size_t>(src.height) * w);
  std::vector<Px> row(src.width);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) row[x] = premultiplied(src.at(x, y));
    for (int dx = 0; dx < w; ++dx) {
      const auto& span = hd.spans[dx];
      Px acc;
      for (size_t k = span.begin; k < span.end; ++k) {
        const Px& p = row[hd.contribs[k].coord];
        const double wt = hd.contribs[k].weight;
        acc.r += p.r * wt, acc.g += p.g * wt, acc.b += p.b * wt, acc.a += p.a * wt;
      }
      const double s = span.invTotal / 0xffff;
      tmp[static_cast<size_t>(y) * w + dx] = {acc.r * s, acc.g * s, acc.b * s, acc.a * s};
    }
  }

  // Vertical pass; colour is clamped to alpha, as premultiplied colour must be.
  Image dst(w, h);
  for (int dy = 0; dy < h; ++dy) {
    const auto& span = vd.spans[dy];
    for (int dx = 0; dx < w; ++dx) {
      Px acc;
      for (size_t k = span.begin; k < span.end; ++k) {
        const Px& p = tmp[static_cast<size_t>(vd.contribs[k].coord) * w + dx];
        const double wt = vd.contribs[k].weight;
        acc.r += p.r * wt, acc.g += p.g * wt, acc.b += p.b * wt, acc.a += p.a * wt;
      }
      acc.r = std::min(acc.r, acc.a), acc.g = std::min(acc.g, acc.a), acc.b = std::min(acc.b, acc.a);
      const double s = span.invTotal;
      storePixel(dst.at(dx, dy), ftou(acc.r * s), ftou(acc.g * s), ftou(acc.b * s), ftou(acc.a * s));
    }
  }
  return dst;
}

}  // namespace

Image ScaleCatmullRom(const Image& src, int w, int h) { return scaleCatmullRom(src, w, h, store); }

Image ScaleCatmullRomPremultiplied(const Image& src, int w, int h) {
  return scaleCatmullRom(src, w, h, storePremultiplied);
}

// The region form of ScaleCatmullRom. It reads the stored pixels through the orientation
// instead of turning them first, keeps only the scaled columns and rows of the region, and
// streams the horizontal results through a small ring of rows; every output value is still
// made by the same operations on the same values in the same order as ScaleCatmullRom
// gives after ApplyOrientation and Crop.
namespace {

// Where the pixels of the upright image live in the stored one: upright (x, y) is stored
// at (fx(x), fy(y)), or at (fx(y), fy(x)) when the orientation swaps the axes, where fx and
// fy mirror the stored x and y axes when flipX and flipY are set.
struct Orientation {
  bool swap = false, flipX = false, flipY = false;
};

Orientation orientationOf(int orientation) {
  switch (orientation) {
    case 2: return {false, true, false};
    case 3: return {false, true, true};
    case 4: return {false, false, true};
    case 5: return {true, false, false};
    case 6: return {true, false, true};
    case 7: return {true, true, true};
    case 8: return {true, true, false};
    default: return {};
  }
}

// An opaque pixel's colour as premultiplied() gives it: with alpha 0xffff the product and
// division by 0xffff leave exactly v * 0x101. Alpha is left out: it is 0xffff everywhere,
// so the filtered alpha stays within a rounding error of 1 and stores as 255, and clamping
// colour to it changes no stored byte (any value it would clamp stores as 255 anyway).
struct OpaqueColour {
  static constexpr int kChannels = 3;
  static void load(const uint8_t* p, double* out) {
    for (int c = 0; c < 3; ++c) out[c] = double(uint32_t{p[c]} * 0x101);
  }
};

// Any pixel: premultiplied 16-bit colour and alpha, exactly as ScaleCatmullRom takes them.
struct PremultipliedColour {
  static constexpr int kChannels = 4;
  static void load(const uint8_t* p, double* out) {
    const Px q = premultiplied(p);
    out[0] = q.r, out[1] = q.g, out[2] = q.b, out[3] = q.a;
  }
};

// Half-open ranges of upright coordinates.
struct Range {
  int begin = 0, end = 0;
  bool empty() const { return begin >= end; }
  int size() const { return end - begin; }
};

// The source coordinates that the destination coordinates in dst use.
Range sourceRange(const Distrib& d, Range dst) {
  Range r{INT32_MAX, INT32_MIN};
  for (int i = dst.begin; i < dst.end; ++i) {
    const auto& span = d.spans[i];
    if (span.begin == span.end) continue;
    r.begin = std::min(r.begin, d.contribs[span.begin].coord);
    r.end = std::max(r.end, d.contribs[span.end - 1].coord + 1);
  }
  return r.empty() ? Range{} : r;
}

bool allWeighted(const Distrib& d, Range dst) {
  for (int i = dst.begin; i < dst.end; ++i) {
    if (!(d.spans[i].invTotal > 0)) return false;
  }
  return true;
}

// Per-thread working memory, kept between calls: a thumbnail run makes thousands of
// images of the same shape, and fresh buffers would cost page faults every time.
struct Scratch {
  std::vector<double> gathered;  // a block of source rows, column-major
  std::vector<double> ring;      // horizontally filtered rows
  std::vector<double> acc;       // one output row being summed
  std::vector<const double*> rows;

  // Lets go of memory a rare huge image asked for, so threads do not sit on it.
  void trim() {
    constexpr size_t kKeepDoubles = size_t{4} << 20;  // 32 MB
    if (gathered.capacity() + ring.capacity() + acc.capacity() > kKeepDoubles) *this = Scratch{};
  }
};

// Rows filtered per horizontal block: the block's accumulators fit in SSE registers.
template <int C>
constexpr int kBlockRows = C == 3 ? 4 : 2;

// One copy of the scaler for every CPU, and one for CPUs with AVX2, where the horizontal
// and vertical sums run four doubles at a time: the scaler then takes about half the time,
// which is most of what a small photo's thumbnail costs, and gives the same bytes.
namespace plain {
#define TOLVO_SCALER_TARGET
#include "imaging/region_scaler.inc"
#undef TOLVO_SCALER_TARGET
}  // namespace plain

#if defined(__x86_64__) && defined(__GNUC__)
namespace avx2 {
#define TOLVO_SCALER_TARGET __attribute__((target("avx2")))
#include "imaging/region_scaler.inc"
#undef TOLVO_SCALER_TARGET
}  // namespace avx2

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

Image ScaleCatmullRomRegion(const Image& src, int orientation, int w, int h, const Rect& region) {
  Image dst(region.width, region.height);
  if (w <= 0 || h <= 0 || src.empty() || dst.empty()) return dst;
  const Orientation o = orientationOf(orientation);
  const int uw = o.swap ? src.height : src.width, uh = o.swap ? src.width : src.height;
  const Range cols{std::max(region.x, 0), std::min(region.x + dst.width, w)};
  const Range rows{std::max(region.y, 0), std::min(region.y + dst.height, h)};
  if (cols.empty() || rows.empty()) return dst;
  const Distrib hd = makeDistrib(w, uw);
  const Distrib vd = makeDistrib(h, uh);
  thread_local Scratch scratch;
  const int dstX = cols.begin - region.x, dstY = rows.begin - region.y;
  const bool opaque = allWeighted(hd, cols) && allWeighted(vd, rows) && src.Opaque();
#if defined(__x86_64__) && defined(__GNUC__)
  if (haveAVX2()) {
    avx2::scaleRegion(src, o, hd, vd, cols, rows, scratch, opaque, dst, dstX, dstY);
  } else {
    plain::scaleRegion(src, o, hd, vd, cols, rows, scratch, opaque, dst, dstX, dstY);
  }
#else
  plain::scaleRegion(src, o, hd, vd, cols, rows, scratch, opaque, dst, dstX, dstY);
#endif
  scratch.trim();
  return dst;
}

namespace {

// One axis of the approximate bilinear sampling: the two source coordinates and the
// weight of the second, clamped at the edges (the first or last pixel taken whole).
struct Tap {
  int c0, c1;
  double frac0, frac1;  // weights of c1 and c0
};

Tap tapFor(int d, double scale, int sMax) {
  const double s = (d + 0.5) * scale - 0.5;
  Tap t{static_cast<int>(s), 0, 0, 0};
  t.frac0 = s - t.c0;
  t.frac1 = 1 - t.frac0;
  t.c1 = t.c0 + 1;
  if (s < 0) {
    t = {0, 0, 0, 1};
  } else if (t.c1 > sMax) {
    t = {sMax, sMax, 1, 0};
  }
  return t;
}

}  // namespace

Image ScaleApproxBiLinear(const Image& src, int w, int h) {
  if (w <= 0 || h <= 0 || src.empty()) return Image();
  const double xscale = double(src.width) / w, yscale = double(src.height) / h;
  Image dst(w, h);
  for (int dy = 0; dy < h; ++dy) {
    const Tap ty = tapFor(dy, yscale, src.height - 1);
    for (int dx = 0; dx < w; ++dx) {
      const Tap tx = tapFor(dx, xscale, src.width - 1);
      const Px s00 = premultiplied(src.at(tx.c0, ty.c0)), s10 = premultiplied(src.at(tx.c1, ty.c0));
      const Px s01 = premultiplied(src.at(tx.c0, ty.c1)), s11 = premultiplied(src.at(tx.c1, ty.c1));
      auto mix = [&](double Px::*ch) {
        const double top = tx.frac1 * (s00.*ch) + tx.frac0 * (s10.*ch);
        const double bottom = tx.frac1 * (s01.*ch) + tx.frac0 * (s11.*ch);
        return static_cast<uint32_t>(ty.frac1 * top + ty.frac0 * bottom);
      };
      store(dst.at(dx, dy), mix(&Px::r), mix(&Px::g), mix(&Px::b), mix(&Px::a));
    }
  }
  return dst;
}

}  // namespace tolvo::imaging
