// The vector functions of the face package: cosine and distance, the gates, centroids, the
// token choice and the token index.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "face/internal.h"

namespace tolvo::face {
namespace {

// Different lengths under the L2 gate: farther than any threshold.
constexpr double kUnequalLengthDistance = 1e9;

// The Euclidean distance, summed in double; nullopt for unequal lengths.
std::optional<double> l2Distance(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::nullopt;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Both values are widened before the subtraction, so the difference is not rounded to float
    // first.
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  return std::sqrt(sum);
}

}  // namespace

double squaredNorm(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return sum;
}

// The cosine of the angle, so length does not matter: (3,4) and (4,3) give 24 / (5 * 5) = 0.96.
// Unequal lengths, empty input and zero vectors give -1, the lowest possible cosine, and so lose
// against real matches.
double cosineSimilarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return -1;
  double dot = 0;
  double na = 0;
  double nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na <= 0 || nb <= 0) return -1;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Says whether a goes before b in descending order, with NaN last. nullopt means a tie, two NaNs
// included, and leaves the decision to the caller's next criterion.
std::optional<bool> higherFirst(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na && nb) return std::nullopt;
  if (na) return false;
  if (nb) return true;
  if (a != b) return a > b;
  return std::nullopt;
}

// Orders NaN below every number and two NaNs as equal. A plain < would be false both ways for NaN
// and break the ordering a sort needs.
bool lowerThan(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a < b;
}

double euclideanDistance(std::span<const float> a, std::span<const float> b) {
  return l2Distance(a, b).value_or(kUnequalLengthDistance);
}

// The cosine gate includes its threshold, the distance gate excludes it. Any metric text other
// than "cosine" selects the distance.
bool clustersMatch(std::string_view metric, std::span<const float> a, std::span<const float> b, double threshold) {
  if (metric == "cosine") return cosineSimilarity(a, b) >= threshold;
  return l2Distance(a, b).value_or(kUnequalLengthDistance) < threshold;
}

double clusterAssignScore(std::string_view metric, std::span<const float> emb, std::span<const float> centroid) {
  if (metric == "cosine") return cosineSimilarity(emb, centroid);
  auto d = l2Distance(emb, centroid);
  // Negated so that higher is better under both metrics: distance 1.0 scores -1.0 and beats
  // distance 2.5 at -2.5.
  return d ? -*d : -kUnequalLengthDistance;
}

void normalizeInPlace(std::vector<float>& v) {
  const double n2 = squaredNorm(v);
  // A squared norm of 1e-20 is a length of 1e-10; such a vector is left as it is, since dividing
  // by so small a length would only magnify noise.
  if (n2 <= 1e-20) return;
  const double inv = 1 / std::sqrt(n2);
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) * inv);
}

// The mean scaled to unit length: (1,0) and (0,1) average to (0.5,0.5) and end near (0.707,0.707).
// The first vector sets the length; longer ones are cut and shorter ones add only to the leading
// dimensions.
std::vector<float> computeCentroid(const std::vector<std::vector<float>>& vectors) {
  if (vectors.empty()) return {};
  std::vector<float> sum(vectors.front().size(), 0.0f);
  for (const auto& v : vectors) {
    const size_t n = std::min(sum.size(), v.size());
    for (size_t i = 0; i < n; ++i) sum[i] += v[i];
  }
  const double inv = 1.0 / static_cast<double>(vectors.size());
  for (float& x : sum) x = static_cast<float>(static_cast<double>(x) * inv);
  normalizeInPlace(sum);
  return sum;
}

// The first non-empty vector fixes the length, and vectors of other lengths are left out. The
// pointers must not be null.
std::vector<float> centroidOfFirstLength(const std::vector<const std::vector<float>*>& vectors) {
  const std::vector<float>* first = nullptr;
  for (const auto* v : vectors)
    if (!v->empty()) {
      first = v;
      break;
    }
  if (!first) return {};
  std::vector<std::vector<float>> same;
  for (const auto* v : vectors)
    if (v->size() == first->size()) same.push_back(*v);
  return computeCentroid(same);
}

