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

template <class Colour>
class RegionScaler {
 public:
  static constexpr int C = Colour::kChannels;
  static constexpr int B = kBlockRows<C>;

  RegionScaler(const Image& src, Orientation o, const Distrib& hd, const Distrib& vd, Range cols, Range rows,
               Scratch& scratch)
      : src_(src), o_(o), hd_(hd), vd_(vd), cols_(cols), outRows_(rows), s_(scratch) {
    srcCols_ = sourceRange(hd, cols);
    srcRows_ = sourceRange(vd, rows);
    rowLen_ = static_cast<size_t>(cols.size()) * C;
    ringRows_ = ringSize();
    s_.ring.resize(static_cast<size_t>(ringRows_) * rowLen_);
    s_.gathered.resize(static_cast<size_t>(srcCols_.size()) * B * C);
    s_.acc.resize(rowLen_);
    next_ = srcRows_.begin;
  }

  // Writes the output rows into dst, whose pixel (0, 0) is output (cols.begin, rows.begin)
  // shifted by (dstX, dstY).
  void run(Image& dst, int dstX, int dstY) {
    for (int dy = outRows_.begin; dy < outRows_.end; ++dy) {
      const auto& span = vd_.spans[dy];
      if (span.begin != span.end) fillUpTo(vd_.contribs[span.end - 1].coord + 1);
      sumRow(span);
      storeRow(span.invTotal, dst.at(dstX, dstY + dy - outRows_.begin));
    }
  }

 private:
  // Ring slots needed so that no row is overwritten while an output row still uses it:
  // the largest distance, over the run, between the next row to fill and the lowest row
  // any remaining output row reads.
  int ringSize() const {
    if (srcRows_.empty()) return 1;
    std::vector<int> lowest(outRows_.size() + 1, INT32_MAX);
    for (int dy = outRows_.end - 1; dy >= outRows_.begin; --dy) {
      const auto& span = vd_.spans[dy];
      int lo = INT32_MAX;
      if (span.begin != span.end) lo = vd_.contribs[span.begin].coord;
      lowest[dy - outRows_.begin] = std::min(lo, lowest[dy - outRows_.begin + 1]);
    }
    int next = srcRows_.begin, need = 1;
    for (int dy = outRows_.begin; dy < outRows_.end; ++dy) {
      const auto& span = vd_.spans[dy];
      if (span.begin == span.end) continue;
      const int hi = vd_.contribs[span.end - 1].coord + 1;
      while (next < hi) next = std::min(next + B, srcRows_.end);
      need = std::max(need, next - lowest[dy - outRows_.begin]);
    }
    return need;
  }

  double* ringRow(int y) { return s_.ring.data() + static_cast<size_t>((y - srcRows_.begin) % ringRows_) * rowLen_; }

  void fillUpTo(int end) {
    while (next_ < end) {
      const int n = std::min(B, srcRows_.end - next_);
      gatherBlock(next_, n);
      filterBlock(next_, n);
      next_ += n;
    }
  }

  // Copies upright rows [y, y + n) over the needed columns into the gathered buffer,
  // column by column (B rows of C values per column); rows past n are zero.
  void gatherBlock(int y, int n) {
    double* g = s_.gathered.data();
    const int xa = srcCols_.begin, nx = srcCols_.size();
    const int sw = src_.width, sh = src_.height;
    if (n < B) std::fill(s_.gathered.begin(), s_.gathered.end(), 0.0);
    if (!o_.swap) {
      // An upright row is a stored row, read forwards or backwards.
      for (int b = 0; b < n; ++b) {
        const int sy = o_.flipY ? sh - 1 - (y + b) : y + b;
        const uint8_t* row = src_.pix.data() + static_cast<size_t>(sy) * sw * 4;
        for (int i = 0; i < nx; ++i) {
          const int sx = o_.flipX ? sw - 1 - (xa + i) : xa + i;
          Colour::load(row + static_cast<size_t>(sx) * 4, g + (static_cast<size_t>(i) * B + b) * C);
        }
      }
      return;
    }
    // An upright column is a stored row: each needed column gives n neighbouring pixels.
    for (int i = 0; i < nx; ++i) {
      const int sy = o_.flipY ? sh - 1 - (xa + i) : xa + i;
      const uint8_t* row = src_.pix.data() + static_cast<size_t>(sy) * sw * 4;
      double* out = g + static_cast<size_t>(i) * B * C;
      for (int b = 0; b < n; ++b) {
        const int sx = o_.flipX ? sw - 1 - (y + b) : y + b;
        Colour::load(row + static_cast<size_t>(sx) * 4, out + b * C);
      }
    }
  }

