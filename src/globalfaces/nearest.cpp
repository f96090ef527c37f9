// The nearest-person search of a resolve: float32 block scores to find the few rows that can
// decide, the exact float64 cosine on those.
#include "globalfaces/nearest_internal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/dotblock.h"
#include "globalfaces/globalfaces.h"

namespace tolvo::globalfaces {

namespace {

// Below this squared norm the cosine is -1 (cosineWithNorms), so such a row never wins.
constexpr double kNormFloor = 1e-20;
// Work (queries x slots x values) below which one thread scores the block alone.
constexpr size_t kThreadedWork = size_t(1) << 23;
constexpr size_t kMaxThreads = 32;
// Rows a thread scores at a time: the chunk's scores of a block of queries stay in its cache
// until they are filtered.
constexpr size_t kChunkRows = 256;

#if defined(__x86_64__)
// One tile of Q queries by R rows of bfloat16 values (32 a step; dim a multiple of 32),
// each pair of products summed into float32 lanes, the sums into out[q * ld + r].
template <int Q, int R>
__attribute__((target("avx512bf16,avx512f,avx2,fma"), always_inline)) inline void tileBf16(const uint16_t* a,
                                                                                           const uint16_t* r,
                                                                                           size_t dim, float* out,
                                                                                           size_t ld) {
  __m512 acc[Q][R];
#pragma GCC unroll 8
  for (int j = 0; j < Q; ++j) {
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) acc[j][k] = _mm512_setzero_ps();
  }
  for (size_t i = 0; i < dim; i += 32) {
    __m512bh x[Q];
#pragma GCC unroll 8
    for (int j = 0; j < Q; ++j) x[j] = (__m512bh)_mm512_loadu_si512(a + j * dim + i);
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
      const __m512bh v = (__m512bh)_mm512_loadu_si512(r + k * dim + i);
#pragma GCC unroll 8
      for (int j = 0; j < Q; ++j) acc[j][k] = _mm512_dpbf16_ps(acc[j][k], x[j], v);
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
      out[j * ld + k] = sum;
    }
  }
}

// Scores of bfloat16 queries [0, nq) against bfloat16 rows [s0, s1), laid out as scoreRange's.
__attribute__((target("avx512bf16,avx512f,avx2,fma"))) void scoreBf16(const uint16_t* qs, size_t nq, const uint16_t* rs,
                                                                      size_t s0, size_t s1, size_t dim, float* out,
                                                                      size_t ld) {
  size_t s = s0;
  for (; s + 8 <= s1; s += 8) {
    const uint16_t* r = rs + s * dim;
    size_t q = 0;
    for (; q + 3 <= nq; q += 3) tileBf16<3, 8>(qs + q * dim, r, dim, out + q * ld + s, ld);
    for (; q < nq; ++q) tileBf16<1, 8>(qs + q * dim, r, dim, out + q * ld + s, ld);
  }
  for (; s < s1; ++s) {
    const uint16_t* r = rs + s * dim;
    size_t q = 0;
    for (; q + 3 <= nq; q += 3) tileBf16<3, 1>(qs + q * dim, r, dim, out + q * ld + s, ld);
    for (; q < nq; ++q) tileBf16<1, 1>(qs + q * dim, r, dim, out + q * ld + s, ld);
  }
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
const bool kHaveAvx512 = kHaveAvx2 && __builtin_cpu_supports("avx512f");
const bool kHaveBf16 = kHaveAvx512 && __builtin_cpu_supports("avx512bf16");
#else
const bool kHaveBf16 = false;
#endif

// Block scores of queries [0, nq) against rows [s0, s1), into out[q * ld + s].
void scoreRange(const float* qs, size_t nq, const float* rs, size_t s0, size_t s1, size_t dim, float* out, size_t ld) {
  base::DotBlock(qs, nq, rs + s0 * dim, s1 - s0, dim, out + s0, ld);
}

}  // namespace

