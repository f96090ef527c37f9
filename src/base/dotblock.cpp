// The screening kernels: a plain loop, AVX2+FMA with two vectors by four rows a step, and
// AVX-512 with three vectors by eight rows a step, so the rows of a tile stay in the nearest
// cache while each vector of the block passes over them.
#include "base/dotblock.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvo::base {
namespace {

float dotPlain(const float* a, const float* b, size_t n) {
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
  lo = _mm_add_ss(lo, _mm_shuffle_ps(lo, lo, 1));
  return _mm_cvtss_f32(lo);
}

__attribute__((target("avx2,fma"))) float dotAvx2(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  float s = hsum(acc);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((target("avx2,fma"))) void blockAvx2(const float* qs, size_t nq, const float* rs, size_t nr, size_t dim,
                                                   float* out, size_t ld) {
  const size_t d8 = dim / 8 * 8;
  size_t s = 0;
  for (; s + 4 <= nr; s += 4) {
    const float* r0 = rs + s * dim;
    const float* r1 = r0 + dim;
    const float* r2 = r1 + dim;
    const float* r3 = r2 + dim;
    size_t q = 0;
    for (; q + 2 <= nq; q += 2) {
      const float* a = qs + q * dim;
      const float* b = a + dim;
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      for (size_t i = 0; i < d8; i += 8) {
        __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
        __m256 v = _mm256_loadu_ps(r0 + i);
        a0 = _mm256_fmadd_ps(x, v, a0);
        b0 = _mm256_fmadd_ps(y, v, b0);
        v = _mm256_loadu_ps(r1 + i);
        a1 = _mm256_fmadd_ps(x, v, a1);
        b1 = _mm256_fmadd_ps(y, v, b1);
        v = _mm256_loadu_ps(r2 + i);
        a2 = _mm256_fmadd_ps(x, v, a2);
        b2 = _mm256_fmadd_ps(y, v, b2);
        v = _mm256_loadu_ps(r3 + i);
        a3 = _mm256_fmadd_ps(x, v, a3);
        b3 = _mm256_fmadd_ps(y, v, b3);
      }
      float sa[4] = {hsum(a0), hsum(a1), hsum(a2), hsum(a3)};
      float sb[4] = {hsum(b0), hsum(b1), hsum(b2), hsum(b3)};
      const float* rr[4] = {r0, r1, r2, r3};
      for (size_t i = d8; i < dim; ++i) {
        for (int k = 0; k < 4; ++k) {
          sa[k] += a[i] * rr[k][i];
          sb[k] += b[i] * rr[k][i];
        }
      }
      for (int k = 0; k < 4; ++k) {
        out[q * ld + s + k] = sa[k];
        out[(q + 1) * ld + s + k] = sb[k];
      }
    }
    for (; q < nq; ++q) {
      for (size_t k = 0; k < 4; ++k) out[q * ld + s + k] = dotAvx2(qs + q * dim, rs + (s + k) * dim, dim);
    }
  }
  for (; s < nr; ++s) {
    for (size_t q = 0; q < nq; ++q) out[q * ld + s] = dotAvx2(qs + q * dim, rs + s * dim, dim);
  }
}

// One tile of Q vectors by R rows with 16 values a step, the sums into out[q * ld + r].
template <int Q, int R>
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void tileAvx512(const float* a, const float* r,
                                                                                  size_t dim, float* out, size_t ld) {
  const size_t d16 = dim / 16 * 16;
  __m512 acc[Q][R];
#pragma GCC unroll 8
  for (int j = 0; j < Q; ++j) {
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) acc[j][k] = _mm512_setzero_ps();
  }
  for (size_t i = 0; i < d16; i += 16) {
    __m512 x[Q];
#pragma GCC unroll 8
    for (int j = 0; j < Q; ++j) x[j] = _mm512_loadu_ps(a + j * dim + i);
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
      const __m512 v = _mm512_loadu_ps(r + k * dim + i);
#pragma GCC unroll 8
      for (int j = 0; j < Q; ++j) acc[j][k] = _mm512_fmadd_ps(x[j], v, acc[j][k]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < Q; ++j) {
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
      alignas(64) float lanes[16];
      _mm512_store_ps(lanes, acc[j][k]);
      float sum = 0;
      for (float l : lanes) sum += l;
      for (size_t i = d16; i < dim; ++i) sum += a[j * dim + i] * r[k * dim + i];
      out[j * ld + k] = sum;
    }
  }
}

__attribute__((target("avx512f,avx2,fma"))) void blockAvx512(const float* qs, size_t nq, const float* rs, size_t nr,
                                                             size_t dim, float* out, size_t ld) {
  size_t s = 0;
  for (; s + 8 <= nr; s += 8) {
    const float* r = rs + s * dim;
    size_t q = 0;
    for (; q + 3 <= nq; q += 3) tileAvx512<3, 8>(qs + q * dim, r, dim, out + q * ld + s, ld);
    for (; q < nq; ++q) tileAvx512<1, 8>(qs + q * dim, r, dim, out + q * ld + s, ld);
  }
  for (; s < nr; ++s) {
    const float* r = rs + s * dim;
    size_t q = 0;
    for (; q + 3 <= nq; q += 3) tileAvx512<3, 1>(qs + q * dim, r, dim, out + q * ld + s, ld);
    for (; q < nq; ++q) tileAvx512<1, 1>(qs + q * dim, r, dim, out + q * ld + s, ld);
  }
}

// One dot product with four sums in flight (a single chain waits on each addition).
__attribute__((target("avx512f,avx2,fma"))) float dotAvx512(const float* a, const float* b, size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps(), acc2 = _mm512_setzero_ps(),
         acc3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), acc2);
    acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), acc3);
  }
  for (; i + 16 <= n; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
  alignas(64) float sums[16];
  _mm512_store_ps(sums, _mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
  float s = hsum(_mm256_add_ps(_mm256_load_ps(sums), _mm256_load_ps(sums + 8)));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
const bool kHaveAvx512 = kHaveAvx2 && __builtin_cpu_supports("avx512f");
#endif

}  // namespace

float Dot(const float* a, const float* b, size_t n) {
#if defined(__x86_64__)
  if (kHaveAvx512) return dotAvx512(a, b, n);
  if (kHaveAvx2) return dotAvx2(a, b, n);
#endif
  return dotPlain(a, b, n);
}

void DotBlock(const float* qs, size_t nq, const float* rs, size_t nr, size_t dim, float* out, size_t ld) {
#if defined(__x86_64__)
  if (kHaveAvx512) {
    blockAvx512(qs, nq, rs, nr, dim, out, ld);
    return;
  }
  if (kHaveAvx2) {
    blockAvx2(qs, nq, rs, nr, dim, out, ld);
    return;
  }
#endif
  for (size_t s = 0; s < nr; ++s) {
    for (size_t q = 0; q < nq; ++q) out[q * ld + s] = dotPlain(qs + q * dim, rs + s * dim, dim);
  }
}

void UnitCopy(std::span<const float> v, double norm2, float* out) {
  const double inv = 1 / std::sqrt(norm2);
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(static_cast<double>(v[i]) * inv);
}

double UnitDotBound(size_t dim) {
  // Each unit-scaled value is within 2^-24 of itself relative once rounded to float32 (its
  // double scaling adds far less), so each product within 2^-23 + 2^-48 of the true one
  // relative to its size, and the products' sizes sum to at most 1 (Cauchy-Schwarz over unit
  // vectors). A float32 sum of dim terms in any order, fused or not, adds at most dim units
  // of float32 rounding of that size. Twice the total, plus room for the double cosine's own
  // rounding and for products below the float32 range (at most 2^-149 each).
  return 2.0 * static_cast<double>(dim + 8) * 0x1p-24 + 1e-9;
}

}  // namespace tolvo::base
