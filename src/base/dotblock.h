// Blocked float32 dot products for screening: the scores of a block of vectors against a
// block of rows, with AVX-512 or AVX2+FMA chosen once at run time and plain loops otherwise,
// and the bound within which a score of unit-scaled copies lies of the exact cosine. Callers
// use a score only to rule a candidate out (or in for an exact check); the value they report
// is always computed in double.
//
// Pure functions; safe from any thread on distinct output buffers.
#pragma once

#include <cstddef>
#include <span>

namespace tolvo::base {

// The float32 dot product of a and b (n values each), for scoring one row at a time; the
// order of summation depends on the kernel chosen.
float Dot(const float* a, const float* b, size_t n);

// out[q * ld + r] = the float32 dot product of qs row q and rs row r (rows of dim values,
// packed), for q < nq and r < nr. The order of summation depends on the kernel chosen.
void DotBlock(const float* qs, size_t nq, const float* rs, size_t nr, size_t dim, float* out, size_t ld);

// Writes v scaled to unit length (the squared norm norm2 given, taken in double) to out, each
// value rounded once to float32.
void UnitCopy(std::span<const float> v, double norm2, float* out);

// How far a DotBlock score of two UnitCopy vectors of dim values may lie from the cosine of
// the originals computed in double (dot over the product of the norms), whatever the kernel.
double UnitDotBound(size_t dim);

}  // namespace tolvo::base