std::vector<float> centroidEmbedding(const std::vector<FaceRecord>& members) {
  std::vector<std::vector<float>> usable;
  for (const FaceRecord& m : members) {
    // Members with a near-zero vector are skipped so they do not dilute the mean; if none remains
    // the centroid is empty.
    if (!m.Embedding.empty() && squaredNorm(m.Embedding) >= kMinEmbeddingNorm2) usable.push_back(m.Embedding);
  }
  return computeCentroid(usable);
}

// Adds one vector to a mean of n without revisiting the members: with n = 3, a value of 1.0 and a
// new 0.2 give (3 * 1.0 + 0.2) / 4 = 0.8 before scaling. A length mismatch or n below 1 starts
// over from emb.
std::vector<float> updatedCentroid(std::span<const float> centroid, int64_t n, std::span<const float> emb) {
  std::vector<float> out;
  if (centroid.size() != emb.size() || n <= 0) {
    out.assign(emb.begin(), emb.end());
  } else {
    const auto fn = static_cast<float>(n);
    const auto fn1 = static_cast<float>(n + 1);
    out.resize(emb.size());
    for (size_t i = 0; i < emb.size(); ++i) out[i] = (fn * centroid[i] + emb[i]) / fn1;
  }
  normalizeInPlace(out);
  return out;
}

std::string Token::text() const { return fmt::format("{}{}", negative ? "n" : "p", dim); }

// Picks the kClusterTokens dimensions of largest magnitude in one pass. With room for two, (0.1,
// -0.9, 0.5) first keeps dimensions 0 and 1, then 0.5 displaces 0.1, which gives n1 and p2.
std::vector<Token> embeddingTokenKeys(std::span<const float> v) {
  struct dimScore {
    size_t idx;
    double abs;
    bool pos;
  };
  std::vector<dimScore> kept;
  kept.reserve(kClusterTokens);
  size_t smallest = 0;  // the first kept entry of the smallest magnitude, once kept is full
  auto findSmallest = [&] {
    smallest = 0;
    for (size_t k = 1; k < kept.size(); ++k) {
      if (kept[k].abs < kept[smallest].abs) smallest = k;
    }
  };
  for (size_t i = 0; i < v.size(); ++i) {
    const dimScore d{i, std::fabs(static_cast<double>(v[i])), v[i] >= 0};
    if (kept.size() < kClusterTokens) {
      kept.push_back(d);
      if (kept.size() == kClusterTokens) findSmallest();
      continue;
    }
    // Strictly greater, so a later dimension of equal magnitude does not displace a kept one.
    if (d.abs > kept[smallest].abs) {
      kept[smallest] = d;
      findSmallest();
    }
  }
  // Replacements leave kept out of order; sorting by magnitude and then index makes the token
  // order repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const dimScore& a, const dimScore& b) {
    if (a.abs != b.abs) return a.abs > b.abs;
    return a.idx < b.idx;
  });
  std::vector<Token> out;
  out.reserve(kept.size());
  for (const dimScore& d : kept) out.push_back({static_cast<int64_t>(d.idx), !d.pos});
  return out;
}

std::vector<std::string> embeddingTokens(std::span<const float> v) {
  std::vector<std::string> out;
  for (const Token& t : embeddingTokenKeys(v)) out.push_back(t.text());
  return out;
}

const std::vector<int32_t>& TokenIndex::clustersOf(const Token& t) const {
  // A shared empty list, so that a reference can be returned for a slot that was never filed.
  static const std::vector<int32_t> kNone;
  const size_t s = slot(t);
  return s < lists_.size() ? lists_[s] : kNone;
}

void TokenIndex::file(const Token& t, int32_t position) {
  const size_t s = slot(t);
  // The resize may move the lists, so the reference below is taken only afterwards.
  if (s >= lists_.size()) lists_.resize(s + 1);
  auto& list = lists_[s];
  // Only the last entry is compared, which prevents duplicates as long as one cluster's tokens are
  // filed together.
  if (list.empty() || list.back() != position) list.push_back(position);
}

void addClusterTokens(TokenIndex& index, int32_t position, std::span<const float> centroid) {
  for (const Token& t : embeddingTokenKeys(centroid)) index.file(t, position);
}

}  // namespace tolvo::face
