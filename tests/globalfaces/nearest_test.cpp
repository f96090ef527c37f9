// The blocked nearest-person search against the plain scan over every centroid, through whole
// simulated resolves: every decision, best row and confidence must be the same, bit for bit.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globalfaces/globalfaces.h"
#include "globalfaces/nearest_internal.h"

namespace tolvo::globalfaces {
namespace {

// The plain scan as the resolve did it before the index: every row's exact cosine in id
// order, a strictly greater one winning.
struct plainScan {
  struct row {
    int64_t id;
    std::vector<float> c;
    double norm;
  };
  std::vector<row> rows;
  void add(int64_t id, std::vector<float> c) {
    double n = squaredNorm(c);
    rows.push_back({id, std::move(c), n});
  }
  nearestMatch best(const std::vector<float>& v) const {
    nearestMatch b;
    int64_t id = 0;
    const double nx = squaredNorm(v);
    for (size_t i = 0; i < rows.size(); ++i) {
      double c = cosineWithNorms(v, nx, rows[i].c, rows[i].norm);
      if (c > b.cosine) {
        b.cosine = c;
        b.row = i;
        id = rows[i].id;
      }
    }
    b.matched = id > 0 && b.cosine >= kLinkThreshold;
    return b;
  }
};

std::vector<float> randomUnit(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(dim);
  for (float& x : v) x = n(rng);
  normalize(v);
  return v;
}

// A unit vector at cosine about c from base.
std::vector<float> near(const std::vector<float>& base, double c, std::mt19937& rng) {
  const size_t dim = base.size();
  std::vector<float> noise = randomUnit(rng, dim);
  double d = 0;
  for (size_t i = 0; i < dim; ++i) d += double(noise[i]) * base[i];
  for (size_t i = 0; i < dim; ++i) noise[i] = static_cast<float>(noise[i] - d * base[i]);
  normalize(noise);
  const double s = std::sqrt(1 - c * c);
  std::vector<float> out(dim);
  for (size_t i = 0; i < dim; ++i) out[i] = static_cast<float>(c * base[i] + s * noise[i]);
  normalize(out);
  return out;
}

// (1,0,0,0,...) against (18,16,6,3,0,...) is exactly 0.72 in float64.
std::vector<float> axis(size_t dim) {
  std::vector<float> v(dim, 0);
  v[0] = 1;
  return v;
}
std::vector<float> atThreshold(size_t dim) {
  std::vector<float> v(dim, 0);
  v[0] = 18, v[1] = 16, v[2] = 6, v[3] = 3;
  return v;
}

struct data {
  std::vector<std::vector<float>> store;
  std::vector<std::vector<float>> album;
};

// Runs the same resolve through the index (prepared in blocks of the given size, its block
// scores in bfloat16 where the processor allows, or in float32) and the plain scan, moving
// and adding centroids as the resolver does, and compares each step. With stored, the index
// takes the store as the resolve reads it: encoded rows, all at once.
void compare(const data& d, size_t block, bool half, bool stored = false) {
  centroidIndex index(half);
  plainScan plain;
  int64_t next = 1;
  std::vector<int64_t> ids;
  std::vector<std::string> blobs;
  for (const auto& c : d.store) {
    if (stored) {
      ids.push_back(next);
      blobs.push_back(encodeCentroid(c));
    } else {
      index.add(next, c);
    }
    plain.add(next, c);
    ++next;
  }
  if (stored) index.addStored(ids, blobs, d.album.size());
  int matched = 0;
  for (size_t start = 0; start < d.album.size(); start += block) {
    const size_t end = std::min(d.album.size(), start + block);
    std::vector<const std::vector<float>*> qs;
    for (size_t i = start; i < end; ++i) qs.push_back(&d.album[i]);
    index.prepare(qs);
    for (size_t i = start; i < end; ++i) {
      const auto& q = d.album[i];
      nearestMatch want = plain.best(q);
      nearestMatch got = index.nearest(i - start);
      ASSERT_EQ(got.matched, want.matched) << "local person " << i << " block " << block;
      if (want.matched) {
        ++matched;
        ASSERT_EQ(got.row, want.row) << "local person " << i << " block " << block;
        ASSERT_EQ(std::memcmp(&got.cosine, &want.cosine, sizeof(double)), 0)
            << "local person " << i << ": " << got.cosine << " vs " << want.cosine;
        std::vector<float> moved = averageCentroids(plain.rows[want.row].c, q);
        index.update(want.row, moved);
        plain.rows[want.row].c = moved;
        plain.rows[want.row].norm = squaredNorm(moved);
      } else {
        index.add(next, q);
        plain.add(next, q);
        ++next;
      }
    }
  }
  EXPECT_GT(matched, 0);
}

TEST(NearestTest, MatchesThePlainScanOnSeededData) {
  for (unsigned seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    data d;
    const size_t dim = 512;
    for (int i = 0; i < 300; ++i) d.store.push_back(randomUnit(rng, dim));
    // Exact ties: duplicated store rows, and a local person equal to a stored one.
    for (int i = 0; i < 20; ++i) d.store.push_back(d.store[i * 3]);
    d.store.push_back(atThreshold(dim));
    for (int i = 0; i < 450; ++i) {
      switch (i % 9) {
        case 0: d.album.push_back(near(d.store[i % 60], 0.85, rng)); break;
        case 1: d.album.push_back(d.store[(i / 9) % 60]); break;  // ties with its duplicate
        case 2: d.album.push_back(near(d.store[i % 300], 0.72, rng)); break;
        case 3: d.album.push_back(near(d.store[i % 300], 0.72 + (i % 2 ? 3e-5 : -3e-5), rng)); break;
        case 4: d.album.push_back(axis(dim)); break;  // exactly 0.72 from the stored (18,16,6,3) row
        case 5: d.album.push_back(near(d.album.back(), 0.9, rng)); break;  // near a person made just before
        case 6: d.album.push_back(near(d.store[i % 50], 0.62, rng)); break;
        default: d.album.push_back(randomUnit(rng, dim)); break;
      }
    }
    for (size_t block : {1, 7, 128}) {
      for (bool half : {true, false}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " block " << block << " bfloat16 " << half);
        compare(d, block, half);
      }
    }
  }
}

// A store large enough to be decoded on several threads, with rows of another length and
// rows that never score (zero, not finite), loads as the same rows added one at a time.
TEST(NearestTest, StoredRowsLoadAsRowsAddedOneAtATime) {
  std::mt19937 rng(3);
  data d;
  for (int i = 0; i < 900; ++i) {
    if (i % 97 == 5) {
      d.store.push_back(randomUnit(rng, 128));
    } else if (i == 300) {
      d.store.push_back(std::vector<float>(512, 0));
    } else if (i == 301) {
      d.store.push_back(std::vector<float>(512, std::numeric_limits<float>::quiet_NaN()));
    } else {
      d.store.push_back(randomUnit(rng, 512));
    }
  }
  d.store.push_back(atThreshold(512));
  for (int i = 0; i < 300; ++i) {
    switch (i % 4) {
      case 0: d.album.push_back(near(d.store[(i * 7) % 900], 0.85, rng)); break;
      case 1: d.album.push_back(axis(512)); break;
      case 2: d.album.push_back(d.store[5]); break;  // a 128-length row
      default: d.album.push_back(randomUnit(rng, 512)); break;
    }
  }
  for (bool half : {true, false}) {
    SCOPED_TRACE(testing::Message() << "bfloat16 " << half);
    compare(d, 128, half, true);
  }
}

TEST(NearestTest, ExactThresholdTiesAndOtherLengths) {
  std::mt19937 rng(7);
  data d;
  d.store = {atThreshold(4), atThreshold(4), std::vector<float>(4, 0), randomUnit(rng, 128),
             atThreshold(128), std::vector<float>(512, 0)};
  d.store.push_back({18, 16, 6, std::nextafter(3.0f, 4.0f)});  // just below 0.72
  std::vector<float> nan(4, 0);
  nan[1] = std::numeric_limits<float>::quiet_NaN();
  d.store.push_back(nan);
  d.album = {axis(4), axis(128), axis(512), std::vector<float>(4, 0), nan, d.store[3], axis(4),
             {1, 0, 0}, near(d.store[3], 0.7200001, rng), axis(128)};
  for (size_t block : {1, 3, 16}) {
    for (bool half : {true, false}) {
      SCOPED_TRACE(testing::Message() << "block " << block << " bfloat16 " << half);
      compare(d, block, half);
    }
  }
}

// The report's possible-merge pairs: the band's pairs found through pairsMaybeInBand and the
// exact cosine are those of the scan over every pair, in the same order.
TEST(NearestTest, BandPairsMatchTheScanOverEveryPair) {
  std::mt19937 rng(11);
  std::vector<std::vector<float>> vecs;
  for (int i = 0; i < 120; ++i) vecs.push_back(randomUnit(rng, 512));
  for (int i = 0; i < 120; ++i) vecs.push_back(near(vecs[i], 0.55 + 0.01 * (i % 20), rng));
  vecs.push_back(axis(512));
  vecs.push_back(atThreshold(512));  // exactly 0.72 with the axis: outside the band
  std::vector<float> at62(512, 0);
  at62[0] = 0.62f;
  at62[1] = std::sqrt(1 - 0.62f * 0.62f);
  vecs.push_back(at62);
  vecs.push_back(std::vector<float>(512, 0));
  vecs.push_back(axis(128));
  vecs.push_back(atThreshold(128));
  vecs.push_back(vecs[5]);
  std::vector<std::span<const float>> spans(vecs.begin(), vecs.end());
  std::vector<double> norms;
  for (const auto& v : vecs) norms.push_back(squaredNorm(v));
  auto inBand = [&](size_t i, size_t j) {
    double c = cosineWithNorms(vecs[i], norms[i], vecs[j], norms[j]);
    return c >= kPossibleMergeFloor && c < kLinkThreshold;
  };
  std::vector<std::pair<size_t, size_t>> want, got;
  for (size_t i = 0; i < vecs.size(); ++i) {
    for (size_t j = i + 1; j < vecs.size(); ++j) {
      if (inBand(i, j)) want.emplace_back(i, j);
    }
  }
  for (auto [i, j] : pairsMaybeInBand(spans, kPossibleMergeFloor, kLinkThreshold)) {
    if (inBand(i, j)) got.emplace_back(i, j);
  }
  EXPECT_GT(want.size(), 20u);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tolvo::globalfaces
