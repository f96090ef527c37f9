/*
 * Builds a report on how the stored faces fell into clusters and renders it as text, JSON or an
 * HTML page. BuildClusterReport reads the clusters under the database's shared lock, makes a row
 * for each, adds rows for usable faces without a cluster, and then attaches pairs of clusters that
 * look alike but stayed apart. The pair search may first rule pairs out with float32 scores, but
 * the double computation decides each pair that is reported. Orphan rows carry the negated face id
 * as their cluster id, which the pair search and the renderers rely on. Rendering works on the
 * finished report and needs no database; the HTML page also reads the face crops from disk.
 */
#include "face/clusterreport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/dotblock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "face/facedb.h"
#include "face/internal.h"
#include "face/paths.h"

namespace tolvo::face {
namespace {

// Both caps are applied after sorting, so the best-ranked entries are the ones that stay.
constexpr size_t kMaxCandidates = 5;
constexpr size_t kMaxTopPairs = 5;
// A pair needs a best cosine of at least 0.70 and three cosines of at least 0.55. The HTML note
// spells these figures out, and names such as PairsAbove055 and above055 carry them too, so a
// change here has to be made there as well.
constexpr double kBestCrossMin = 0.70;
constexpr double kPairEvidence = 0.55;
// Counted for the report only; no gate depends on it.
constexpr double kPairStrong = 0.60;
constexpr int kMinEvidencePairs = 3;

// Cosine divides by the norm, so a vector of almost no length says nothing about likeness. A norm
// that is NaN fails the comparison and counts as unusable too.
bool usable(const std::vector<float>& e) { return !e.empty() && squaredNorm(e) >= kMinEmbeddingNorm2; }

// A member with a usable embedding and its squared norm, taken once per cluster: the pair
// test scores every face of one cluster against every face of every other, so only the dot
// products are worth doing per pair.
struct scoredFace {
  // Points into the cluster's members, so that vector must neither change nor go away while the
  // scan runs.
  const FaceRecord* face;
  double norm2;
};

// Keeps the members' order, which decides which pair is met first among equal scores later on.
std::vector<scoredFace> usableFaces(const clusterReportCluster& c) {
  std::vector<scoredFace> out;
  for (const FaceRecord& m : c.members)
    if (usable(m.Embedding)) out.push_back({&m, squaredNorm(m.Embedding)});
  return out;
}

// Makes one row by scoring the usable members against the representative and sorting them by
// likeness. It serves clusters and orphans alike; an orphan comes in as a list of one face with a
// negative cluster id.
ClusterReportRow buildClusterReportRow(int64_t clusterID, int64_t repID, std::string repThumb, std::string uniqueRel,
                                       const std::vector<FaceRecord>& members) {
  ClusterReportRow row;
  row.ClusterID = clusterID;
  row.UniqueThumbRel = std::move(uniqueRel);
  const std::vector<float>* repEmb = nullptr;
  // The representative's embedding is taken from the member list, as the caller passes only its id
  // and thumb.
  for (const FaceRecord& m : members)
    if (m.ID == repID) {
      repEmb = &m.Embedding;
      break;
    }
  // When the representative is not among the members, the first member stands in for it. Its id is
  // taken over too, so that the IsRepresentative mark below goes to the face the scores were
  // measured against.
  if (!repEmb && !members.empty()) {
    repID = members.front().ID;
    repThumb = members.front().FaceThumbFilename;
    repEmb = &members.front().Embedding;
  }
  row.RepresentativeThumb = repThumb;
  // Gives rep something to refer to when there are no members; it is static so that the reference
  // outlives the expression.
  static const std::vector<float> kNone;
  const std::vector<float>& rep = repEmb ? *repEmb : kNone;
  for (const FaceRecord& m : members) {
    // Unusable faces get no entry, so MemberCount can be lower than the number of members passed
    // in.
    if (!usable(m.Embedding)) continue;
    ClusterReportMember cm;
    cm.FaceID = m.ID;
    cm.ThumbFilename = m.FaceThumbFilename;
    cm.SourceFilename = m.SourceFilename;
    cm.CosineSimilarity = cosineSimilarity(m.Embedding, rep);
    cm.L2Distance = euclideanDistance(m.Embedding, rep);
    cm.IsRepresentative = m.ID == repID;
    row.Members.push_back(std::move(cm));
  }
  // higherFirst gives an answer when the cosines settle the order; otherwise the thumb name does,
  // which keeps the report the same from run to run.
  std::stable_sort(row.Members.begin(), row.Members.end(), [](const ClusterReportMember& a, const ClusterReportMember& b) {
    if (auto o = higherFirst(a.CosineSimilarity, b.CosineSimilarity)) return *o;
    return a.ThumbFilename < b.ThumbFilename;
  });
  row.MemberCount = static_cast<int>(row.Members.size());
  return row;
}

// The lowest cosine of any usable face of both clusters to their merged centroid, from 1.
// The centroid takes the first usable embedding's length; faces of another length are left
// out of the mean (and, at cosine -1, decide the result).
double mergedCentroidWorstCosine(const clusterReportCluster& a, const clusterReportCluster& b) {
  // Pointers, so that no embedding is copied; they refer to members of a and b, which outlive this
  // call.
  std::vector<const std::vector<float>*> embs;
  for (const auto* c : {&a, &b})
    for (const FaceRecord& m : c->members)
      if (usable(m.Embedding)) embs.push_back(&m.Embedding);
  // Nothing to average: 1 is the best possible cosine, so two clusters without usable faces do not
  // look badly matched.
  if (embs.empty()) return 1;
  const std::vector<float> centroid = centroidOfFirstLength(embs);
  double worst = 1;
  // One outlying face is enough to pull the result down: cosines of 0.9, 0.8 and 0.4 to the
  // centroid give 0.4.
  for (const auto* e : embs) worst = std::min(worst, cosineSimilarity(*e, centroid));
  return worst;
}

// Whether the two clusters look alike but stayed apart; the candidate seen from a, and the
// one seen from b. fa and fb are usableFaces of a and b. The figures come first; the pair
// list is only made for a pair that qualifies.
std::optional<std::pair<ClusterReportRejectedCandidate, ClusterReportRejectedCandidate>> rejectedClusterCandidatePair(
    const clusterReportCluster& a, const std::vector<scoredFace>& fa, const clusterReportCluster& b,
    const std::vector<scoredFace>& fb, double centroidThreshold, std::vector<double>& cosines) {
  if (a.members.empty() || b.members.empty()) return std::nullopt;
  // Stays at -1 when either side has no usable face, which then fails the 0.70 gate.
  double best = -1;
  const FaceRecord* bestA = nullptr;
  const FaceRecord* bestB = nullptr;
  int above055 = 0, above060 = 0;
  // The buffer belongs to the caller and is used again for the next pair, which saves an
  // allocation per pair.
  cosines.clear();
  for (const scoredFace& x : fa) {
    for (const scoredFace& y : fb) {
      const double cos = cosineFromNorms(x.face->Embedding, x.norm2, y.face->Embedding, y.norm2);
      // Stored row by row, fa outside and fb inside; the second pass below reads the scores back
      // in the same order.
      cosines.push_back(cos);
      // Strictly greater, so the first of several equal pairs is the one shown as best.
      if (cos > best) {
        best = cos;
        bestA = x.face;
        bestB = y.face;
      }
      if (cos >= kPairEvidence) ++above055;
      if (cos >= kPairStrong) ++above060;
    }
  }
  // The cheap gates come first. Cosines 0.72, 0.58, 0.56 and 0.40 pass with three at 0.55 or
  // above; 0.72, 0.71 and 0.50 fail with only two, however high the best is.
  if (!(best >= kBestCrossMin) || above055 < kMinEvidencePairs) return std::nullopt;
  const double worst = mergedCentroidWorstCosine(a, b);
  // Only a pair whose merged centroid misses the threshold is listed. With a threshold of 0.5, a
  // worst cosine of 0.45 is reported and one of 0.5 is not.
  if (!(worst < centroidThreshold)) return std::nullopt;

  // Sets of face ids, so a face that has several pairs of 0.55 or above counts once towards
  // coverage.
  std::set<int64_t> coveredA, coveredB;
  std::vector<ClusterReportRejectedPair> pairs;
  pairs.reserve(cosines.size());
  size_t k = 0;
  for (const scoredFace& x : fa)
    for (const scoredFace& y : fb) {
      // Takes the stored score instead of computing it again; this holds as long as both loops
      // nest as they did when the scores were stored.
      const double cos = cosines[k++];
      if (cos >= kPairEvidence) {
        coveredA.insert(x.face->ID);
        coveredB.insert(y.face->ID);
      }
      pairs.push_back({x.face->FaceThumbFilename, y.face->FaceThumbFilename, cos});
    }
  // The two thumb names settle equal cosines, so the five pairs kept do not depend on the order of
  // the scan.
  std::stable_sort(pairs.begin(), pairs.end(), [](const ClusterReportRejectedPair& x, const ClusterReportRejectedPair& y) {
    if (auto o = higherFirst(x.Cosine, y.Cosine)) return *o;
    if (x.SourceThumb != y.SourceThumb) return x.SourceThumb < y.SourceThumb;
    return x.CandidateThumb < y.CandidateThumb;
  });
  if (pairs.size() > kMaxTopPairs) pairs.resize(kMaxTopPairs);

  // Sizes count all members, including those without a usable embedding, so full coverage may stay
  // out of reach for a small cluster.
  const int sizeA = static_cast<int>(a.members.size());
  const int sizeB = static_cast<int>(b.members.size());
  // On equal sizes a counts as the smaller one, and its coverage is given.
  const bool bSmaller = sizeB < sizeA;
  ClusterReportRejectedCandidate fromA;
  fromA.SourceClusterID = a.id;
  fromA.CandidateClusterID = b.id;
  fromA.SourceClusterSize = sizeA;
  fromA.CandidateClusterSize = sizeB;
  fromA.BestCrossCosine = best;
  fromA.CentroidCosine = worst;
  fromA.CentroidThreshold = centroidThreshold;
  fromA.PairsAbove055 = above055;
  fromA.PairsAbove060 = above060;
  fromA.SmallClusterCoverage = static_cast<int>(bSmaller ? coveredB.size() : coveredA.size());
  fromA.SmallClusterSize = bSmaller ? sizeB : sizeA;
  fromA.BestSourceThumb = bestA ? bestA->FaceThumbFilename : "";
  fromA.BestCandidateThumb = bestB ? bestB->FaceThumbFilename : "";
  fromA.TopPairs = pairs;
  // A fixed text, because a pair gets this far only after its centroid cosine fell below the
  // threshold.
  fromA.FinalReason = "centroid failed";

  // The view from b is a copy with each source and candidate field exchanged. The scores, counts
  // and coverage are the same from both sides and stay as they are.
  ClusterReportRejectedCandidate fromB = fromA;
  std::swap(fromB.SourceClusterID, fromB.CandidateClusterID);
  std::swap(fromB.SourceClusterSize, fromB.CandidateClusterSize);
  std::swap(fromB.BestSourceThumb, fromB.BestCandidateThumb);
  for (auto& p : fromB.TopPairs) std::swap(p.SourceThumb, p.CandidateThumb);
  return std::make_pair(std::move(fromA), std::move(fromB));
}

// A look-alike pair as seen from its earlier and from its later cluster.
using foundPair = std::pair<ClusterReportRejectedCandidate, ClusterReportRejectedCandidate>;

// Work (faces x faces x values) below which the screen runs on this thread alone.
constexpr size_t kThreadedWork = size_t(1) << 24;
// Each thread holds its own score block, so this also limits the memory the screen takes.
constexpr size_t kMaxThreads = 16;
// Faces of the earlier cluster and of the later ones scored at a time: the block of scores
// stays in the core's cache until it is read.
constexpr size_t kQueryBlock = 64;
// With 64 query rows a block holds 64 x 1024 floats, which is 256 KiB.
constexpr size_t kRowChunk = 1024;

// Every pair (i, j), i < j, in double: found[i] gets the pairs that qualify, in order of j.
void scanPairsPlain(const std::vector<clusterReportCluster>& clusters, const std::vector<std::vector<scoredFace>>& faces,
                    double centroidThreshold, std::vector<std::vector<foundPair>>& found) {
  // One buffer for the whole scan; rejectedClusterCandidatePair clears it at each use.
  std::vector<double> cosines;
  for (size_t i = 0; i < clusters.size(); ++i)
    for (size_t j = i + 1; j < clusters.size(); ++j)
      if (auto f = rejectedClusterCandidatePair(clusters[i], faces[i], clusters[j], faces[j], centroidThreshold, cosines))
        found[i].push_back(std::move(*f));
}

// The same pairs, found by scoring unit float32 copies of every face against those of every
// later cluster in blocks. A score lies within base::UnitDotBound of the double cosine, so a
// pair whose best score stays below 0.70 by more than the bound, or with fewer than three
// scores within the bound of 0.55 or above, cannot qualify; every other pair goes through
// rejectedClusterCandidatePair, which decides it (and all its figures) in double as the plain
// scan does. Faces of the most common length and finite values only: a cluster with a face
// of another length or with an infinite value (whose cosines are -1 or NaN) has all its pairs
// done in double.
// The earlier clusters are shared out over a few threads, each writing only its own
// clusters' found lists; they read the clusters and faces and nothing else.
void scanPairsScreened(const std::vector<clusterReportCluster>& clusters,
                       const std::vector<std::vector<scoredFace>>& faces, double centroidThreshold,
                       std::vector<std::vector<foundPair>>& found) {
  const size_t n = clusters.size();
  // The length most faces have (the shorter of equal counts).
  std::map<size_t, size_t> lengths;
  // Counts faces, not clusters, so one large cluster can settle the length on its own.
  for (const auto& fs : faces)
    for (const scoredFace& f : fs) ++lengths[f.face->Embedding.size()];
  size_t dim = 0;
  // The map runs from short to long and only a higher count replaces the choice, which is how the
  // shorter length wins a tie.
  for (size_t most = 0; const auto& [len, count] : lengths)
    if (count > most) {
      most = count;
      dim = len;
    }
  std::vector<char> screened(n, 0);
  std::vector<size_t> start(n + 1, 0);  // each screened cluster's first face among the copies
  size_t rows = 0;
  for (size_t i = 0; i < n; ++i) {
    // Set for a cluster that is not screened as well, so start[i + 1] marks where the later
    // clusters' copies begin. Clusters of 2, 3 and 4 faces with the middle one left out give
    // starts 0, 2, 2 and an end of 6.
    start[i] = rows;
    // A cluster without usable faces passes as well and adds no rows. An infinite value shows up
    // in the squared norm, so the values need no check of their own.
    screened[i] = std::all_of(faces[i].begin(), faces[i].end(), [&](const scoredFace& f) {
      return f.face->Embedding.size() == dim && std::isfinite(f.norm2);
    });
    if (screened[i]) rows += faces[i].size();
  }
  start[n] = rows;
  std::vector<float> units(rows * dim);
  std::vector<uint32_t> owner(rows);  // the cluster of each copy
  for (size_t i = 0; i < n; ++i) {
    if (!screened[i]) continue;
    for (size_t k = 0; k < faces[i].size(); ++k) {
      base::UnitCopy(faces[i][k].face->Embedding, faces[i][k].norm2, units.data() + (start[i] + k) * dim);
      // Lets the scoring loop go from a copy straight to its cluster without searching start.
      owner[start[i] + k] = static_cast<uint32_t>(i);
    }
  }
  // Both floors are lowered by the largest error a float32 score can have. With a bound of 0.001,
  // say, a score of 0.6995 is still kept for the double check, since its true cosine might be
  // 0.70.
  const double bound = base::UnitDotBound(dim);
  const double bestFloor = kBestCrossMin - bound;
  const double evidenceFloor = kPairEvidence - bound;

  // Scratch space of one thread, made once and used for all the clusters that thread takes, so the
  // threads share no buffer.
  struct worker {
    std::vector<float> best;     // per later cluster, the highest score
    std::vector<int> evidence;   // per later cluster, the scores from evidenceFloor on
    std::vector<float> scores;   // kQueryBlock x kRowChunk
    std::vector<double> cosines; // rejectedClusterCandidatePair's
  };
  // Handles cluster i against all later ones. A pair belongs to its earlier cluster alone, so it
  // is found once and no two threads append to the same list.
  auto one = [&](size_t i, worker& w) {
    if (faces[i].empty()) return;
    // Called with rising j in both branches below, which gives found[i] the same order as the
    // plain scan.
    auto decide = [&](size_t j) {
      if (auto f = rejectedClusterCandidatePair(clusters[i], faces[i], clusters[j], faces[j], centroidThreshold, w.cosines))
        found[i].push_back(std::move(*f));
    };
    // Cluster i has no copies to score with, so its pairs skip the screen and go straight to the
    // double computation.
    if (!screened[i]) {
      for (size_t j = i + 1; j < n; ++j)
        if (!faces[j].empty()) decide(j);
      return;
    }
    // Only entries after i are reset, as the earlier ones are not read in this round. The negative
    // infinity lets a cluster without any scores fail the floor.
    std::fill(w.best.begin() + i + 1, w.best.end(), -std::numeric_limits<float>::infinity());
    std::fill(w.evidence.begin() + i + 1, w.evidence.end(), 0);
    const size_t nq = faces[i].size();
    for (size_t q0 = 0; q0 < nq; q0 += kQueryBlock) {
      // The last block may be short: 150 faces are taken as 64, 64 and 22.
      const size_t qn = std::min(kQueryBlock, nq - q0);
      const float* qs = units.data() + (start[i] + q0) * dim;
      // Starting at the next cluster's first copy leaves out cluster i itself and everything
      // before it.
      for (size_t c0 = start[i + 1]; c0 < rows; c0 += kRowChunk) {
        const size_t cn = std::min(kRowChunk, rows - c0);
        // The lines of the score block are always kRowChunk apart, even when fewer than that many
        // copies remain; the line pointer below counts on it.
        base::DotBlock(qs, qn, units.data() + c0 * dim, cn, dim, w.scores.data(), kRowChunk);
        for (size_t q = 0; q < qn; ++q) {
          const float* line = w.scores.data() + q * kRowChunk;
          for (size_t r = 0; r < cn; ++r) {
            // A chunk may run across several clusters, so the owner is looked up for each score.
            const uint32_t j = owner[c0 + r];
            w.best[j] = std::max(w.best[j], line[r]);
            // Adds 1 or 0. Because the floor is lowered, the count can come out too high but not
            // too low, so no qualifying pair is lost.
            w.evidence[j] += static_cast<double>(line[r]) >= evidenceFloor;
          }
        }
      }
    }
    for (size_t j = i + 1; j < n; ++j) {
      if (faces[j].empty()) continue;
      // Screened pairs are dropped here when either figure falls short. A later cluster that is
      // not screened has no scores, so it is always passed on to the double computation.
      if (screened[j] && !(static_cast<double>(w.best[j]) >= bestFloor && w.evidence[j] >= kMinEvidencePairs)) continue;
      decide(j);
    }
  };

  // Half of rows squared, since each pair is scored once. For example, 256 copies of 512 values
  // give 32768 x 512 = 2^24, which is just enough for threads.
  const size_t work = rows * rows / 2 * std::max<size_t>(dim, 1);
  // hardware_concurrency may return 0, which the clamp raises to 1. The upper limit must not be
  // below 1 either; it is not, as the caller returns early for fewer than two clusters.
  const size_t threads =
      work < kThreadedWork ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::min(kMaxThreads, n));
  // Clusters are handed out one at a time instead of in fixed shares, because early ones have more
  // later clusters to meet and take longer.
  std::atomic<size_t> next{0};
  std::mutex failedMu;
  std::exception_ptr failed;
  // Runs on the pool's threads and on this one. An exception leaving a std::thread would end the
  // process, so it is caught here and carried back to the caller.
  auto run = [&] {
    try {
      // Made inside the try block, so that running out of memory here is also passed on.
      worker w{std::vector<float>(n), std::vector<int>(n), std::vector<float>(kQueryBlock * kRowChunk), {}};
      for (size_t i; (i = next.fetch_add(1)) < n;) one(i, w);
    } catch (...) {
      // Makes the other threads stop once they finish the cluster in hand. Only the first
      // exception is kept.
      next = n;
      std::lock_guard lock(failedMu);
      if (!failed) failed = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread does its share as well; with threads at 1 the pool
  // stays empty.
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the threads started share the clusters
    }
  }
  run();
  // The threads use this function's locals by reference, so they must all have ended before it
  // returns or throws.
  for (auto& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace

// Finds the look-alike pairs and files each under both of its clusters' rows, then ranks and cuts
// each row's list. The plain and the screened scan fill the same lists, so the rest does not
// depend on which one ran.
void attachRejectedSimilarClusters(std::vector<ClusterReportRow>& rows, const std::vector<clusterReportCluster>& clusters,
                                   double centroidThreshold, clusterPairScan scan) {
  if (clusters.size() < 2) return;
  std::map<int64_t, size_t> byID;
  // Orphan rows have negative ids and stay out, so they never receive candidates.
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].ClusterID > 0) byID.emplace(rows[i].ClusterID, i);
  // Every cluster against every later one: the quadratic pass is what makes the report slow
  // on large albums.
  std::vector<std::vector<scoredFace>> faces;
  faces.reserve(clusters.size());
  for (const clusterReportCluster& c : clusters) faces.push_back(usableFaces(c));
  // One list per earlier cluster, sized before the scan: threads can then fill different lists
  // without a lock.
  std::vector<std::vector<foundPair>> found(clusters.size());
  if (scan == clusterPairScan::plain)
    scanPairsPlain(clusters, faces, centroidThreshold, found);
  else
    scanPairsScreened(clusters, faces, centroidThreshold, found);
  // Attached in the order of the pairs (i, j), as each row's ranking keeps equal ones.
  for (size_t i = 0; i < clusters.size(); ++i)
    for (foundPair& f : found[i]) {
      // A cluster without a row is passed over. Both views are moved out, so found is not to be
      // read after this loop.
      if (auto it = byID.find(f.first.SourceClusterID); it != byID.end())
        rows[it->second].PossibleMissedMerges.push_back(std::move(f.first));
      if (auto it = byID.find(f.second.SourceClusterID); it != byID.end())
        rows[it->second].PossibleMissedMerges.push_back(std::move(f.second));
    }
  for (ClusterReportRow& row : rows) {
    auto& c = row.PossibleMissedMerges;
    // The number of pairs counts before the best score: a candidate with 7 pairs and a best of
    // 0.71 comes ahead of one with 3 pairs and 0.90. The cluster id settles what is left.
    std::stable_sort(c.begin(), c.end(), [](const ClusterReportRejectedCandidate& x, const ClusterReportRejectedCandidate& y) {
      if (x.PairsAbove055 != y.PairsAbove055) return x.PairsAbove055 > y.PairsAbove055;
      if (auto o = higherFirst(x.BestCrossCosine, y.BestCrossCosine)) return *o;
      return x.CandidateClusterID < y.CandidateClusterID;
    });
    if (c.size() > kMaxCandidates) c.resize(kMaxCandidates);
  }
}

namespace {

// Builds a JSON array by calling one on each element. An empty list becomes null, not an empty
// array, so readers of the JSON have to accept both.
template <typename T, typename F>
base::OrderedJson listJSON(const std::vector<T>& v, F&& one) {
  if (v.empty()) return nullptr;
  base::OrderedJson out = base::OrderedJson::array();
  for (const T& x : v) out.push_back(one(x));
  return out;
}

}  // namespace

// Collects the report in three steps: the cluster heads, the members of each, and the faces
// without a cluster. A failure in the first two ends the build with an error.
base::Result<ClusterReport> FaceDB::BuildClusterReport() {
  // Held until the return. ReclusterAllWithProgress takes the same mutex exclusively, so the
  // counts, clusters and members here cannot straddle a re-cluster.
  std::shared_lock lock(mu_);
  ClusterReport rep;
  rep.ModelID = modelID_;
  rep.ClusterMetric = clusterMetric_;
  rep.PairThreshold = clusterThreshold_;
  rep.CentroidThreshold = clusterCentroidThreshold_;
  // A failing count is not an error; the figure just keeps its initial value.
  if (auto n = sql_->QueryValue<int64_t>("SELECT COUNT(*) FROM face_embeddings")) rep.FaceCount = *n;
  if (auto n = sql_->QueryValue<int64_t>("SELECT COUNT(*) FROM face_clusters")) rep.ClusterCount = *n;

  // The heads are gathered first, so the member lookups run after this query has ended and not
  // inside its row callback.
  struct Head {
    int64_t clusterID, repID;
    std::string repThumb;
  };
  std::vector<Head> heads;
  // The join leaves out clusters whose representative has no face row, so the report can have
  // fewer cluster rows than ClusterCount says.
  auto st = sql_->Query(
      "SELECT c.id, e.id, e.face_thumb_filename, e.embedding FROM face_clusters c "
      "JOIN face_embeddings e ON e.id = c.representative_face_id ORDER BY c.id",
      [&](const sqlite::Row& r) {
        if (r.IsNull(0) || r.IsNull(1) || r.IsNull(2) || r.IsNull(3)) return;
        // Without a usable representative there is nothing to measure the members against, so the
        // cluster gets no row and takes no part in the pair search.
        if (!usable(decodeEmbedding(r.BytesView(3)))) return;
        heads.push_back({r.Int64(0), r.Int64(1), r.Text(2)});
      });
  if (!st) return base::Fail(st.error());

  std::vector<clusterReportCluster> clusters;
  for (Head& h : heads) {
    // Carries just the ids and the thumb name for the lookup; the embedding stays empty.
    FaceRecord repFace;
    repFace.ID = h.repID;
    repFace.FaceThumbFilename = h.repThumb;
    repFace.ClusterID = h.clusterID;
    // The lock is already held here, and std::shared_mutex must not be locked again by the thread
    // that owns it.
    auto members = clusterMembersLocked(repFace);
    if (!members) return base::Fail(members.error());
    // The row copies what it needs from the members before the next line moves them into clusters.
    rep.Rows.push_back(buildClusterReportRow(h.clusterID, h.repID, h.repThumb, UniquePersonThumbRel(h.clusterID), *members));
    clusters.push_back({h.clusterID, std::move(*members)});
  }

  // Faces without a cluster: a failing query only drops these rows.
  std::vector<FaceRecord> orphans;
  auto os = sql_->Query(
      "SELECT id, face_thumb_filename, embedding FROM face_embeddings WHERE cluster_id IS NULL ORDER BY id",
      [&](const sqlite::Row& r) {
        if (r.IsNull(0) || r.IsNull(1) || r.IsNull(2)) return;
        FaceRecord f;
        f.ID = r.Int64(0);
        f.FaceThumbFilename = r.Text(1);
        f.Embedding = decodeEmbedding(r.BytesView(2));
        // The callback keeps usable faces only, so an orphan row has exactly one member, which is
        // its own representative.
        if (usable(f.Embedding)) orphans.push_back(std::move(f));
      });
  // The negated face id tells these rows from clusters: face 42 becomes row -42. They follow the
  // cluster rows, in order of face id.
  if (os)
    for (const FaceRecord& f : orphans)
      rep.Rows.push_back(buildClusterReportRow(-f.ID, f.ID, f.FaceThumbFilename, UniqueSingletonThumbRel(f.ID), {f}));

  // Must come after the rows are built, since it looks them up by id. Orphans are not in clusters,
  // so they are not compared with anything.
  attachRejectedSimilarClusters(rep.Rows, clusters, rep.CentroidThreshold);
  // DeviceID, Folder, LogText and HTMLPath are not filled in here; the renderers print whatever a
  // later step has put there.
  return rep;
}

// Lays the report out as plain text, rows in their stored order. It returns the text and does not
// store it in LogText.
std::string ClusterReport::formatText() const {
  std::string s;
  s += "=== Face cluster report ===\n";
  s += fmt::format("model id: {}\n", ModelID);
  s += fmt::format("cluster metric: {}\n", ClusterMetric);
  s += fmt::format("folder: {}\n", Folder);
  s += fmt::format("faces indexed: {}\n", FaceCount);
  s += fmt::format("clusters in DB: {}\n", ClusterCount);
  s += fmt::format("unique rows in report: {}\n\n", Rows.size());
  for (size_t i = 0; i < Rows.size(); ++i) {
    const ClusterReportRow& row = Rows[i];
    // Negating the id again brings back the face's own id, so row -42 reads "orphan face 42".
    const std::string label =
        row.ClusterID < 0 ? fmt::format("orphan face {}", -row.ClusterID) : fmt::format("cluster {}", row.ClusterID);
    s += fmt::format("--- {} ({} members) rep={} ---\n", label, row.MemberCount, row.RepresentativeThumb);
    for (size_t k = 0; k < row.Members.size(); ++k) {
      const ClusterReportMember& m = row.Members[k];
      // A representative in first place with cosine 1 and distance 0 prints as " 1. cos=1.0000
      // L2=0.0000", then its thumb name and the [rep] mark.
      s += fmt::format("  {:2d}. cos={:.4f} L2={:.4f} {}{}\n", k + 1, m.CosineSimilarity, m.L2Distance, m.ThumbFilename,
                       m.IsRepresentative ? " [rep]" : "");
    }
    if (!row.PossibleMissedMerges.empty()) {
      s += "  Possible missed merges:\n";
      // Only the candidate's side is named, as the source is the cluster this section is about.
      for (const auto& c : row.PossibleMissedMerges)
        s += fmt::format(
            "    cluster {} size={} best={:.4f} centroid={:.4f}<thr {:.4f} pairs055={} pairs060={} smallCoverage={}/{} "
            "reason={}\n",
            c.CandidateClusterID, c.CandidateClusterSize, c.BestCrossCosine, c.CentroidCosine, c.CentroidThreshold,
            c.PairsAbove055, c.PairsAbove060, c.SmallClusterCoverage, c.SmallClusterSize, c.FinalReason);
    }
    // The blank line goes between rows, so the text does not end with one.
    if (i + 1 < Rows.size()) s += "\n";
  }
  return s;
}

// Writes the keys in the order they are set here. Orphans keep their negative clusterId, which a
// reader can use to tell them from clusters, and lists go through listJSON, so empty ones appear
// as null.
base::OrderedJson ToJSON(const ClusterReport& r) {
  base::OrderedJson j;
  j["modelId"] = r.ModelID;
  j["clusterMetric"] = r.ClusterMetric;
  j["pairThreshold"] = r.PairThreshold;
  j["centroidThreshold"] = r.CentroidThreshold;
  j["deviceId"] = r.DeviceID;
  j["folder"] = r.Folder;
  j["faceCount"] = r.FaceCount;
  j["clusterCount"] = r.ClusterCount;
  j["rows"] = listJSON(r.Rows, [](const ClusterReportRow& row) {
    base::OrderedJson o;
    o["clusterId"] = row.ClusterID;
    o["representativeThumb"] = row.RepresentativeThumb;
    o["uniqueThumbRel"] = row.UniqueThumbRel;
    o["memberCount"] = row.MemberCount;
    o["members"] = listJSON(row.Members, [](const ClusterReportMember& m) {
      base::OrderedJson x;
      x["faceId"] = m.FaceID;
      x["thumbFilename"] = m.ThumbFilename;
      x["sourceFilename"] = m.SourceFilename;
      x["cosineSimilarity"] = m.CosineSimilarity;
      x["l2Distance"] = m.L2Distance;
      x["isRepresentative"] = m.IsRepresentative;
      return x;
    });
    // Each candidate carries both ids and both sizes, so it can be read without the row around it.
    o["possibleMissedMerges"] = listJSON(row.PossibleMissedMerges, [](const ClusterReportRejectedCandidate& c) {
      base::OrderedJson x;
      x["sourceClusterId"] = c.SourceClusterID;
      x["candidateClusterId"] = c.CandidateClusterID;
      x["sourceClusterSize"] = c.SourceClusterSize;
      x["candidateClusterSize"] = c.CandidateClusterSize;
      x["bestCrossCosine"] = c.BestCrossCosine;
      x["centroidCosine"] = c.CentroidCosine;
      x["centroidThreshold"] = c.CentroidThreshold;
      x["pairsAbove055"] = c.PairsAbove055;
      x["pairsAbove060"] = c.PairsAbove060;
      x["smallClusterCoverage"] = c.SmallClusterCoverage;
      x["smallClusterSize"] = c.SmallClusterSize;
      x["bestSourceThumb"] = c.BestSourceThumb;
      x["bestCandidateThumb"] = c.BestCandidateThumb;
      x["topPairs"] = listJSON(c.TopPairs, [](const ClusterReportRejectedPair& p) {
        base::OrderedJson y;
        y["sourceThumb"] = p.SourceThumb;
        y["candidateThumb"] = p.CandidateThumb;
        y["cosine"] = p.Cosine;
        return y;
      });
      x["finalReason"] = c.FinalReason;
      return x;
    });
    return o;
  });
  // Copied as stored: this function neither makes the text nor writes the page.
  j["logText"] = r.LogText;
  j["htmlPath"] = r.HTMLPath;
  return j;
}

// Prints the stored LogText and does not call formatText, so the text must have been put there
// first. A null report is ignored.
void LogClusterReport(const ClusterReport* report) {
  if (!report) return;
  base::LogPrint(report->LogText);
}

// Loads one face crop as a data URL. An empty result stands for a crop that cannot be resolved,
// cannot be read or has no bytes; the page shows a placeholder for all three.
std::string faceThumbDataURL(const std::string& facesDir, const std::string& name) {
  const std::string path = ResolveThumbPath(facesDir, name);
  if (path.empty()) return "";
  auto data = base::ReadFile(path);
  if (!data || data->empty()) return "";
  return "data:image/jpeg;base64," + base::Base64(*data);
}

// Builds one self-contained page: styles and images are inline, so it can be moved without the
// faces folder. Names and other free text go through EscapeHTML before they enter the markup.
std::string renderClusterReportHTML(const ClusterReport& r, const std::string& facesDir) {
  using base::EscapeHTML;
  // One data URL per crop per page: a crop shown as member, unique copy and pair evidence is
  // read once.
  std::map<std::string, std::string> urls;
  // Failed loads are remembered as empty strings too, so a missing crop is looked for once. The
  // reference returned stays good while more crops are added, because std::map does not move its
  // entries.
  auto url = [&](const std::string& name) -> const std::string& {
    auto it = urls.find(name);
    if (it == urls.end()) it = urls.emplace(name, faceThumbDataURL(facesDir, name)).first;
    return it->second;
  };
  // Draws a crop at px by px, or a box of the same size bearing its name, so a missing file does
  // not shift the layout.
  auto pairCrop = [&](const std::string& name, int px, const char* cls) {
    const std::string& u = url(name);
    if (u.empty())
      return fmt::format(
          "<div class=\"missing\" style=\"width:{0}px;height:{0}px\"><span>{1}</span><span>missing</span></div>", px,
          EscapeHTML(name));
    return fmt::format("<img class=\"{}\" src=\"{}\" width=\"{}\" height=\"{}\" alt=\"{}\">", cls, u, px, px,
                       EscapeHTML(name));
  };

  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  h += fmt::format("<title>Face cluster report — {}</title>\n", EscapeHTML(r.Folder));
  // Appended as it is and not passed through fmt, which would take the braces of the style rules
  // for format fields.
  h += R"(<style>
body{margin:0;background:#0f172a;color:#e2e8f0;font-family:system-ui,sans-serif}
header{position:sticky;top:0;z-index:10;background:#1e293b;border-bottom:1px solid #334155;padding:12px 20px}
header h1{margin:0 0 4px;font-size:20px}
.meta{color:#94a3b8;font-size:13px}.note{color:#64748b;font-size:12px;margin-top:4px}
code{font-family:ui-monospace,monospace}
main{padding:16px 20px}
section.row{display:flex;gap:16px;background:#1e293b;border:1px solid #334155;border-radius:10px;padding:12px;margin-bottom:14px}
.left{width:140px;flex:none;text-align:center}
.left img,.left .missing{width:120px;height:120px;border-radius:10px;border:3px solid #fbbf24;margin:0 auto}
.label{color:#fbbf24;font-weight:600;margin-top:6px}.count{color:#94a3b8;font-size:12px}
.rel{font-family:ui-monospace,monospace;font-size:10px;color:#64748b;word-break:break-all}
.right{flex:1;min-width:0}
.cards{display:flex;flex-wrap:wrap;gap:8px}
.card{width:88px;text-align:center;font-size:11px}
.card img,.card .missing{width:80px;height:80px;border-radius:6px;border:2px solid #475569;margin:0 auto}
.card.rep img{border-color:#fbbf24}
.cos{color:#34d399;font-weight:700}.l2{color:#94a3b8}
.name{color:#94a3b8;word-break:break-all}
.badge{display:inline-block;background:#fbbf24;color:#0f172a;border-radius:4px;padding:0 4px;font-size:10px;font-weight:700}
.missing{display:flex;flex-direction:column;align-items:center;justify-content:center;border:2px dashed #475569;color:#64748b;font-size:10px;box-sizing:border-box;word-break:break-all}
.merges{margin-top:12px}.merges h3{color:#f97316;margin:0 0 4px;font-size:15px}
.merges .note{color:#94a3b8}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(360px,1fr));gap:10px;margin-top:8px}
.cand{background:#0f172a;border:1px solid #334155;border-radius:8px;padding:10px}
.cand .title{font-weight:600;color:#fb923c}.reason{color:#fb7185;font-family:ui-monospace,monospace;font-size:12px;margin-left:8px}
.best{display:flex;align-items:center;gap:10px;margin:8px 0}
.best figure{margin:0;text-align:center;font-size:10px;color:#94a3b8}
img.pair{border:2px solid #f97316;border-radius:6px}
.bestscore{text-align:center;color:#94a3b8;font-size:11px}.bestscore b{color:#34d399;display:block;font-size:14px}
.chips{display:flex;flex-wrap:wrap;gap:6px;font-size:11px;color:#94a3b8}
.chip{background:#1e293b;border:1px solid #334155;border-radius:999px;padding:2px 8px}.chip b{color:#e2e8f0}
.tops{display:flex;flex-wrap:wrap;gap:8px;margin-top:8px}
.top{display:flex;align-items:center;gap:4px}.top span{color:#34d399;font-size:11px}
img.small{border-radius:4px;border:1px solid #475569}
</style>
</head>
<body>
)";
  h += "<header>\n<h1>Face cluster report</h1>\n";
  h += fmt::format(
      "<div class=\"meta\">{} · folder <code>{}</code> · device <code>{}</code> · {} faces · {} clusters · {} unique "
      "rows</div>\n",
      EscapeHTML(r.ModelID), EscapeHTML(r.Folder), EscapeHTML(r.DeviceID), r.FaceCount, r.ClusterCount, r.Rows.size());
  std::string note = "Members sorted by cosine similarity to the cluster representative (highest first).";
  // The pair threshold is a lowest cosine under this metric and a highest distance otherwise,
  // hence the two wordings. The note enters the page unescaped, which is why the less-than sign is
  // written as an entity.
  if (r.ClusterMetric == "cosine")
    note += fmt::format(" Cluster pair gate: cosine ≥ {:.2f}; centroid gate: ≥ {:.2f}.", r.PairThreshold,
                        r.CentroidThreshold);
  else
    note += fmt::format(" Cluster pair gate: L2 &lt; {:.2f}; centroid gate: cosine ≥ {:.2f}.", r.PairThreshold,
                        r.CentroidThreshold);
  h += "<div class=\"note\">" + note + "</div>\n</header>\n<main>\n";

  for (const ClusterReportRow& row : r.Rows) {
    h += "<section class=\"row\">\n<div class=\"left\">\n";
    // A pointer, so that it can be turned to the representative's crop when the unique thumb is
    // missing. If both are missing, the placeholder is drawn.
    const std::string* uniq = &url(row.UniqueThumbRel);
    if (uniq->empty()) uniq = &url(row.RepresentativeThumb);
    if (uniq->empty())
      h += "<div class=\"missing\">no unique thumb</div>\n";
    else
      h += fmt::format("<img src=\"{}\" width=\"120\" height=\"120\" alt=\"{}\">\n", *uniq, EscapeHTML(row.UniqueThumbRel));
    h += fmt::format("<div class=\"label\">{}</div>\n",
                     row.ClusterID < 0 ? fmt::format("Orphan {}", -row.ClusterID) : fmt::format("Cluster {}", row.ClusterID));
    h += fmt::format("<div class=\"count\">{} photos</div>\n", row.MemberCount);
    h += fmt::format("<div class=\"rel\">{}</div>\n</div>\n<div class=\"right\">\n<div class=\"cards\">\n",
                     EscapeHTML(row.UniqueThumbRel));
    for (const ClusterReportMember& m : row.Members) {
      h += fmt::format("<div class=\"card{}\">\n", m.IsRepresentative ? " rep" : "");
      const std::string& u = url(m.ThumbFilename);
      if (u.empty())
        h += "<div class=\"missing\">missing</div>\n";
      else
        h += fmt::format("<img src=\"{}\" width=\"80\" height=\"80\" alt=\"{}\">\n", u, EscapeHTML(m.ThumbFilename));
      h += fmt::format("<div class=\"cos\" title=\"cosine similarity to cluster representative\">{:.4f}</div>\n",
                       m.CosineSimilarity);
      h += fmt::format("<div class=\"l2\" title=\"L2 distance to representative\">L2 {:.3f}</div>\n", m.L2Distance);
      // The visible text is the crop's name; the source file's name shows as a tooltip.
      h += fmt::format("<div class=\"name\" title=\"{}\">{}</div>\n", EscapeHTML(m.SourceFilename),
                       EscapeHTML(m.ThumbFilename));
      if (m.IsRepresentative) h += "<span class=\"badge\">rep</span>\n";
      h += "</div>\n";
    }
    h += "</div>\n";
    if (!row.PossibleMissedMerges.empty()) {
      h += "<div class=\"merges\">\n<h3>Possible missed merges</h3>\n";
      h += "<div class=\"note\">Rejected candidates with best cross-cluster cosine ≥ 0.70, centroid cosine below "
           "threshold, and at least 3 cross-cluster pairs ≥ 0.55. Sorted by pair evidence first.</div>\n";
      h += "<div class=\"grid\">\n";
      // The candidates arrive already ranked and cut by attachRejectedSimilarClusters, so they are
      // drawn in the order given.
      for (const auto& c : row.PossibleMissedMerges) {
        h += "<div class=\"cand\">\n";
        h += fmt::format("<div><span class=\"title\">Cluster {} → {}</span><span class=\"reason\">{}</span></div>\n",
                         c.SourceClusterID, c.CandidateClusterID, EscapeHTML(c.FinalReason));
        h += "<div class=\"best\">\n";
        h += fmt::format("<figure>{}<figcaption>source best<br>{}</figcaption></figure>\n",
                         pairCrop(c.BestSourceThumb, 72, "pair"), EscapeHTML(c.BestSourceThumb));
        h += fmt::format("<div class=\"bestscore\">best<b>{:.4f}</b></div>\n", c.BestCrossCosine);
        h += fmt::format("<figure>{}<figcaption>candidate best<br>{}</figcaption></figure>\n",
                         pairCrop(c.BestCandidateThumb, 72, "pair"), EscapeHTML(c.BestCandidateThumb));
        h += "</div>\n<div class=\"chips\">\n";
        h += fmt::format("<span class=\"chip\">source size <b>{}</b></span>\n", c.SourceClusterSize);
        h += fmt::format("<span class=\"chip\">candidate size <b>{}</b></span>\n", c.CandidateClusterSize);
        // Shows the worst cosine to the merged centroid before the threshold it missed, for
        // instance 0.4500/0.5000.
        h += fmt::format("<span class=\"chip\">centroid <b>{:.4f}/{:.4f}</b></span>\n", c.CentroidCosine,
                         c.CentroidThreshold);
        h += fmt::format("<span class=\"chip\">pairs ≥0.55 <b>{}</b></span>\n", c.PairsAbove055);
        h += fmt::format("<span class=\"chip\">pairs ≥0.60 <b>{}</b></span>\n", c.PairsAbove060);
        h += fmt::format("<span class=\"chip\">small coverage <b>{}/{}</b></span>\n", c.SmallClusterCoverage,
                         c.SmallClusterSize);
        h += "</div>\n<div class=\"tops\">\n";
        // Uses a smaller crop size than the best pair above; the crops come from the same cache,
        // so showing one again costs no second read.
        for (const auto& p : c.TopPairs)
          h += fmt::format("<div class=\"top\">{}<span>{:.4f}</span>{}</div>\n", pairCrop(p.SourceThumb, 42, "small"),
                           p.Cosine, pairCrop(p.CandidateThumb, 42, "small"));
        h += "</div>\n</div>\n";
      }
      h += "</div>\n</div>\n";
    }
    h += "</div>\n</section>\n";
  }
  h += "</main>\n</body>\n</html>\n";
  return h;
}

// Renders the page and writes it in one atomic step, so a failed write does not leave half a page
// at path. A null report is an error here, unlike in LogClusterReport.
base::Status WriteClusterReportHTML(const std::string& path, ClusterReport* report, const std::string& facesDir) {
  if (!report) return base::Fail("face cluster report: nil report");
  if (auto st = base::WriteFileAtomic(path, renderClusterReportHTML(*report, facesDir), 0644); !st) return st;
  // Set only after the write succeeded; on failure the report keeps the path it had before.
  report->HTMLPath = path;
  return {};
}

}  // namespace tolvo::face