  // The horizontal pass of ScaleCatmullRom for n gathered rows, into their ring rows.
  void filterBlock(int y, int n) {
    const double* g = s_.gathered.data();
    double* out[B] = {};
    for (int b = 0; b < n; ++b) out[b] = ringRow(y + b);
    for (int dx = cols_.begin; dx < cols_.end; ++dx) {
      const auto& span = hd_.spans[dx];
      double acc[B * C] = {};
      for (size_t k = span.begin; k < span.end; ++k) {
        const double* p = g + static_cast<size_t>(hd_.contribs[k].coord - srcCols_.begin) * B * C;
        const double wt = hd_.contribs[k].weight;
        for (int j = 0; j < B * C; ++j) acc[j] += p[j] * wt;
      }
      const double s = span.invTotal / 0xffff;
      const size_t at = static_cast<size_t>(dx - cols_.begin) * C;
      for (int b = 0; b < n; ++b) {
        for (int c = 0; c < C; ++c) out[b][at + c] = acc[b * C + c] * s;
      }
    }
  }

  // The vertical sums of ScaleCatmullRom for one output row, into the accumulator row.
  void sumRow(const Distrib::Span& span) {
    auto& rows = s_.rows;
    rows.clear();
    for (size_t k = span.begin; k < span.end; ++k) rows.push_back(ringRow(vd_.contribs[k].coord));
    double* acc = s_.acc.data();
    constexpr size_t kChunk = 8;  // accumulators held in registers across the taps
    size_t j0 = 0;
    for (; j0 + kChunk <= rowLen_; j0 += kChunk) sumChunk<kChunk>(span, acc, j0);
    for (; j0 < rowLen_; ++j0) sumChunk<1>(span, acc, j0);
  }

  template <size_t N>
  void sumChunk(const Distrib::Span& span, double* acc, size_t j0) {
    double a[N] = {};
    const auto& rows = s_.rows;
    for (size_t k = span.begin; k < span.end; ++k) {
      const double* p = rows[k - span.begin] + j0;
      const double wt = vd_.contribs[k].weight;
      for (size_t j = 0; j < N; ++j) a[j] += p[j] * wt;
    }
    for (size_t j = 0; j < N; ++j) acc[j0 + j] = a[j];
  }

  void storeRow(double invTotal, uint8_t* out) {
    const double* acc = s_.acc.data();
    const int n = cols_.size();
    for (int i = 0; i < n; ++i, acc += C, out += 4) {
      if constexpr (C == 3) {
        for (int c = 0; c < 3; ++c) out[c] = uint8_t(ftou(acc[c] * invTotal) >> 8);
        out[3] = 0xff;
      } else {
        const double a = acc[3];
        const double r = std::min(acc[0], a), g = std::min(acc[1], a), b = std::min(acc[2], a);
        store(out, ftou(r * invTotal), ftou(g * invTotal), ftou(b * invTotal), ftou(a * invTotal));
      }
    }
  }

  const Image& src_;
  const Orientation o_;
  const Distrib& hd_;
  const Distrib& vd_;
  const Range cols_, outRows_;
  Scratch& s_;
  Range srcCols_, srcRows_;
  size_t rowLen_ = 0;
  int ringRows_ = 1;
  int next_ = 0;
};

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
  if (allWeighted(hd, cols) && allWeighted(vd, rows) && src.Opaque()) {
    RegionScaler<OpaqueColour>(src, o, hd, vd, cols, rows, scratch).run(dst, dstX, dstY);
  } else {
    RegionScaler<PremultipliedColour>(src, o, hd, vd, cols, rows, scratch).run(dst, dstX, dstY);
  }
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