// Worker threads kept across the block scores of one index (or one band search): started
// as a run first needs them, each waiting for the next run, stopped and joined when the
// pool is destroyed. One thread at a time calls run.
class workerPool {
 public:
  workerPool() = default;
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;
  ~workerPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs job(0) on this thread and job(1) .. job(n - 1) on the pool's (fewer when no more
  // threads can be started); returns when every one has returned. job must not throw.
  void run(size_t n, const std::function<void(size_t)>& job) {
    while (threads_.size() + 1 < n) {
      try {
        threads_.emplace_back([this, i = threads_.size()] { serve(i); });
      } catch (const std::system_error&) {
        break;  // the threads started share the work
      }
    }
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      wanted_ = std::min(n - 1, threads_.size());
      pending_ = wanted_;
      ++generation_;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void serve(size_t i) {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (i >= wanted_) continue;
      const auto* job = job_;
      lock.unlock();
      (*job)(i + 1);
      lock.lock();
      if (--pending_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // a new run or the stop
  std::condition_variable done_;  // pending_ reached 0
  std::vector<std::thread> threads_;
  const std::function<void(size_t)>* job_ = nullptr;  // the current run's
  size_t wanted_ = 0;                                 // threads of the pool in the current run
  size_t pending_ = 0;                                // of those, still running
  uint64_t generation_ = 0;                           // runs so far
  bool stop_ = false;
};

namespace {

// Runs work(thread, chunk) for every chunk in [0, chunks), on up to threads threads (this
// one included, as thread 0, the rest from pool) that each take the next chunk not yet
// taken, so a thread slowed down by the rest of the machine holds up no other. An exception
// of any chunk is thrown here once every thread has stopped.
template <typename Work>
void forChunks(workerPool& pool, size_t chunks, size_t threads, const Work& work) {
  threads = std::max<size_t>(1, std::min(threads, chunks));
  std::atomic<size_t> next{0};
  std::mutex failedMu;
  std::exception_ptr failed;
  const std::function<void(size_t)> run = [&](size_t t) {
    try {
      for (size_t c; (c = next.fetch_add(1)) < chunks;) work(t, c);
    } catch (...) {
      next = chunks;
      std::lock_guard lock(failedMu);
      if (!failed) failed = std::current_exception();
    }
  };
  if (threads == 1) {
    run(0);
  } else {
    pool.run(threads, run);
  }
  if (failed) std::rethrow_exception(failed);
}

// Threads for scoring nq queries against ns rows of dim values: one below kThreadedWork,
// else one a core.
size_t threadsFor(size_t nq, size_t ns, size_t dim) {
  if (nq * ns * dim < kThreadedWork) return 1;
  return std::min<size_t>(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
}

// Scores of queries [0, nq) against rows [0, ns) into out (nq x ns), in chunks of rows over
// a few threads of its own when the block is large.
void scoreRows(workerPool& pool, const float* qs, size_t nq, const float* rs, size_t ns, size_t dim, float* out) {
  const size_t chunks = (ns + kChunkRows - 1) / kChunkRows;
  forChunks(pool, chunks, threadsFor(nq, ns, dim), [&](size_t, size_t c) {
    scoreRange(qs, nq, rs, c * kChunkRows, std::min(ns, (c + 1) * kChunkRows), dim, out, ns);
  });
}

// The unit-scaled float32 copy (float64 norm, each value rounded once).
void unitCopy(std::span<const float> v, double norm, float* out) {
  const double inv = 1 / std::sqrt(norm);
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(double(v[i]) * inv);
}

// The bfloat16 nearest to a finite float32 (ties to even).
uint16_t toHalf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  b += 0x7fff + ((b >> 16) & 1);
  return static_cast<uint16_t>(b >> 16);
}

void halfCopy(const float* v, size_t n, uint16_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = toHalf(v[i]);
}

}  // namespace

double halfScoreBound(size_t dim) {
  // Each unit-scaled value, rounded to float32 and then to bfloat16 (8 bits), lies within
  // 2^-8 (1 + 2^-15) of its true value relative to it, so a product within 2^-7 + 2^-15 of
  // the true product relative to its size, and their sum, by Cauchy-Schwarz over unit
  // vectors, within 2^-7 + 2^-15 of the cosine. Their float32 sum adds less than scoreBound
  // over products whose sizes sum to at most 1.01. Values flushed to zero (below 2^-126)
  // change a score by less than the 1e-9 of room scoreBound has.
  return 0x1p-7 + 0x1p-15 + 1.01 * scoreBound(dim);
}

double scoreBound(size_t dim) {
  // A float32 sum of dim products of unit-scaled values lies within (dim + 2) units of
  // float32 rounding of the true cosine, in any order of summation; twice that, plus room
  // for the float64 cosine's own rounding.
  return 2.0 * double(dim + 8) * 0x1p-24 + 1e-9;
}

centroidIndex::centroidIndex(bool halfScores) : halfScores_(halfScores) {}
centroidIndex::~centroidIndex() = default;

void centroidIndex::add(int64_t id, std::vector<float> centroid) {
  rows_.push_back({id, std::move(centroid)});
  place(rows_.size() - 1);
}

void centroidIndex::addStored(const std::vector<int64_t>& ids, const std::vector<std::string>& blobs, size_t spare) {
  const size_t first = rows_.size(), n = ids.size();
  size_t values = 0;
  for (const auto& b : blobs) values += b.size() / sizeof(float);
  rows_.reserve(first + n + spare);
  rows_.resize(first + n);
  constexpr size_t kRowsPerChunk = 256;
  const size_t chunks = (n + kRowsPerChunk - 1) / kRowsPerChunk;
  // Decoding is far lighter than scoring: a few hundred rows of 512 values are worth threads.
  const size_t threads = values >= (size_t(1) << 18) ? threadsFor(1, kThreadedWork, 1) : 1;
  if (threads > 1 && !pool_) pool_ = std::make_unique<workerPool>();
  auto each = [&](const auto& fn) {
    auto chunk = [&](size_t, size_t c) {
      for (size_t i = c * kRowsPerChunk; i < std::min(n, (c + 1) * kRowsPerChunk); ++i) fn(i);
    };
    if (threads > 1) {
      forChunks(*pool_, chunks, threads, chunk);
    } else {
      for (size_t c = 0; c < chunks; ++c) chunk(0, c);
    }
  };
  // What place does per row, in three steps: the rows (decoded, with their norms) on all
  // threads, their slots in row order on this one, their unit-scaled copies on all threads.
  each([&](size_t i) {
    row& x = rows_[first + i];
    x.id = ids[i];
    x.centroid = decodeCentroid(blobs[i]);
    x.norm = squaredNorm(x.centroid);
    x.dim = x.centroid.size();
    x.live = std::isfinite(x.norm) && x.norm > kNormFloor;
  });
  std::vector<group*> in(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    row& x = rows_[first + i];
    if (!x.live) continue;
    group& g = groupOf(x.dim);
    x.slot = g.rowOf.size();
    g.rowOf.push_back(first + i);
    g.live.push_back(1);
    g.stale.push_back(0);
    in[i] = &g;
  }
  for (auto& [dim, g] : groups_) {
    const size_t room = (g.rowOf.size() + spare) * dim;
    g.data.reserve(room);
    g.data.resize(g.rowOf.size() * dim);
    if (g.half) {
      g.halfData.reserve(room);
      g.halfData.resize(g.data.size());
    }
    g.rowOf.reserve(g.rowOf.size() + spare);
    g.live.reserve(g.rowOf.capacity());
    g.stale.reserve(g.rowOf.capacity());
  }
  each([&](size_t i) {
    const row& x = rows_[first + i];
    if (in[i]) writeSlot(*in[i], x.dim, x.slot, x.centroid, x.norm);
  });
}

void centroidIndex::update(size_t r, std::vector<float> centroid) {
  row& x = rows_[r];
  const double norm = squaredNorm(centroid);
  const bool live = std::isfinite(norm) && norm > kNormFloor;
  if (x.live && live && centroid.size() == x.dim) {
    group& g = groups_[x.dim];
    writeSlot(g, x.dim, x.slot, centroid, norm);
    if (x.slot < g.scored && !g.stale[x.slot]) {
      g.stale[x.slot] = 1;
      g.staleSlots.push_back(x.slot);
    }
    x.centroid = std::move(centroid);
    x.norm = norm;
    return;
  }
  unplace(r);
  x.centroid = std::move(centroid);
  place(r);
}

void centroidIndex::place(size_t r) {
  row& x = rows_[r];
  x.norm = squaredNorm(x.centroid);
  x.dim = x.centroid.size();
  x.live = std::isfinite(x.norm) && x.norm > kNormFloor;
  if (!x.live) return;
  group& g = groupOf(x.dim);
  x.slot = g.rowOf.size();
  g.rowOf.push_back(r);
  g.live.push_back(1);
  g.stale.push_back(0);
  g.data.resize(g.data.size() + x.dim);
  if (g.half) g.halfData.resize(g.data.size());
  writeSlot(g, x.dim, x.slot, x.centroid, x.norm);
}

centroidIndex::group& centroidIndex::groupOf(size_t dim) {
  auto [it, made] = groups_.try_emplace(dim);
  if (made) it->second.half = halfScores_ && kHaveBf16 && dim % 32 == 0;
  return it->second;
}

void centroidIndex::writeSlot(group& g, size_t dim, size_t slot, std::span<const float> centroid, double norm) {
  float* unit = g.data.data() + slot * dim;
  unitCopy(centroid, norm, unit);
  if (g.half) halfCopy(unit, dim, g.halfData.data() + slot * dim);
}

void centroidIndex::unplace(size_t r) {
  row& x = rows_[r];
  if (!x.live) return;
  group& g = groups_[x.dim];
  g.live[x.slot] = 0;
  if (x.slot < g.scored && !g.stale[x.slot]) {
    g.stale[x.slot] = 1;
    g.staleSlots.push_back(x.slot);
  }
  x.live = false;
}

void centroidIndex::prepare(std::span<const std::vector<float>* const> queries) {
  block_.assign(queries.size(), {});
  std::map<size_t, std::vector<size_t>> byDim;
  for (size_t k = 0; k < queries.size(); ++k) {
    query& q = block_[k];
    q.vec = queries[k];
    q.norm = squaredNorm(*q.vec);
    q.finite = std::isfinite(q.norm);
    q.usable = q.finite && q.norm > kNormFloor && !q.vec->empty();
    if (!q.usable) continue;
    q.unit.resize(q.vec->size());
    unitCopy(*q.vec, q.norm, q.unit.data());
    byDim[q.vec->size()].push_back(k);
  }
  for (auto& [dim, g] : groups_) {
    for (size_t s : g.staleSlots) g.stale[s] = 0;
    g.staleSlots.clear();
    g.scored = g.rowOf.size();
  }
  for (const auto& [dim, qs] : byDim) {
    auto it = groups_.find(dim);
    if (it != groups_.end() && it->second.scored > 0) scoreBlock(dim, it->second, qs);
  }
}

void centroidIndex::scoreBlock(size_t dim, group& g, const std::vector<size_t>& qs) {
  const size_t nq = qs.size(), ns = g.scored;
  std::vector<float> packed(nq * dim);
  for (size_t i = 0; i < nq; ++i) std::copy(block_[qs[i]].unit.begin(), block_[qs[i]].unit.end(), packed.begin() + i * dim);
  std::vector<uint16_t> packedHalf(g.half ? nq * dim : 0);
  if (g.half) halfCopy(packed.data(), packed.size(), packedHalf.data());
  // Only scores that could still reach the threshold are kept (see nearest). Each chunk of
  // rows is scored into a buffer of its thread and filtered at once; its hits are joined in
  // chunk order, so every query's candidates come in slot order.
  const double floor = kLinkThreshold - 3 * (g.half ? halfScoreBound(dim) : scoreBound(dim));
  struct hit {
    size_t query;
    candidate c;
  };
  const size_t chunks = (ns + kChunkRows - 1) / kChunkRows;
  const size_t threads = std::min(threadsFor(nq, ns, dim), chunks);
  std::vector<std::vector<hit>> hits(chunks);
  std::vector<float> buffers(threads * nq * kChunkRows);
  if (!pool_) pool_ = std::make_unique<workerPool>();
  forChunks(*pool_, chunks, threads, [&](size_t t, size_t c) {
    const size_t s0 = c * kChunkRows, n = std::min(ns - s0, kChunkRows);
    float* out = buffers.data() + t * nq * kChunkRows;
#if defined(__x86_64__)
    if (g.half) {
      scoreBf16(packedHalf.data(), nq, g.halfData.data() + s0 * dim, 0, n, dim, out, kChunkRows);
    } else {
      scoreRange(packed.data(), nq, g.data.data() + s0 * dim, 0, n, dim, out, kChunkRows);
    }
#else
        scoreRange(packed.data(), nq, g.data.data() + s0 * dim, 0, n, dim, out, kChunkRows);
#endif
    for (size_t i = 0; i < nq; ++i) {
      const float* line = out + i * kChunkRows;
      for (size_t s = 0; s < n; ++s) {
        if (double(line[s]) >= floor) hits[c].push_back({i, {s0 + s, line[s]}});
      }
    }
  });
  for (size_t c = 0; c < chunks; ++c) {
    for (const auto& h : hits[c]) block_[qs[h.query]].candidates.push_back(h.c);
  }
}

nearestMatch centroidIndex::nearest(size_t k) {
  query& q = block_[k];
  if (!q.finite) return exactNearest(*q.vec);
  // Every cosine is -1: nothing wins.
  if (!q.usable) return {};
  auto it = groups_.find(q.vec->size());
  if (it == groups_.end()) return {};
  group& g = it->second;
  const size_t dim = q.vec->size();
  // Scores made afresh in float32 lie within scoreBound, which the bfloat16 bound exceeds.
  const double bound = g.half ? halfScoreBound(dim) : scoreBound(dim);
  const double floor = kLinkThreshold - 3 * bound;

  std::vector<candidate> found;
  for (const auto& c : q.candidates) {
    if (g.live[c.slot] && !g.stale[c.slot]) found.push_back(c);
  }
  auto fresh = [&](size_t s) {
    if (!g.live[s]) return;
    float v = base::Dot(q.unit.data(), g.data.data() + s * dim, dim);
    if (double(v) >= floor) found.push_back({s, v});
  };
  for (size_t s : g.staleSlots) fresh(s);
  for (size_t s = g.scored; s < g.rowOf.size(); ++s) fresh(s);
  if (found.empty()) return {};

  // Every exact cosine lies within bound of its score. The best score's row has a cosine of
  // at least best - bound; a row scored below best - 2 * bound has a cosine below that, so
  // it can neither win nor tie. With best + bound under the threshold nothing links.
  float best = found[0].score;
  for (const auto& c : found) best = std::max(best, c.score);
  if (double(best) + bound < kLinkThreshold) return {};
  const double keep = double(best) - 2 * bound;
  nearestMatch m;
  bool any = false;
  for (const auto& c : found) {
    if (double(c.score) < keep) continue;
    const size_t r = g.rowOf[c.slot];
    const row& x = rows_[r];
    double cos = cosineWithNorms(*q.vec, q.norm, x.centroid, x.norm);
    if (!any || cos > m.cosine || (cos == m.cosine && r < m.row)) {
      m.cosine = cos;
      m.row = r;
      any = true;
    }
  }
  m.matched = any && rows_[m.row].id > 0 && m.cosine >= kLinkThreshold;
  return m;
}

nearestMatch centroidIndex::exactNearest(const std::vector<float>& query) const {
  nearestMatch b;
  int64_t id = 0;
  const double nx = squaredNorm(query);
  for (size_t i = 0; i < rows_.size(); ++i) {
    double c = cosineWithNorms(query, nx, rows_[i].centroid, rows_[i].norm);
    if (c > b.cosine) {
      b.cosine = c;
      b.row = i;
      id = rows_[i].id;
    }
  }
  b.matched = id > 0 && b.cosine >= kLinkThreshold;
  return b;
}

std::vector<std::pair<size_t, size_t>> pairsMaybeInBand(const std::vector<std::span<const float>>& vecs, double lo,
                                                        double hi) {
  std::map<size_t, std::vector<size_t>> byDim;
  std::vector<double> norms(vecs.size());
  for (size_t i = 0; i < vecs.size(); ++i) {
    norms[i] = squaredNorm(vecs[i]);
    if (!vecs[i].empty() && std::isfinite(norms[i]) && norms[i] > kNormFloor) byDim[vecs[i].size()].push_back(i);
  }
  std::vector<std::pair<size_t, size_t>> out;
  constexpr size_t kPairBlock = 256;
  workerPool pool;
  for (const auto& [dim, idx] : byDim) {
    const double bound = scoreBound(dim);
    const size_t n = idx.size();
    std::vector<float> units(n * dim);
    for (size_t k = 0; k < n; ++k) {
      unitCopy(vecs[idx[k]], norms[idx[k]], units.data() + k * dim);
    }
    std::vector<float> scores;
    for (size_t b = 0; b < n; b += kPairBlock) {
      const size_t nq = std::min(kPairBlock, n - b);
      // Rows from the block's first on: the pairs (k, m) with k < m.
      const size_t ns = n - b;
      scores.resize(nq * ns);
      scoreRows(pool, units.data() + b * dim, nq, units.data() + b * dim, ns, dim, scores.data());
      for (size_t k = 0; k < nq; ++k) {
        for (size_t m = k + 1; m < ns; ++m) {
          const double v = scores[k * ns + m];
          if (v >= lo - bound && v < hi + bound) out.emplace_back(idx[b + k], idx[b + m]);
        }
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolvo::globalfaces
