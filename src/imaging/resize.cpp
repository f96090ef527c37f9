// Resampling with the arithmetic of Go's golang.org/x/image/draw: pixels are taken as 16-bit
// premultiplied colour, filtered in float64, clamped and written back as 8-bit values, so
// thumbnails look the way they always have.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "imaging/image.h"

namespace tolvo::imaging {
namespace {

// One pixel as premultiplied 16-bit colour held in doubles.
struct Px {
  double r = 0, g = 0, b = 0, a = 0;
};

// Straight 8-bit RGBA to 16-bit premultiplied, as Go's NRGBA colour model does it.
Px premultiplied(const uint8_t* p) {
  const uint32_t a = uint32_t{p[3]} * 0x101;
  return {double(uint32_t{p[0]} * 0x101 * a / 0xffff), double(uint32_t{p[1]} * 0x101 * a / 0xffff),
          double(uint32_t{p[2]} * 0x101 * a / 0xffff), double(a)};
}

// Stores 16-bit premultiplied channels as the 8-bit premultiplied pixel Go's RGBA image
// holds, then converts that to straight alpha the way Go's NRGBA model does on encoding.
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

// Go's ftou: a 0..1 value to 16 bits, rounded and clamped.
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

Image ScaleCatmullRom(const Image& src, int w, int h) {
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
      store(dst.at(dx, dy), ftou(acc.r * s), ftou(acc.g * s), ftou(acc.b * s), ftou(acc.a * s));
    }
  }
  return dst;
}

namespace {

// One axis of the approximate bilinear sampling: the two source coordinates and the
// weight of the second, with Go's clamping at the edges.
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
